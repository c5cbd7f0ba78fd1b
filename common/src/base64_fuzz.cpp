// Whatever the strict decoders accept must encode back to the very same
// text: that is what makes the accepted spelling unique.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tamsu/common/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = tamsu::common::base64_decode(text)) {
    if (tamsu::common::base64_encode(*bytes) != text) std::abort();
  }
  if (auto bytes = tamsu::common::base64url_decode_unpadded(text)) {
    if (tamsu::common::base64url_encode_unpadded(*bytes) != text) std::abort();
  }
  return 0;
}
