#include "ui/controller/dpro_protocol.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ui/common/errors.hpp"

namespace lumivane {

const Bytes INIT_PACKET = {0x3b, 0x01, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x11, 0x00, 0x00, 0x00,
                           0x02, 0x00, 0x01, 0x02, 0x02, 0x00, 0x01, 0x02, 0x0b, 0x00, 0x01, 0x00, 0x00};

namespace {

constexpr std::array<std::uint8_t, 12> QUERY_HEAD = {0x3b, 0x01, 0x00, 0x1a, 0x00, 0x00,
                                                     0x00, 0x01, 0x01, 0x00, 0x11, 0x00};
constexpr std::array<std::uint8_t, 3> QUERY_TAIL = {0x01, 0x00, 0x00};
constexpr std::array<std::uint8_t, 8> RESPONSE_KIND = {0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x0b, 0x00};

std::uint8_t byte(int value) {
  return static_cast<std::uint8_t>(value & 0xff);
}

}  // namespace

Bytes DPROProtocol::parameter_packet(int parameter, int channel, int datatype, std::int64_t value) {
  if (value < 0 || value > 255) throw InvalidInput("Value must fit in one byte.");
  if (channel != 1 && channel != 2) throw InvalidInput("Channel must be 1 or 2.");
  const auto p = byte(parameter);
  const auto c = byte(channel);
  return Bytes{0x3b, 0x01,           0x00, 0x1b, 0x00, 0x00, 0x00,
               0x01, 0x01,           0x00, 0x12, 0x00, 0x00, 0x00,
               p,    0x00,           c,    0x01, p,    0x00, c,
               0x01, byte(datatype), 0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(value)};
}

Bytes DPROProtocol::input_gain(int channel, std::int64_t gain_db) {
  if (gain_db < 0 || gain_db > 66) throw InvalidInput("Gain must be between 0 and 66 dB.");
  if (gain_db % 3 != 0) throw InvalidInput("Gain must use 3 dB steps.");
  return parameter_packet(PARAM_GAIN, channel, DATATYPE_GAIN, gain_db / 3);
}

Bytes DPROProtocol::phantom(int channel, bool enabled) {
  return parameter_packet(PARAM_PHANTOM, channel, DATATYPE_SWITCH, enabled ? 1 : 0);
}

Bytes DPROProtocol::hpf(int channel, bool enabled) {
  return parameter_packet(PARAM_HPF, channel, DATATYPE_SWITCH, enabled ? 1 : 0);
}

Bytes DPROProtocol::pad(int channel, bool enabled) {
  return parameter_packet(PARAM_PAD, channel, DATATYPE_SWITCH, enabled ? 1 : 0);
}

Bytes DPROProtocol::mic_line(int channel, std::int64_t state) {
  if (state != 0 && state != 1) throw InvalidInput("Mic/Line value must be 0 or 1.");
  return parameter_packet(PARAM_MODE, channel, DATATYPE_SWITCH, state);
}

Bytes DPROProtocol::output_level_raw(int channel, std::int64_t value) {
  return parameter_packet(PARAM_LEVEL, channel, DATATYPE_LEVEL, value);
}

Bytes DPROProtocol::output_mute(int channel, bool enabled) {
  return parameter_packet(PARAM_MUTE, channel, DATATYPE_SWITCH, enabled ? 1 : 0);
}

Bytes DPROProtocol::parameter_query(int parameter, int channel, int datatype) {
  const Bytes write = parameter_packet(parameter, channel, datatype, 0);
  Bytes query;
  query.reserve(QUERY_FRAME_SIZE);
  query.insert(query.end(), QUERY_HEAD.begin(), QUERY_HEAD.end());
  query.insert(query.end(), write.begin() + 12, write.begin() + 24);
  query.insert(query.end(), QUERY_TAIL.begin(), QUERY_TAIL.end());
  return query;
}

Bytes DPROProtocol::input_link_state(bool enabled) {
  return parameter_packet(PARAM_LINK, GROUP_INPUTS, DATATYPE_SWITCH, enabled ? 1 : 0);
}

Bytes DPROProtocol::output_link_state(bool enabled) {
  return parameter_packet(PARAM_LINK, GROUP_OUTPUTS, DATATYPE_SWITCH, enabled ? 1 : 0);
}

Bytes DPROProtocol::link_commit() {
  return Bytes{0x3b, 0x01, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x11, 0x00, 0x00, 0x00,
               0x0d, 0x00, 0x03, 0x01, 0x0d, 0x00, 0x03, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00};
}

std::size_t frame_length(ByteView envelope) {
  return ((static_cast<std::size_t>(envelope[2]) << 8) | envelope[3]) + 1;
}

bool is_parameter_response(ByteView frame) {
  return frame.size() == RESPONSE_FRAME_SIZE &&
         std::equal(RESPONSE_KIND.begin(), RESPONSE_KIND.end(), frame.begin() + 4);
}

bool response_matches(ByteView response, int parameter, int channel) {
  return response.size() >= 18 && response[12] == 0x00 && response[13] == 0x00 &&
         response[14] == byte(parameter) && response[15] == 0x00 && response[16] == byte(channel) &&
         response[17] == 0x01;
}

int response_value(ByteView response) {
  return response[RESPONSE_FRAME_SIZE - 1];
}

std::string hex_string(ByteView data) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  if (data.empty()) return text;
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
