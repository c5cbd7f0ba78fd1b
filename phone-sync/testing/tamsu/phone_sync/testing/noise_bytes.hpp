// Bytes for upload and store tests and benchmarks that neither compress nor
// repeat in short runs, the same on every run: xorshift32 from a fixed seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamsu::phone_sync::testing {

template <class Bytes = std::string>
Bytes noise_bytes(std::size_t size) {
  Bytes bytes(size, 0);
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<typename Bytes::value_type>(x);
  }
  return bytes;
}

}  // namespace tamsu::phone_sync::testing
