// Any bytes, read as each phone-sync record a phone can send (the hello's
// head and request, a tombstone, a pairing request) and as a claim file:
// reading never crashes, and a tombstone or claim that reads writes back
// to bytes that read as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tamsu/records/sync_claim.hpp"
#include "tamsu/records/sync_hello.hpp"
#include "tamsu/records/sync_pairing.hpp"
#include "tamsu/records/sync_tombstone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu::records;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)deserialize_head(bytes, "d1");
  (void)deserialize_hello_request(bytes);
  (void)deserialize_pair_request(bytes);
  if (auto tombstone = decode_tombstone_body(bytes)) {
    auto again = decode_tombstone_body(serialize_tombstone_record(*tombstone));
    if (!again || *again != *tombstone) std::abort();
  }
  if (auto claim = decode_claim(bytes)) {
    auto again = decode_claim(encode_claim(*claim));
    if (!again || *again != *claim) std::abort();
  }
  return 0;
}
