// Any bytes, read as each record a phone sends besides the hello's (the
// profile's tags, contacts and voices, a session's meta, speakers, notes,
// summary and live captions): reading never crashes, and a record that
// reads writes bytes that read and write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tamsu/records/contacts.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/notes.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/records/speakers_file.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/records/tags.hpp"
#include "tamsu/records/voices.hpp"

namespace {

// Written once from what `bytes` read as, the text reads again and writes
// the same text.
template <class Decode, class Encode>
void written_form_is_stable(std::string_view bytes, Decode decode, Encode encode) {
  auto first = decode(bytes);
  if (!first) return;
  const std::string written = encode(*first);
  auto again = decode(written);
  if (!again || encode(*again) != written) std::abort();
}

template <class T>
std::string or_abort(const tamsu::json::Result<T>& text) {
  if (!text) std::abort();
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu::records;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  written_form_is_stable(bytes, deserialize_tags_file,
                         [](const TagsFile& file) { return serialize_tags_file(file); });
  written_form_is_stable(bytes, deserialize_contacts_file,
                         [](const ContactsFile& file) { return serialize_contacts_file(file); });
  written_form_is_stable(bytes, deserialize_voices_file,
                         [](const VoicesFile& file) { return encode_voices_file(file); });
  written_form_is_stable(bytes, deserialize_session_meta, [](const SessionMeta& meta) {
    return or_abort(serialize_session_meta(meta));
  });
  written_form_is_stable(bytes, decode_speakers_file, [](const SpeakersFile& file) {
    return or_abort(encode_speakers_file(file));
  });
  written_form_is_stable(bytes, parse_session_summary,
                         [](const SessionSummary& summary) { return summary_to_json(summary); });
  (void)parse_note_document(bytes);
  (void)parse_received_live_transcript(bytes);
  return 0;
}
