#pragma once
// A QR code of a text as an SVG picture, and as the data: URL the page shows it by.

#include <string>
#include <string_view>

namespace lumivane {

// Black modules on white with the standard four-module quiet zone. Failure when the text
// cannot be encoded.
std::string qr_svg(std::string_view text);

// "data:image/svg+xml;base64," and the picture.
std::string qr_data_url(std::string_view text);

}  // namespace lumivane
