/*
 * Encodes a text with libqrencode, draws each dark module as a unit square in one SVG path, and
 * wraps the picture in base64 for a data URL. Without LUMIVANE_HAS_QR, qr_svg only throws, and
 * qr_data_url passes that failure on.
 */
#include "ui/lan/qr_image.hpp"

#ifdef LUMIVANE_HAS_QR
#include <qrencode.h>
#endif
#include <sodium.h>

#include <memory>

#include <fmt/format.h>

#include "ui/common/errors.hpp"

namespace lumivane {
#ifdef LUMIVANE_HAS_QR
namespace {

constexpr int QUIET_ZONE = 4;

struct QrFree {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

}  // namespace

std::string qr_svg(std::string_view text) {
  const std::string input(text);
  // Version 0 lets the library pick the smallest symbol that fits, and the final 1 keeps letter
  // case. The text is read as a C string, so it ends at the first NUL.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) throw Failure("The pairing link could not be made into a QR code.");
  const int width = code->width;
  // A 25-module code gives 33 units here and a picture 264 pixels wide, 8 per module.
  const int size = width + 2 * QUIET_ZONE;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The lowest bit of each module byte is its colour.
      if (code->data[y * width + x] & 1) path += fmt::format("M{} {}h1v1h-1z", x + QUIET_ZONE, y + QUIET_ZONE);
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"{1}\" height=\"{1}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"{2}\"/></svg>",
      size, size * 8, path);
}
#else
std::string qr_svg(std::string_view) {
  throw Failure("This build of Lumivane has no LAN access: libqrencode was not found when it was built.");
}
#endif

std::string qr_data_url(std::string_view text) {
  const std::string svg = qr_svg(text);
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string encoded(sodium_base64_ENCODED_LEN(svg.size(), variant), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(svg.data()), svg.size(),
                    variant);
  // The length macro counts the terminating NUL, which must not reach the URL.
  encoded.resize(encoded.find('\0'));
  return "data:image/svg+xml;base64," + encoded;
}

}  // namespace lumivane
