#pragma once
// The DPRO wire format: frame layouts, the parameter catalogue, the stateless request
// builders and the recognisers of incoming responses. No state, no input or output.
//
// Frames are `Bytes` (std::vector<std::uint8_t>) when built and `ByteView`
// (std::span<const std::uint8_t>) when only read, so callers can pass buffers they own.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr int DPRO_PORT = 49280;

// Sent once after every TCP connect; no answer is awaited.
extern const Bytes INIT_PACKET;

// Envelope: 3B 01, then the total length minus 1 as a big-endian 16-bit number.
inline constexpr std::uint8_t FRAME_HEADER_0 = 0x3B;
inline constexpr std::uint8_t FRAME_HEADER_1 = 0x01;
inline constexpr std::size_t FRAME_ENVELOPE_SIZE = 4;
inline constexpr std::size_t FRAME_MIN_LENGTH = 12;
inline constexpr std::size_t WRITE_FRAME_SIZE = 28;
inline constexpr std::size_t QUERY_FRAME_SIZE = 27;
inline constexpr std::size_t RESPONSE_FRAME_SIZE = 21;

// Bytes 4-11 tell a response (00 00 00 03 01 00 0B 00) from every other frame kind.
inline constexpr std::size_t FRAME_KIND_OFFSET = 4;
// The parameter address 00 00 P 00 C 01 of writes, queries and responses.
inline constexpr std::size_t ADDRESS_OFFSET = 12;
inline constexpr std::size_t ADDRESS_SIZE = 6;
inline constexpr std::size_t RESPONSE_VALUE_OFFSET = 20;

// Where a write request (and, for parameter and channel, a query) carries its fields.
inline constexpr std::size_t WRITE_PARAMETER_OFFSET = ADDRESS_OFFSET + 2;
inline constexpr std::size_t WRITE_CHANNEL_OFFSET = ADDRESS_OFFSET + 4;
inline constexpr std::size_t WRITE_DATATYPE_OFFSET = 22;
inline constexpr std::size_t WRITE_VALUE_OFFSET = 27;

// Parameter ids of the catalogue.
inline constexpr int PARAM_HPF = 0x01;
inline constexpr int PARAM_PAD = 0x02;
inline constexpr int PARAM_PHANTOM = 0x03;
inline constexpr int PARAM_GAIN = 0x04;
inline constexpr int PARAM_MUTE = 0x05;
inline constexpr int PARAM_LEVEL = 0x07;
inline constexpr int PARAM_MODE = 0x08;
inline constexpr int PARAM_LINK = 0x09;
inline constexpr int PARAM_SETTINGS_BLOCK = 0x0D;

inline constexpr int DATATYPE_SWITCH = 0x04;
inline constexpr int DATATYPE_GAIN = 0x05;
inline constexpr int DATATYPE_LEVEL = 0x06;

// Channel byte of a link flag: the group.
inline constexpr int GROUP_INPUTS = 1;
inline constexpr int GROUP_OUTPUTS = 2;

struct ParameterInfo {
  int parameter;
  const char* name;  // the service's field name; empty for the settings block
  int datatype;
};

// Every parameter the system uses, in id order.
inline constexpr ParameterInfo PARAMETER_CATALOGUE[] = {
    {PARAM_HPF, "hpf", DATATYPE_SWITCH},         {PARAM_PAD, "pad", DATATYPE_SWITCH},
    {PARAM_PHANTOM, "phantom", DATATYPE_SWITCH}, {PARAM_GAIN, "gain", DATATYPE_GAIN},
    {PARAM_MUTE, "mute", DATATYPE_SWITCH},       {PARAM_LEVEL, "level", DATATYPE_LEVEL},
    {PARAM_MODE, "mode", DATATYPE_SWITCH},       {PARAM_LINK, "link", DATATYPE_SWITCH},
    {PARAM_SETTINGS_BLOCK, "", DATATYPE_SWITCH},
};

// The catalogue's row of a parameter id; an id outside it does not compile where a
// constant is needed.
consteval ParameterInfo catalogue_entry(int parameter) {
  for (const ParameterInfo& info : PARAMETER_CATALOGUE) {
    if (info.parameter == parameter) return info;
  }
  throw "not a parameter of the catalogue";
}

// A validated write request: which parameter of which channel is to hold which value.
// It becomes bytes only when sent, so nobody has to read it back out of a frame.
struct ParameterWrite {
  std::uint8_t parameter;
  std::uint8_t channel;
  std::uint8_t datatype;
  std::uint8_t value;

  // The typed form of DPROProtocol's write builders: the same checks, in the same order,
  // with the same messages (InvalidInput).
  static ParameterWrite checked(int parameter, int channel, int datatype, std::int64_t value);
  static ParameterWrite input_gain(int channel, std::int64_t gain_db);
  static ParameterWrite phantom(int channel, bool enabled);
  static ParameterWrite hpf(int channel, bool enabled);
  static ParameterWrite pad(int channel, bool enabled);
  static ParameterWrite mic_line(int channel, std::int64_t state);
  static ParameterWrite output_level_raw(int channel, std::int64_t value);
  static ParameterWrite output_mute(int channel, bool enabled);
  static ParameterWrite link_state(int group, bool enabled);

  // The 28-byte write request.
  Bytes frame() const;
  // The 27-byte query of the same parameter, channel and data type; the value plays no part.
  Bytes query_frame() const;

  bool operator==(const ParameterWrite&) const = default;
};

class DPROProtocol {
 public:
  DPROProtocol() = delete;

  // Each write builder gives the frame of its ParameterWrite twin and throws as the twin does.
  static Bytes parameter_packet(int parameter, int channel, int datatype, std::int64_t value);
  static Bytes input_gain(int channel, std::int64_t gain_db);
  static Bytes phantom(int channel, bool enabled);
  static Bytes hpf(int channel, bool enabled);
  static Bytes pad(int channel, bool enabled);
  static Bytes mic_line(int channel, std::int64_t state);
  static Bytes output_level_raw(int channel, std::int64_t value);
  static Bytes output_mute(int channel, bool enabled);
  static Bytes parameter_query(int parameter, int channel, int datatype = DATATYPE_SWITCH);
  static Bytes input_link_state(bool enabled);
  static Bytes output_link_state(bool enabled);
  static Bytes link_commit();
};

// Total frame length announced by an envelope (the length field plus 1); needs 4 bytes.
std::size_t frame_length(ByteView envelope);

bool is_parameter_response(ByteView frame);
// True when a response's parameter address is 00 00 P 00 C 01; the data type is not compared.
bool response_matches(ByteView response, int parameter, int channel);
int response_value(ByteView response);

// "3b 01": two lowercase hex digits per byte, single spaces, nothing for no bytes.
std::string hex_string(ByteView data);

// "PARAMETER 0x04 CH1", the transmit description of a write or query.
std::string parameter_description(int parameter, int channel);

// "TX {description}: {hex}", the line printed after a frame was sent.
std::string transmit_line(std::string_view description, ByteView frame);

// "0x04": a parameter id as it appears in log lines and messages.
std::string parameter_hex(int parameter);

}  // namespace lumivane
