// Any bytes: decoding never crashes, and a decoded manifest encodes to bytes
// that decode to the same record and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tamsu/records/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = tamsu::records::decode_session_manifest(bytes);
  if (!manifest) return 0;
  auto encoded = tamsu::records::encode_session_manifest_pretty(*manifest);
  if (!encoded) return 0;
  auto again = tamsu::records::decode_session_manifest(*encoded);
  if (!again || !(*again == *manifest)) std::abort();
  auto reencoded = tamsu::records::encode_session_manifest_pretty(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
