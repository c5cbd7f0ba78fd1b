// key.json, TSE1 envelopes and typed recovery phrases all come from outside:
// files anyone may have altered, and whatever a user pastes. Each must give a
// value or a clean error, and a phrase that normalises must be canonical.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/recovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu::sealfile;
  static const ContentSecret secret = [] {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(7);
    return ContentSecret(std::span<const std::uint8_t, 32>(raw));
  }();
  const ByteView bytes(data, size);

  auto key = read_key_file(secret, bytes);
  if (key && !decode_key_file(bytes)) std::abort();

  auto opened = open_sealed_envelope(secret, bytes_of("ctx"), bytes);
  if (!opened && opened.error().kind() == SealErrorKind::Io) std::abort();

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto phrase = normalize_recovery_phrase(text)) {
    std::string_view canonical(reinterpret_cast<const char*>(phrase->data()), phrase->size());
    int words = 0;
    for (std::size_t start = 0; start <= canonical.size();) {
      std::size_t end = canonical.find(' ', start);
      if (end == std::string_view::npos) end = canonical.size();
      if (match_recovery_word(canonical.substr(start, end - start)) !=
          canonical.substr(start, end - start)) {
        std::abort();
      }
      ++words;
      start = end + 1;
    }
    if (words != 5) std::abort();
  }
  return 0;
}
