// For the library's tests: model bodies of any size that differ by seed,
// their pinned digests, and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"

namespace tamsu::models::test_bytes {

inline std::string body_of(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

inline std::string digest_of(std::string_view bytes) {
  return common::hex_encode(common::sha256(bytes));
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Copied whole by the stream library: a character at a time, a model body's
// megabytes take seconds under the sanitizers.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace tamsu::models::test_bytes
