/*
 * Builds the byte frames of write and query requests and reads the fields of incoming responses. A
 * builder first passes its arguments through ParameterWrite::checked or a typed factory that ends
 * there, and the resulting four bytes are then laid between a fixed head and tail by framed. The
 * INIT_PACKET and link_commit frames are spelled out byte by byte instead. On the way back,
 * frame_length sizes a frame from its envelope, is_parameter_response recognises its kind, and
 * only then do response_matches and response_value look at address and value. Nothing is kept
 * between calls.
 */
#include "ui/controller/dpro_protocol.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ui/common/errors.hpp"

namespace lumivane {

// The length field 00 1a is 26, one less than the 27 bytes here, so adding or removing a byte
// means changing it too. The address ends in 02 where address_block writes 01, which is why framed
// cannot produce this frame.
const Bytes INIT_PACKET = {0x3b, 0x01, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x11, 0x00, 0x00, 0x00,
                           0x02, 0x00, 0x01, 0x02, 0x02, 0x00, 0x01, 0x02, 0x0b, 0x00, 0x01, 0x00, 0x00};

namespace {

// The length is baked in: 00 1b is 27, for 12 head, 12 address and 4 tail bytes. A tail of another
// size would make the envelope announce the wrong length.
constexpr std::array<std::uint8_t, 12> WRITE_HEAD = {0x3b, 0x01, 0x00, 0x1b, 0x00, 0x00,
                                                     0x00, 0x01, 0x01, 0x00, 0x12, 0x00};
// Announces 00 1a, 26, for 12 + 12 + 3 = 27 bytes, so it pairs only with the three-byte
// QUERY_TAIL.
constexpr std::array<std::uint8_t, 12> QUERY_HEAD = {0x3b, 0x01, 0x00, 0x1a, 0x00, 0x00,
                                                     0x00, 0x01, 0x01, 0x00, 0x11, 0x00};
constexpr std::array<std::uint8_t, 3> QUERY_TAIL = {0x01, 0x00, 0x00};
constexpr std::array<std::uint8_t, 8> RESPONSE_KIND = {0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x0b, 0x00};

// Keeps the low eight bits without complaint: 0x104 becomes 0x04.
std::uint8_t byte(int value) {
  return static_cast<std::uint8_t>(value & 0xff);
}

// Offsets 12-23, alike in a write and a query: the parameter address, its repeat and the data type.
std::array<std::uint8_t, 12> address_block(const ParameterWrite& write) {
  const std::uint8_t p = write.parameter;
  const std::uint8_t c = write.channel;
  return {0x00, 0x00, p, 0x00, c, 0x01, p, 0x00, c, 0x01, write.datatype, 0x00};
}

// Both array sizes are template parameters, so the reserve is exact and the frame is filled with
// one allocation. The length field inside head is copied as it is, never recomputed.
template <std::size_t HEAD, std::size_t TAIL>
Bytes framed(const std::array<std::uint8_t, HEAD>& head, const ParameterWrite& write,
             const std::array<std::uint8_t, TAIL>& tail) {
  const auto block = address_block(write);
  Bytes frame;
  frame.reserve(HEAD + block.size() + TAIL);
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), block.begin(), block.end());
  frame.insert(frame.end(), tail.begin(), tail.end());
  return frame;
}

}  // namespace

// Value is tested before channel, so when both are wrong the value message wins. The test runs on
// the 64-bit number because narrowing first would let 256 pass as 0. Parameter and datatype are
// not range-checked, only cut to their low byte.
ParameterWrite ParameterWrite::checked(int parameter, int channel, int datatype, std::int64_t value) {
  if (value < 0 || value > 255) throw InvalidInput("Value must fit in one byte.");
  if (channel != 1 && channel != 2) throw InvalidInput("Channel must be 1 or 2.");
  return {byte(parameter), byte(channel), byte(datatype), static_cast<std::uint8_t>(value)};
}

ParameterWrite ParameterWrite::input_gain(int channel, std::int64_t gain_db) {
  if (gain_db < 0 || gain_db > 66) throw InvalidInput("Gain must be between 0 and 66 dB.");
  if (gain_db % 3 != 0) throw InvalidInput("Gain must use 3 dB steps.");
  // The frame carries 3 dB steps, not decibels: 30 dB is sent as 10 and the maximum of 66 as 22.
  // The channel is checked last, after both gain rules.
  return checked(PARAM_GAIN, channel, DATATYPE_GAIN, gain_db / 3);
}

ParameterWrite ParameterWrite::phantom(int channel, bool enabled) {
  return checked(PARAM_PHANTOM, channel, DATATYPE_SWITCH, enabled ? 1 : 0);
}

ParameterWrite ParameterWrite::hpf(int channel, bool enabled) {
  return checked(PARAM_HPF, channel, DATATYPE_SWITCH, enabled ? 1 : 0);
}

ParameterWrite ParameterWrite::pad(int channel, bool enabled) {
  return checked(PARAM_PAD, channel, DATATYPE_SWITCH, enabled ? 1 : 0);
}

ParameterWrite ParameterWrite::mic_line(int channel, std::int64_t state) {
  if (state != 0 && state != 1) throw InvalidInput("Mic/Line value must be 0 or 1.");
  return checked(PARAM_MODE, channel, DATATYPE_SWITCH, state);
}

ParameterWrite ParameterWrite::output_level_raw(int channel, std::int64_t value) {
  return checked(PARAM_LEVEL, channel, DATATYPE_LEVEL, value);
}

ParameterWrite ParameterWrite::output_mute(int channel, bool enabled) {
  return checked(PARAM_MUTE, channel, DATATYPE_SWITCH, enabled ? 1 : 0);
}

// The group travels in the channel byte, so a group other than 1 or 2 is refused with the channel
// message.
ParameterWrite ParameterWrite::link_state(int group, bool enabled) {
  return checked(PARAM_LINK, group, DATATYPE_SWITCH, enabled ? 1 : 0);
}

Bytes ParameterWrite::frame() const {
  // The value is the last byte, offset 27. For input_gain(1, 30) the frame ends in 05 00 00 00 01
  // 0a: data type 05 and its zero, then this tail with 10 as the value.
  return framed(WRITE_HEAD, *this, std::array<std::uint8_t, 4>{0x00, 0x00, 0x01, value});
}

Bytes ParameterWrite::query_frame() const {
  return framed(QUERY_HEAD, *this, QUERY_TAIL);
}

Bytes DPROProtocol::parameter_packet(int parameter, int channel, int datatype, std::int64_t value) {
  return ParameterWrite::checked(parameter, channel, datatype, value).frame();
}

Bytes DPROProtocol::input_gain(int channel, std::int64_t gain_db) {
  return ParameterWrite::input_gain(channel, gain_db).frame();
}

Bytes DPROProtocol::phantom(int channel, bool enabled) {
  return ParameterWrite::phantom(channel, enabled).frame();
}

Bytes DPROProtocol::hpf(int channel, bool enabled) {
  return ParameterWrite::hpf(channel, enabled).frame();
}

Bytes DPROProtocol::pad(int channel, bool enabled) {
  return ParameterWrite::pad(channel, enabled).frame();
}

Bytes DPROProtocol::mic_line(int channel, std::int64_t state) {
  return ParameterWrite::mic_line(channel, state).frame();
}

Bytes DPROProtocol::output_level_raw(int channel, std::int64_t value) {
  return ParameterWrite::output_level_raw(channel, value).frame();
}

Bytes DPROProtocol::output_mute(int channel, bool enabled) {
  return ParameterWrite::output_mute(channel, enabled).frame();
}

Bytes DPROProtocol::parameter_query(int parameter, int channel, int datatype) {
  // The 0 merely satisfies the value check, since query_frame never writes it.
  return ParameterWrite::checked(parameter, channel, datatype, 0).query_frame();
}

Bytes DPROProtocol::input_link_state(bool enabled) {
  return ParameterWrite::link_state(GROUP_INPUTS, enabled).frame();
}

Bytes DPROProtocol::output_link_state(bool enabled) {
  return ParameterWrite::link_state(GROUP_OUTPUTS, enabled).frame();
}

// Has the layout of a query for parameter 0x0d with channel byte 03. It is written out because
// checked accepts only channels 1 and 2.
Bytes DPROProtocol::link_commit() {
  return Bytes{0x3b, 0x01, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x11, 0x00, 0x00, 0x00,
               0x0d, 0x00, 0x03, 0x01, 0x0d, 0x00, 0x03, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00};
}

std::size_t frame_length(ByteView envelope) {
  // Widening to size_t before the shift and the addition lets the largest field, ff ff, give 65536
  // instead of wrapping to 0. A field of 00 1a gives 27.
  return ((static_cast<std::size_t>(envelope[2]) << 8) | envelope[3]) + 1;
}

bool is_parameter_response(ByteView frame) {
  // The size test must stay first: it short-circuits, so std::equal never reads past the end of a
  // shorter frame.
  return frame.size() == RESPONSE_FRAME_SIZE &&
         std::equal(RESPONSE_KIND.begin(), RESPONSE_KIND.end(), frame.begin() + FRAME_KIND_OFFSET);
}

// For parameter 4 on channel 2, bytes 12-17 must be 00 00 04 00 02 01. A view under 18 bytes
// simply does not match.
bool response_matches(ByteView response, int parameter, int channel) {
  if (response.size() < ADDRESS_OFFSET + ADDRESS_SIZE) return false;
  const std::array<std::uint8_t, ADDRESS_SIZE> address = {0x00, 0x00,          byte(parameter),
                                                          0x00, byte(channel), 0x01};
  return std::equal(address.begin(), address.end(), response.begin() + ADDRESS_OFFSET);
}

int response_value(ByteView response) {
  // Unchecked index 20: call it only on a frame of at least 21 bytes, which is_parameter_response
  // guarantees.
  return response[RESPONSE_VALUE_OFFSET];
}

std::string hex_string(ByteView data) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  // Without this return, 0 * 3 - 1 below would wrap to a huge unsigned size.
  if (data.empty()) return text;
  // Two digits per byte plus a space between neighbours: 2 bytes give 5 characters. The spaces are
  // filled in here, so the loop writes only digits.
  text.resize(data.size() * 3 - 1, ' ');
  for (std::size_t i = 0; i < data.size(); ++i) {
    text[i * 3] = DIGITS[data[i] >> 4];
    text[i * 3 + 1] = DIGITS[data[i] & 0x0f];
  }
  return text;
}

std::string parameter_hex(int parameter) {
  return fmt::format("0x{:02x}", parameter);
}

std::string parameter_description(int parameter, int channel) {
  return fmt::format("PARAMETER {} CH{}", parameter_hex(parameter), channel);
}

std::string transmit_line(std::string_view description, ByteView frame) {
  return fmt::format("TX {}: {}", description, hex_string(frame));
}

}  // namespace lumivane
