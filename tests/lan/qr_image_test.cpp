// The pairing QR code, read back by a real decoder: rendered by rsvg-convert, decoded by
// zbarimg (Debian's librsvg2-bin and zbar-tools; skipped where they are missing).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sodium.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "ui/lan/qr_image.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

bool found(const char* program) { return std::filesystem::exists(program); }

// What zbarimg reads from the SVG picture, "" when nothing.
std::string decoded(const std::string& svg) {
  // Declared before the two child processes, so it is destroyed after them and outlives both.
  testing::TempDir dir;
  const auto svg_file = dir.path() / "code.svg";
  const auto png_file = dir.path() / "code.png";
  { std::ofstream(svg_file) << svg; }
  // The stream above is a temporary, closed and flushed at the end of its statement, so the
  // renderer finds the whole picture.
  ChildProcess render({"/usr/bin/rsvg-convert", "-o", png_file.string(), svg_file.string()});
  if (render.wait(30s) != 0) return "";
  ChildProcess read({"/usr/bin/zbarimg", "--raw", "-q", png_file.string()});
  if (read.wait(30s) != 0) return "";
  std::string text = read.out();
  // zbarimg ends each symbol it reads with a newline. Only one is dropped: "x\n" becomes "x",
  // while a second symbol would leave text that fails the comparison.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QrImage, ADecoderReadsTheLinkBack) {
  if (!found("/usr/bin/rsvg-convert") || !found("/usr/bin/zbarimg")) GTEST_SKIP() << "no rsvg-convert or zbarimg";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a pairing link", "http://169.254.105.31:8767/pair#3tDE-QDO5tyu1LVyqQEaOQ"},
      {"the longest address and port", "http://255.255.255.254:65535/pair#____________________-_"},
      {"short", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(qr_svg(c.text)), c.text);
  }
}

TEST(QrImage, TheDataUrlCarriesTheSvg) {
  const std::string text = "http://169.254.105.31:8767/pair#abc";
  const std::string url = qr_data_url(text);
  const std::string lead = "data:image/svg+xml;base64,";
  ASSERT_TRUE(url.starts_with(lead));
  const std::string encoded = url.substr(lead.size());
  // Base64 turns four characters into at most three bytes, so a buffer as long as the encoded text
  // is large enough.
  std::string bytes(encoded.size(), '\0');
  std::size_t length = 0;
  // With no ignored characters and no end pointer, a stray character anywhere makes the decoding
  // fail instead of stopping early.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), encoded.data(),
                              encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // Without this cut the unused zero bytes at the end would make the comparison fail.
  bytes.resize(length);
  EXPECT_EQ(bytes, qr_svg(text));
  // An SVG loaded as an image is parsed as standalone XML, so it needs the namespace to be drawn.
  EXPECT_TRUE(bytes.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
}

}  // namespace
}  // namespace lumivane
