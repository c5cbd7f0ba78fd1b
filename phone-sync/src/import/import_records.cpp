// The weighing of an import's arriving records against the library's: the
// rules on transcripts, the clean-up of a phone's transcript and the
// digests every decision is recorded with.
#include "import_records.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/transcript/speaker_turns.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::phone_sync {

// A final transcript of 1000 gives "1000//false", and "1000/1500/false" once edited at 1500. Keys
// are stored in import records and compared as text, so a new format would make every stored key
// look like a local change.
std::string transcript_rank_key(const records::SessionTranscript& transcript) {
  return fmt::format("{}/{}/{}", transcript.transcribed_at_unix_seconds,
                     transcript.edited_at_unix_seconds
                         ? fmt::format("{}", *transcript.edited_at_unix_seconds)
                         : std::string(),
                     transcript.provisional);
}

// A draft's transcription time does not count: one made at 2000 and never edited gives 0 and loses
// to a final transcript of 1000.
std::int64_t transcript_change_time(const records::SessionTranscript& transcript) {
  const std::int64_t edited = transcript.edited_at_unix_seconds.value_or(0);
  return transcript.provisional ? edited : std::max(edited, transcript.transcribed_at_unix_seconds);
}

bool should_take_transcript(const records::SessionTranscript* local,
                            const std::optional<std::string>& written,
                            const records::SessionTranscript& arriving) {
  if (local == nullptr) return true;
  // This must precede the key checks: a provisional transcript may not replace a final one even if
  // an import wrote that one.
  if (arriving.provisional && !local->provisional) return false;
  const std::string local_key = transcript_rank_key(*local);
  // The library's copy is still what an import wrote, so the arriving one is taken even when its
  // times are older.
  if (written && *written == local_key) return true;
  if (transcript_rank_key(arriving) == local_key) return true;
  // On equal times the library's transcript stays.
  return transcript_change_time(*local) < transcript_change_time(arriving);
}

// The order of the digests matters, and tagged and bare ones count alike: "sha256:aa" and "bb" are
// hashed as "aa", a newline and "bb". The separator keeps different splits of the same characters
// apart.
std::string audio_inputs_digest(std::span<const std::string> digests) {
  std::string joined;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    std::string_view hex = digests[i];
    if (hex.starts_with("sha256:")) hex.remove_prefix(7);
    joined += hex;
  }
  return common::sha256_tagged_hex(joined);
}

bool drop_inconsistent_words(records::SessionTranscript& transcript) {
  bool changed = false;
  for (auto& chunk : transcript.chunks) {
    for (auto& track : chunk.tracks) {
      for (auto& segment : track.segments) {
        // Only the words go; the segment stays.
        if (!transcript::segment_words_consistent(segment)) {
          segment.words.clear();
          changed = true;
        }
      }
    }
  }
  return changed;
}

std::int64_t phone_time_limit(std::int64_t now) {
  // Comparing against the maximum less the slack avoids overflowing the sum; a time too close to
  // the maximum yields the maximum itself.
  return now > std::numeric_limits<std::int64_t>::max() - kPhoneClockSlackSeconds
             ? std::numeric_limits<std::int64_t>::max()
             : now + kPhoneClockSlackSeconds;
}

std::expected<std::optional<std::string>, ImportError> sanitize_phone_transcript(
    records::SessionTranscript& transcript, std::int64_t now) {
  // Times beyond the limit are pulled back to it, or a phone whose clock runs far ahead would
  // outrank later changes in should_take_transcript.
  const std::int64_t limit = phone_time_limit(now);
  bool changed = transcript.provisional;
  transcript.provisional = false;
  if (transcript.transcribed_at_unix_seconds > limit) {
    transcript.transcribed_at_unix_seconds = limit;
    changed = true;
  }
  if (transcript.edited_at_unix_seconds && *transcript.edited_at_unix_seconds > limit) {
    transcript.edited_at_unix_seconds = limit;
    changed = true;
  }
  // Each step runs in its own condition; joined to the flag with a short-circuiting "or", it would
  // be skipped once something had changed.
  if (drop_inconsistent_words(transcript)) changed = true;
  if (transcript::renumber_split_groups(transcript)) changed = true;
  if (!changed) return std::nullopt;
  auto bytes = records::serialize_session_transcript(transcript);
  if (!bytes) return std::unexpected(ImportError::Io);
  return std::move(*bytes);
}

bool keep_claimed_input(const records::Claim& claim, std::string_view name, ImportRecord& record) {
  if (std::ranges::find(claim.kept, name) == claim.kept.end()) return false;
  const auto input = claim.inputs.find(name);
  const auto content = claim.content.find(name);
  // Both digests are checked before either is written, so a false return leaves the record
  // untouched.
  if (input == claim.inputs.end() || content == claim.content.end()) return false;
  record[std::string(name)] = input->second;
  record["content." + std::string(name)] = content->second;
  return true;
}

bool arriving_speakers_rejected(const ImportRecord& record,
                                const std::optional<std::string>& written,
                                const records::SessionTranscript& local) {
  const auto rejected = record.find("rejected.content.transcript");
  const auto content = record.find("content.transcript");
  // Content digests are compared, and both entries must exist; two missing ones do not count as a
  // match.
  if (rejected != record.end() && content != record.end() && rejected->second == content->second) {
    return true;
  }
  // With no key from an earlier import there is nothing to measure a local change against, so the
  // speakers are let through.
  if (!written) return false;
  return transcript_rank_key(local) != *written;
}

void move_entry(ImportRecord& record, std::string_view from, std::string_view to) {
  if (auto it = record.find(from); it != record.end()) {
    record[std::string(to)] = it->second;
    record.erase(it);
  } else {
    // Clearing the target keeps a stale digest from passing for the current one.
    record.erase(std::string(to));
  }
}

void copy_entry(const ImportRecord& from, ImportRecord& to, std::string_view name,
                std::string_view as) {
  // Unlike move_entry, a missing source leaves the target's old value in place. Both records may
  // be the same object, as when arbitrate notes a rejection.
  if (auto it = from.find(name); it != from.end()) to[std::string(as)] = it->second;
}

}  // namespace tamsu::phone_sync
