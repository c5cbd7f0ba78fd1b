// Any bytes, read as the vault's key set and as a phone's voices file:
// reading never crashes, and what one write gives reads back and writes to
// the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tamsu/records/key_set.hpp"
#include "tamsu/records/voices.hpp"

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void check_key_set(std::span<const std::uint8_t> bytes) {
  auto keys = tamsu::records::deserialize_decrypted_keys(bytes);
  if (!keys) return;
  auto written = tamsu::records::serialize_decrypted_keys(*keys);
  if (!written) return;
  auto again = tamsu::records::deserialize_decrypted_keys(bytes_of(*written));
  if (!again) std::abort();
  auto rewritten = tamsu::records::serialize_decrypted_keys(*again);
  if (!rewritten || *rewritten != *written) std::abort();
}

void check_voices_file(std::string_view text) {
  auto file = tamsu::records::deserialize_voices_file(text);
  if (!file) return;
  const std::string written = tamsu::records::encode_voices_file(*file);
  auto again = tamsu::records::deserialize_voices_file(written);
  if (!again || tamsu::records::encode_voices_file(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_key_set({data, size});
  check_voices_file(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
