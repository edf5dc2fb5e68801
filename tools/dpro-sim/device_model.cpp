/*
 * Holds the simulated device's protocol logic: which frames are valid requests, what values the
 * device stores, and what it replies. classify_request() turns raw bytes into a Request, and
 * DeviceModel::answer() applies that to the stored values, bends the outcome by the faults set,
 * and returns the frames to send in order. The frame functions below build the bytes and hold no
 * state. DeviceModel takes no lock, and answer() changes values, fault counts and the meter
 * counter, so callers on several threads must take turns.
 */
#include "tools/dpro-sim/device_model.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lumivane::sim {

namespace {

// Byte 3 of the frames here is the frame's length less one: 0x1a is 26 for these 27 bytes, and a
// 28-byte write has 0x1b.
constexpr std::array<std::uint8_t, 27> INIT_REQUEST = {0x3b, 0x01, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x01, 0x01,
                                                       0x00, 0x11, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02,
                                                       0x02, 0x00, 0x01, 0x02, 0x0b, 0x00, 0x01, 0x00, 0x00};
constexpr std::array<std::uint8_t, 27> SETTINGS_QUERY = {
    0x3b, 0x01, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x11, 0x00, 0x00, 0x00,
    0x0d, 0x00, 0x03, 0x01, 0x0d, 0x00, 0x03, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00};
// Offsets 0-13 of a write; offsets 0-11 of a query, and its tail at 24-26.
constexpr std::array<std::uint8_t, 14> WRITE_HEAD = {0x3b, 0x01, 0x00, 0x1b, 0x00, 0x00, 0x00,
                                                     0x01, 0x01, 0x00, 0x12, 0x00, 0x00, 0x00};
constexpr std::array<std::uint8_t, 12> QUERY_HEAD = {0x3b, 0x01, 0x00, 0x1a, 0x00, 0x00,
                                                     0x00, 0x01, 0x01, 0x00, 0x11, 0x00};
constexpr std::array<std::uint8_t, 3> QUERY_TAIL = {0x01, 0x00, 0x00};

template <std::size_t N>
bool starts_with(ByteView frame, std::size_t offset, const std::array<std::uint8_t, N>& expected) {
  // The size is checked first, so a frame too short for the pattern gives false and is not read
  // past its end.
  return frame.size() >= offset + N && std::equal(expected.begin(), expected.end(), frame.begin() + offset);
}

// Expects a parameter that address_problem() has accepted; an unknown one would fall under the
// default of 1.
int highest_value(int parameter) {
  switch (parameter) {
    case 0x04:
      return 22;  // 66 dB in 3 dB steps
    case 0x07:
      return 255;
    default:
      return 1;
  }
}

// Sets the reason and leaves the other fields at their defaults, so fields read from a refused
// frame do not get out.
Request malformed(std::string problem) {
  Request request;
  request.problem = std::move(problem);
  return request;
}

// Offsets 12-23 shared by writes and queries: 00 00 P 00 C 01 P 00 C 01 T 00 (queries end in 00).
std::optional<std::string> address_problem(ByteView frame, int& parameter, int& channel, int& datatype) {
  // Reads up to offset 23 without checking the size, so callers must pass a frame of at least 24
  // bytes. For parameter 0x04 on channel 2 the expected bytes are 00 00 04 00 02 01 04 00 02 01
  // 05, with the zero at offset 23 left to the caller. The three outputs are filled even when a
  // problem is returned.
  parameter = frame[14];
  channel = frame[16];
  datatype = frame[22];
  if (frame[12] != 0 || frame[13] != 0 || frame[15] != 0 || frame[17] != 1) return "bad parameter address";
  if (frame[18] != parameter || frame[19] != 0 || frame[20] != channel || frame[21] != 1) {
    return "repeated parameter address differs";
  }
  const std::optional<int> expected_type = parameter_datatype(parameter);
  // 0x0d has a data type but no stored value, so it needs its own test here; it is accepted just
  // as part of the fixed settings query.
  if (!expected_type || parameter == 0x0d) return fmt::format("unknown parameter 0x{:02x}", parameter);
  if (!is_stored(parameter, channel)) {
    return fmt::format("parameter 0x{:02x} has no channel {}", parameter, channel);
  }
  if (datatype != *expected_type) {
    return fmt::format("data type 0x{:02x} for parameter 0x{:02x}, expected 0x{:02x}", datatype, parameter,
                       *expected_type);
  }
  return std::nullopt;
}

}  // namespace

// An empty result doubles as "no such parameter", which is_stored() and address_problem() rely on.
std::optional<int> parameter_datatype(int parameter) {
  switch (parameter) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x05:
    case 0x08:
    case 0x09:
    case 0x0d:
      return 0x04;
    case 0x04:
      return 0x05;
    case 0x07:
      return 0x06;
    default:
      return std::nullopt;
  }
}

bool is_stored(int parameter, int channel) {
  return parameter != 0x0d && parameter_datatype(parameter).has_value() && (channel == 1 || channel == 2);
}

Request classify_request(ByteView frame) {
  // The two fixed requests must be compared first. They are 27 bytes long like a query, but the
  // query checks would refuse them: the first has 0x02 at offset 17, the second names parameter
  // 0x0d.
  if (frame.size() == INIT_REQUEST.size() && starts_with(frame, 0, INIT_REQUEST)) {
    return Request{RequestKind::init, 0x02, 1, 0x0b, 0, {}};
  }
  if (frame.size() == SETTINGS_QUERY.size() && starts_with(frame, 0, SETTINGS_QUERY)) {
    return Request{RequestKind::settings_query, 0x0d, 3, 0x04, 0, {}};
  }
  Request request;
  if (frame.size() == 28) {
    if (!starts_with(frame, 0, WRITE_HEAD)) return malformed("write request with wrong fixed bytes 0-13");
    if (frame[23] != 0 || frame[24] != 0 || frame[25] != 0 || frame[26] != 1) {
      return malformed("write request with wrong fixed bytes 23-26");
    }
    if (auto problem = address_problem(frame, request.parameter, request.channel, request.datatype)) {
      return malformed(*problem);
    }
    request.value = frame[27];
    // For parameter 0x04 a value of 22 passes and 23 is refused, so an out-of-range write never
    // reaches the stored values by this path.
    if (request.value > highest_value(request.parameter)) {
      return malformed(
          fmt::format("value {} out of range for parameter 0x{:02x}", request.value, request.parameter));
    }
    // The kind is set last, once the fixed bytes, the address and the value have passed.
    request.kind = RequestKind::write;
    return request;
  }
  if (frame.size() == 27) {
    if (!starts_with(frame, 0, QUERY_HEAD)) return malformed("query with wrong fixed bytes 0-11");
    if (frame[23] != 0 || !starts_with(frame, 24, QUERY_TAIL)) {
      return malformed("query with wrong fixed bytes 23-26");
    }
    if (auto problem = address_problem(frame, request.parameter, request.channel, request.datatype)) {
      return malformed(*problem);
    }
    request.kind = RequestKind::query;
    return request;
  }
  return malformed(fmt::format("no request is {} bytes long", frame.size()));
}

// Builds the 21-byte answer used for writes and queries alike, with the value in the last byte.
// The casts keep the low eight bits, so a fault argument of 300 goes out as 44. For parameter 0x04
// and value 22, offsets 18-19 hold 5e b3.
Bytes response_frame(int parameter, int channel, int value) {
  // Offsets 18-19 are not examined by the controller; they vary here so nothing relies on them.
  return Bytes{0x3b,
               0x01,
               0x00,
               0x14,
               0x00,
               0x00,
               0x00,
               0x03,
               0x01,
               0x00,
               0x0b,
               0x00,
               0x00,
               0x00,
               static_cast<std::uint8_t>(parameter),
               0x00,
               static_cast<std::uint8_t>(channel),
               0x01,
               static_cast<std::uint8_t>(0x5a ^ parameter),
               static_cast<std::uint8_t>(0xa5 ^ value),
               static_cast<std::uint8_t>(value)};
}

Bytes meter_frame(const std::array<std::uint8_t, 4>& levels, std::uint32_t counter) {
  Bytes frame = {0x3b, 0x01, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x21};
  // Repeats the counter's four bytes, lowest first, and adds the position, so the filler changes
  // with the counter. Counter 1 starts 01 01 02 03 05. With the 11 bytes before it, the 8 of the
  // mark and the 4 levels, the frame has 43 bytes, matching 0x2a (42) in byte 3.
  for (int i = 0; i < 20; ++i) frame.push_back(static_cast<std::uint8_t>((counter >> ((i % 4) * 8)) + i));
  const std::array<std::uint8_t, 8> mark = {0x08, 0x00, 0x00, 0x00, 0xff, 0x02, 0x02, 0x02};
  frame.insert(frame.end(), mark.begin(), mark.end());
  frame.insert(frame.end(), levels.begin(), levels.end());
  return frame;
}

Bytes unknown_frame() {
  const std::array<std::uint8_t, 12> head = {0x3b, 0x01, 0x00, 0x1d, 0x00, 0x00, 0x00, 0x05, 0x01, 0x00, 0x14, 0x00};
  // Sized first and then overwritten: growing the initialised vector trips GCC 12's -O3
  // array-bounds check.
  Bytes frame(30, 0x77);
  // The length is consistent, 0x1d (29) for 30 bytes, so a reader can step over the frame. Byte 7
  // is 0x05, against 0x03 in a response and 0x02 in a meter frame.
  std::copy(head.begin(), head.end(), frame.begin());
  return frame;
}

std::optional<Fault::Kind> fault_kind(const std::string& name) {
  if (name == "noecho") return Fault::Kind::no_echo;
  if (name == "silent") return Fault::Kind::silent;
  if (name == "echo") return Fault::Kind::echo_value;
  if (name == "readback") return Fault::Kind::readback;
  if (name == "delay") return Fault::Kind::delay;
  if (name == "otherfirst") return Fault::Kind::other_first;
  if (name == "stalefirst") return Fault::Kind::stale_first;
  return std::nullopt;
}

DeviceModel::DeviceModel() {
  for (int channel : {1, 2}) {
    for (int parameter : {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09}) values_[{parameter, channel}] = 0;
    // Has to follow the loop, which sets 0x07 to 0 along with the others. 255 is the highest value
    // that parameter takes.
    values_[{0x07, channel}] = 255;
  }
}

std::optional<int> DeviceModel::value(int parameter, int channel) const {
  // find() is used because operator[] would insert a missing key, which a const method cannot do.
  auto it = values_.find({parameter, channel});
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool DeviceModel::set_value(int parameter, int channel, int value) {
  // Checks for a byte, not for highest_value(), so values that a controller could not write can be
  // stored here. The is_stored() test keeps new keys out of the map.
  if (!is_stored(parameter, channel) || value < 0 || value > 255) return false;
  values_[{parameter, channel}] = value;
  return true;
}

void DeviceModel::clear_faults() {
  faults_.clear();
  stream_ = StreamFaults{};
}

// Finds the first matching fault that is not used up, and spends one use of it. A count of 2 goes
// to 1, then to -1, and from then on the fault is skipped; a count of 0 has no limit. Call it just
// when the fault will really be applied. The pointer refers into faults_ and must not be kept once
// that changes.
Fault* DeviceModel::active_fault(Fault::Kind kind, const Request& request) {
  for (Fault& fault : faults_) {
    if (fault.kind != kind || fault.parameter != request.parameter || fault.channel != request.channel) {
      continue;
    }
    if (fault.count < 0) continue;  // used up
    if (fault.count > 0 && --fault.count == 0) fault.count = -1;
    return &fault;
  }
  return nullptr;
}

std::vector<Reply> DeviceModel::answer(const Request& request) {
  if (request.kind != RequestKind::write && request.kind != RequestKind::query) return {};
  const bool is_write = request.kind == RequestKind::write;
  // Read before the write is stored, because the stale_first reply below needs the former value.
  const int old_value = values_[{request.parameter, request.channel}];
  // The write takes effect before the faults are looked at, so silent and no_echo suppress the
  // reply but not the change.
  if (is_write) values_[{request.parameter, request.channel}] = request.value;

  // Returning early leaves the later faults unspent: while silent applies, a counted delay or echo
  // fault keeps its uses.
  if (active_fault(Fault::Kind::silent, request)) return {};
  if (is_write && active_fault(Fault::Kind::no_echo, request)) return {};

  // echo_value and readback alter the reported number, not the stored one. After a bent echo, a
  // query reports the true value unless a readback fault is set as well.
  int answered = values_[{request.parameter, request.channel}];
  if (is_write) {
    if (const Fault* fault = active_fault(Fault::Kind::echo_value, request)) answered = fault->argument;
  } else if (const Fault* fault = active_fault(Fault::Kind::readback, request)) {
    answered = fault->argument;
  }
  std::chrono::milliseconds delay{0};
  if (const Fault* fault = active_fault(Fault::Kind::delay, request)) {
    delay = std::chrono::milliseconds(fault->argument);
  }

  std::vector<Reply> replies;
  if (active_fault(Fault::Kind::other_first, request)) {
    const int other_parameter = request.parameter == 0x01 ? 0x03 : 0x01;
    // Swaps channels 1 and 2. A request for parameter 0x01 on channel 1 is thus preceded by
    // answers for 0x03 on channel 1 and for 0x01 on channel 2, neither of which matches it.
    const int other_channel = 3 - request.channel;
    replies.push_back({delay, response_frame(other_parameter, request.channel, 0x7f)});
    replies.push_back({delay, response_frame(request.parameter, other_channel, 0x7e)});
  }
  if (is_write && active_fault(Fault::Kind::stale_first, request)) {
    // If the value was 0 and the write sets 1, the reply with 0 goes out ahead of the one with 1.
    replies.push_back({delay, response_frame(request.parameter, request.channel, old_value)});
  }
  Bytes response = response_frame(request.parameter, request.channel, answered);
  // Without join the unknown frame is a reply of its own before the response; with join it is put
  // in front of the response in the same buffer.
  if (stream_.unknown) {
    Bytes unknown = unknown_frame();
    if (stream_.join) {
      unknown.insert(unknown.end(), response.begin(), response.end());
      response = std::move(unknown);
    } else {
      replies.push_back({delay, std::move(unknown)});
    }
  }
  // Comes after the unknown step so that the meter frame leads. With both faults set, one reply
  // carries meter, unknown and response: 43 + 30 + 21 = 94 bytes.
  if (stream_.join) {
    Bytes joined = meter_frame({0x10, 0x20, 0x30, 0x40}, meter_counter_++);
    joined.insert(joined.end(), response.begin(), response.end());
    response = std::move(joined);
  }
  replies.push_back({delay, std::move(response)});
  return replies;
}

}  // namespace lumivane::sim
