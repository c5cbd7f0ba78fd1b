// Sealed files come from disk and from synced folders: opening any bytes as
// a sealed stream or a sealed record file must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu::sealfile;
  static const SessionKey key = [] {
    std::uint8_t bytes[32] = {7};
    return SessionKey(std::span<const std::uint8_t, 32>(bytes));
  }();
  std::vector<SessionKey> keys;
  keys.push_back(key.clone());
  const ByteView input(data, size);
  auto opened = open_sealed_bytes(keys, "manifest.json", input);
  if (opened && opened->size() > size) __builtin_trap();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SealedRecords records = read_sealed_records(keys, "live_transcript.jsonl", text);
  if (records.unopened > size) __builtin_trap();
  (void)first_record_opens_with(keys, "live_transcript.jsonl", text);
  return 0;
}
