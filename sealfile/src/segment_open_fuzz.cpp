// Segments come from files on disk that anyone may have altered: opening
// arbitrary bytes must fail cleanly with Auth, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tamsu/sealfile/cipher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu::sealfile;
  static const SecretKey32 key;
  static const std::array<std::uint8_t, kStreamHeaderSize> header{'T', 'S', 'S', '1', 1, 0};
  static const SegmentCipher cipher = new_segment_cipher(key, {}, header);
  const ByteView bytes(data, size);
  const std::uint64_t index = size > 0 ? data[0] : 0;
  auto opened = open_segment(cipher, index, size % 2 == 0, bytes);
  if (opened.has_value() || opened.error().kind() != SealErrorKind::Auth) std::abort();
  return 0;
}
