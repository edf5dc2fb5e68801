#pragma once
// Packing and unpacking of OSC packets, done by oscpack alone; nothing else here looks at
// OSC bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ui/osc/osc_message.hpp"

namespace lumivane {

// The messages of one datagram: a message, or every message of a bundle (nested bundles
// too, up to a modest depth). InvalidInput for bytes that are no OSC packet.
std::vector<OscMessage> decode_packet(std::string_view bytes);

// The datagram for one message. InvalidInput when it would not fit one datagram.
std::string encode_message(const OscMessage& message);

}  // namespace lumivane
