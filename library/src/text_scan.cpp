#include "text_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "tamsu/transcript/transcript.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define TAMSU_SCAN_AVX2 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bit k set where byte k of the block is 0xFF (each byte being 0xFF or 0).
unsigned byte_mask(Block block) {
#if defined(__SSE2__)
  __m128i bytes;
  std::memcpy(&bytes, &block, kBlock);
  return static_cast<unsigned>(_mm_movemask_epi8(bytes));
#else
  const Halves parts = halves(block);
  // Each byte's top bit moved to bit 56 + its place, then down.
  const auto bits = [](std::uint64_t x) {
    return static_cast<unsigned>(((x & 0x8080808080808080ULL) * 0x0002040810204081ULL) >> 56);
  };
  return bits(parts.low) | (bits(parts.high) << 8);
#endif
}

}  // namespace

bool fold_ascii_portable(std::string_view text, char* out) {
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

bool holds_bytes_portable(std::string_view haystack, std::string_view needle) {
  const std::size_t m = needle.size();
  const std::size_t n = haystack.size();
  if (m == 0) return true;
  if (m > n) return false;
  const char* h = haystack.data();
  if (m == 1) return std::memchr(h, needle[0], n) != nullptr;
  // Where the needle's first and last bytes both stand at their distance,
  // thirty-two starts a round; only those starts are compared whole.
  const Block first = splat(static_cast<unsigned char>(needle[0]));
  const Block last = splat(static_cast<unsigned char>(needle[m - 1]));
  const char* middle = needle.data() + 1;
  const std::size_t middle_size = m - 2;
  const auto whole_at = [&](std::size_t start) {
    return std::memcmp(h + start + 1, middle, middle_size) == 0;
  };
  const auto starts = [&](std::size_t at) {
    return byte_mask(static_cast<Block>((load(h + at) == first) & (load(h + at + m - 1) == last)));
  };
  std::size_t i = 0;
  // The candidates' bits, lowest first.
  for (; i + m - 1 + 2 * kBlock <= n; i += 2 * kBlock) {
    for (std::uint32_t mask = starts(i) | (starts(i + kBlock) << 16); mask != 0; mask &= mask - 1) {
      if (whole_at(i + static_cast<std::size_t>(std::countr_zero(mask)))) return true;
    }
  }
  for (; i + m <= n; ++i) {
    if (h[i] == needle[0] && h[i + m - 1] == needle[m - 1] && whole_at(i)) return true;
  }
  return false;
}

namespace {

#if defined(TAMSU_SCAN_AVX2)

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

__attribute__((target("avx2"))) __m256i load32(const char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// 32 bytes with A-Z lowered. Signed compares: bytes of 0x80 and above are
// below 'A', so they stay too.
__attribute__((target("avx2"))) __m256i fold32(__m256i block) {
  const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(block, _mm256_set1_epi8('A' - 1)),
                                         _mm256_cmpgt_epi8(_mm256_set1_epi8('Z' + 1), block));
  return _mm256_or_si256(block, _mm256_and_si256(upper, _mm256_set1_epi8(0x20)));
}

// As the portable fold, a block of 32 at a time; the tail left to it.
__attribute__((target("avx2"))) bool fold_ascii_avx2(std::string_view text, char* out) {
  __m256i seen = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= text.size(); i += 32) {
    const __m256i block = load32(text.data() + i);
    seen = _mm256_or_si256(seen, block);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), fold32(block));
  }
  const bool ascii = _mm256_movemask_epi8(seen) == 0;
  return fold_ascii_portable(text.substr(i), out + i) && ascii;
}

// As the fold above, the aligned blocks stored past the caches.
__attribute__((target("avx2"))) bool fold_ascii_kept_avx2(std::string_view text, char* out) {
  const std::size_t head =
      std::min(text.size(), (32 - (reinterpret_cast<std::uintptr_t>(out) & 31)) & 31);
  bool ascii = fold_ascii_portable(text.substr(0, head), out);
  __m256i seen = _mm256_setzero_si256();
  std::size_t i = head;
  for (; i + 32 <= text.size(); i += 32) {
    const __m256i block = load32(text.data() + i);
    seen = _mm256_or_si256(seen, block);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i), fold32(block));
  }
  // The streamed stores are seen by every thread before what follows.
  _mm_sfence();
  ascii = _mm256_movemask_epi8(seen) == 0 && ascii;
  return fold_ascii_portable(text.substr(i), out + i) && ascii;
}

char fold_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

bool equal_folded(const char* text, const char* folded, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k) {
    if (fold_byte(text[k]) != folded[k]) return false;
  }
  return true;
}

// As holds_bytes_avx2 over the fold of `text`, each block folded as it is
// loaded.
__attribute__((target("avx2"))) bool holds_in_ascii_fold_avx2(std::string_view text,
                                                              std::string_view needle) {
  const std::size_t m = needle.size();
  const std::size_t n = text.size();
  const char* h = text.data();
  if (m == 0) return true;
  if (m > n) return false;
  std::size_t i = 0;
  if (m >= 2) {
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i last = _mm256_set1_epi8(needle[m - 1]);
    for (; i + m - 1 + 32 <= n; i += 32) {
      const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(fold32(load32(h + i)), first),
                                            _mm256_cmpeq_epi8(fold32(load32(h + i + m - 1)), last));
      for (auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(both)); mask != 0;
           mask &= mask - 1) {
        const std::size_t start = i + static_cast<std::size_t>(std::countr_zero(mask));
        if (equal_folded(h + start + 1, needle.data() + 1, m - 2)) return true;
      }
    }
  }
  for (; i + m <= n; ++i) {
    if (equal_folded(h + i, needle.data(), m)) return true;
  }
  return false;
}

// Bit k set where the needle's first byte stands at `at + k` and its last
// at its distance m - 1 after.
__attribute__((target("avx2"))) std::uint32_t starts32(const char* at, std::size_t m, __m256i first,
                                                       __m256i last) {
  const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(load32(at), first),
                                        _mm256_cmpeq_epi8(load32(at + m - 1), last));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(both));
}

// As the portable test, sixty-four starts a round; the tail left to it.
__attribute__((target("avx2"))) bool holds_bytes_avx2(std::string_view haystack,
                                                      std::string_view needle) {
  const std::size_t m = needle.size();
  const std::size_t n = haystack.size();
  const char* h = haystack.data();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[m - 1]);
  std::size_t i = 0;
  for (; i + m - 1 + 64 <= n; i += 64) {
    const std::uint64_t low = starts32(h + i, m, first, last);
    for (std::uint64_t mask = low | (std::uint64_t{starts32(h + i + 32, m, first, last)} << 32);
         mask != 0; mask &= mask - 1) {
      const std::size_t start = i + static_cast<std::size_t>(std::countr_zero(mask));
      if (std::memcmp(h + start + 1, needle.data() + 1, m - 2) == 0) return true;
    }
  }
  return holds_bytes_portable(haystack.substr(i), needle);
}

#endif

}  // namespace

bool fold_ascii(std::string_view text, char* out) {
#if defined(TAMSU_SCAN_AVX2)
  if (has_avx2()) return fold_ascii_avx2(text, out);
#endif
  return fold_ascii_portable(text, out);
}

bool fold_ascii_kept(std::string_view text, char* out) {
#if defined(TAMSU_SCAN_AVX2)
  // A short text is not worth the fence.
  if (text.size() >= 1024 && has_avx2()) return fold_ascii_kept_avx2(text, out);
#endif
  return fold_ascii(text, out);
}

std::optional<bool> holds_in_ascii_fold(std::string_view text, std::string_view needle) {
#if defined(TAMSU_SCAN_AVX2)
  if (has_avx2()) return holds_in_ascii_fold_avx2(text, needle);
#endif
  (void)text;
  (void)needle;
  return std::nullopt;
}

bool holds_bytes(std::string_view haystack, std::string_view needle) {
#if defined(TAMSU_SCAN_AVX2)
  // A needle of one byte is memchr's; one longer than the text, no find.
  if (needle.size() >= 2 && needle.size() <= haystack.size() && has_avx2())
    return holds_bytes_avx2(haystack, needle);
#endif
  return holds_bytes_portable(haystack, needle);
}

void fold_final_sigma(std::string& lowered) {
  constexpr std::string_view kFinal = "\u03C2";
  for (std::size_t at = lowered.find(kFinal); at != std::string::npos;
       at = lowered.find(kFinal, at + kFinal.size()))
    lowered[at + 1] = '\x83';  // U+03C3
}

std::string search_lower_case(std::string_view text) {
  std::string lowered = transcript::lower_case(text);
  fold_final_sigma(lowered);
  return lowered;
}

}  // namespace tamsu::library::detail
