#pragma once
// Datagrams built by hand, byte by byte, for the tests that feed the decoder what no encoder makes.

#include <cstdint>
#include <string>
#include <vector>

namespace lumivane {

using namespace std::string_literals;

// Address "/a", two blobs, the first one's length 0x10000000: oscpack builds its error for the
// first blob without throwing it and reads the second's length through a stray pointer.
inline const std::string TWO_BLOBS = "/a\0\0,bb\0\x10\0\0\0"s;

// A bundle around `elements`, each given with its size word.
inline std::string bundle_of(const std::vector<std::string>& elements) {
  std::string out = "#bundle\0"s + std::string(8, '\0');
  for (const std::string& element : elements) {
    const auto size = static_cast<std::uint32_t>(element.size());
    out += {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
            static_cast<char>(size)};
    out += element;
  }
  return out;
}

}  // namespace lumivane
