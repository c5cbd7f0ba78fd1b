#include "text_scan.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tamsu::library::detail {
namespace {

// Sixteen bytes as one value (the compilers' vector extension: SSE2 on
// x86-64, NEON on ARM, plain words elsewhere).
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kBlock = sizeof(Block);

Block splat(unsigned char c) {
  Block block;
  std::memset(&block, c, kBlock);
  return block;
}

Block load(const char* at) {
  Block block;
  std::memcpy(&block, at, kBlock);
  return block;
}

// The block's two halves, each byte 0xFF or 0.
struct Halves {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};
Halves halves(Block block) {
  Halves out;
  std::memcpy(&out.low, &block, 8);
  std::memcpy(&out.high, reinterpret_cast<const char*>(&block) + 8, 8);
  return out;
}

}  // namespace

bool fold_ascii(std::string_view text, char* out) {
  const Block kBeforeA = splat('A' - 1);
  const Block kPastZ = splat('Z' + 1);
  const Block kCaseBit = splat(0x20);
  Block seen = splat(0);
  std::size_t i = 0;
  for (; i + kBlock <= text.size(); i += kBlock) {
    Block block = load(text.data() + i);
    seen |= block;
    // Bytes of 0x80 and above are past 'Z' too, so they stay as they are.
    block |= static_cast<Block>((block > kBeforeA) & (block < kPastZ)) & kCaseBit;
    std::memcpy(out + i, &block, kBlock);
  }
  const Halves any = halves(seen);
  unsigned char tail = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    tail |= c;
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return ((any.low | any.high) & 0x8080808080808080ULL) == 0 && tail < 0x80;
}

bool holds_bytes(std::string_view haystack, std::string_view needle) {
  const std::size_t m = needle.size();
  const std::size_t n = haystack.size();
  if (m == 0) return true;
  if (m > n) return false;
  const char* h = haystack.data();
  if (m == 1) return std::memchr(h, needle[0], n) != nullptr;
  // Where the needle's first and last bytes both stand at their distance,
  // sixteen starts at a time; only those starts are compared whole.
  const Block first = splat(static_cast<unsigned char>(needle[0]));
  const Block last = splat(static_cast<unsigned char>(needle[m - 1]));
  const char* middle = needle.data() + 1;
  const std::size_t middle_size = m - 2;
  const auto whole_at = [&](std::size_t start) {
    return std::memcmp(h + start + 1, middle, middle_size) == 0;
  };
  // Each byte of a half is 0xFF or 0, so its lowest set bit is a byte's.
  const auto any_whole_at = [&](std::uint64_t word, std::size_t base) {
    for (; word != 0; word &= ~(std::uint64_t{0xFF} << std::countr_zero(word))) {
      if (whole_at(base + static_cast<std::size_t>(std::countr_zero(word)) / 8)) return true;
    }
    return false;
  };
  std::size_t i = 0;
  for (; i + m - 1 + kBlock <= n; i += kBlock) {
    const Halves found =
        halves(static_cast<Block>((load(h + i) == first) & (load(h + i + m - 1) == last)));
    if ((found.low | found.high) == 0) continue;
    if (any_whole_at(found.low, i) || any_whole_at(found.high, i + 8)) return true;
  }
  for (; i + m <= n; ++i) {
    if (h[i] == needle[0] && h[i + m - 1] == needle[m - 1] && whole_at(i)) return true;
  }
  return false;
}

}  // namespace tamsu::library::detail
