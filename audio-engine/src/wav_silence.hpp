// Silence for a file sink, split the way the writer writes it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

namespace tamsu::audio {

// Writes 2 × samples zero bytes through `write` in pieces of at most 8192
// bytes taken from one constant block, stopping at the first failing piece.
template <class Write>
auto write_zero_pieces(std::uint64_t samples, Write&& write)
    -> decltype(write(std::span<const std::uint8_t>())) {
  static constexpr std::uint8_t kZeros[8192] = {};
  std::uint64_t left = samples * 2;
  while (left > 0) {
    const auto n = static_cast<std::size_t>(left < sizeof kZeros ? left : sizeof kZeros);
    if (auto done = write(std::span<const std::uint8_t>(kZeros, n)); !done) return done;
    left -= n;
  }
  return {};
}

}  // namespace tamsu::audio
