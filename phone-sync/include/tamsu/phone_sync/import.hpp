// The import of one staged phone session into the library: the staged
// manifest is checked, the local id chosen (the phone's own, the folder the
// origin index names, a folder already holding the same recording, or a
// renumbered one), the chunk audio decoded to 16 kHz, the arriving
// transcript, live transcript, speakers and notes weighed against what the
// library holds (local edits win), the manifest rewritten with the
// session's origin, and everything written whole or not at all:
//
//   - a first import fills the staging folder ".{id}.importing" and renames
//     it into place;
//   - a re-import writes every file as a synced sibling sealed for its
//     target, then renames them all, the manifest last, under the folder's
//     manifest lock; a failure before the first rename leaves the session
//     as it was.
//
// Afterwards the session's import record tells the next import what it was
// made from, and the inbox drops the session's claim, refusal and staging.
//
//   ImportContext context{&inbox, sessions_dir, device_id, "tamsu-5", keys};
//   context.paired = {...};                    // the identity's phones
//   auto local = import_phone_session(context);  // "tamsu-5" or an error
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/staged.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/transcript.hpp"

namespace tamsu::phone_sync {

// Largest live transcript that is written or promoted.
inline constexpr std::size_t kMaxLiveTranscriptBytes = 16'777'216;
// How far ahead of now a phone's transcript times may lie.
inline constexpr std::int64_t kPhoneClockSlackSeconds = 300;
// The latest time a phone's record may carry: `now` and that slack,
// saturating. Later times are brought down to it, so that a phone whose
// clock runs ahead does not outrank the edits made here after it.
std::int64_t phone_time_limit(std::int64_t now);

struct ImportContext {
  const PhoneInbox* inbox = nullptr;
  std::filesystem::path sessions_dir;
  std::string device_id;
  std::string session;
  EnvelopeKeys keys;
  // The phones the identity has paired: a session whose phone is among them
  // is never handed to another one.
  std::set<std::string, std::less<>> paired;
  const common::Clock* clock = &common::real_clock();
  // For tests: runs once the session's folder is judged this phone's (or
  // free) or another origin's, before anything is read from or written to it.
  std::function<void()> after_ownership;
  // For tests: runs once the audio is decoded, before anything is written.
  std::function<void()> after_decode;
  // For tests: runs as each chunk (by the phone's path) is decoded, before
  // its audio is written.
  std::function<void(const std::string& path)> chunk_decoded;
};

// The local session id, or why not. Logs only its two notes on records
// (kept transcripts and notes, live captions that did not open) and a
// re-homing. A session deleted while it is imported (the user's delete
// here, the phone's tombstone) ends as Entombed, also when the deletion
// took its staged files or its library folder from under the import.
[[nodiscard]] std::expected<std::string, ImportError> import_phone_session(
    const ImportContext& context);

// The staged manifest's chunk paths that this phone's session in the
// library no longer names: the desktop cut them (a truncation, a split),
// so their audio is neither asked for again nor read. Empty for a session
// not imported yet and for a staged manifest that does not read.
std::set<std::string, std::less<>> chunks_cut_here(const StagedContext& staged,
                                                   const std::filesystem::path& sessions_dir);

// "{transcribed}/{edited or nothing}/{provisional}".
std::string transcript_rank_key(const records::SessionTranscript& transcript);
// Edited (0 when absent) for a provisional transcript, else the later of
// edited and transcribed.
std::int64_t transcript_change_time(const records::SessionTranscript& transcript);
// Whether an arriving transcript replaces the local one; `written` is the
// rank key the last import recorded.
bool should_take_transcript(const records::SessionTranscript* local,
                            const std::optional<std::string>& written,
                            const records::SessionTranscript& arriving);
// One digest over the chunks' digests, in chunk order.
std::string audio_inputs_digest(std::span<const std::string> digests);
// The transcript made final, its times no later than now + 300 s, words that
// do not fit their segment dropped and split groups renumbered: the new
// bytes, or none when nothing changed; Io when it cannot be encoded.
[[nodiscard]] std::expected<std::optional<std::string>, ImportError> sanitize_phone_transcript(
    records::SessionTranscript& transcript, std::int64_t now);

}  // namespace tamsu::phone_sync
