// The weighing of a phone session's arriving transcript, live captions,
// speakers and notes against what the library holds of the session.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "import_records.hpp"
#include "import_steps.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/import_utils.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/markdown.hpp"
#include "tamsu/transcript/promotion.hpp"

namespace tamsu::phone_sync::import_steps {
namespace {

// A transcript that is missing, does not read or does not decode gives the same empty result, and
// arbitrate then goes on as if the library held none: should_take_transcript gets a null local and
// accepts the candidate.
std::optional<records::SessionTranscript> read_local_transcript(const fs::path& folder) {
  auto bytes = sealfile::read_session_file(folder / "transcript.json");
  if (!bytes) return std::nullopt;
  auto decoded = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Empty means there is no file at all, which leaves the notes free to be written. The fixed word
// returned for a failed read can equal neither a recorded digest nor that of arriving notes, so
// both comparisons in arbitrate fail.
std::optional<std::string> local_file_digest(const fs::path& path) {
  if (!is_regular_followed(path)) return std::nullopt;
  auto bytes = sealfile::read_session_file(path);
  // A file that does not read counts as changed here: it is kept.
  if (!bytes) return std::string("unreadable");
  return common::sha256_tagged_hex(*bytes);
}

std::optional<records::SessionTranscript> promote_live(const records::SessionManifest& manifest,
                                                       std::string_view local_id,
                                                       std::string_view live, std::int64_t now) {
  const std::vector<records::LiveTranscriptLine> read =
      records::parse_received_live_transcript(live);
  // Captions without a single parsed line give no candidate, so the transcript decision is skipped
  // rather than made on an empty transcript.
  if (read.empty()) return std::nullopt;
  std::vector<transcript::LiveLine> lines;
  for (const records::LiveTranscriptLine& line : read) {
    lines.push_back({line.text, line.words, line.start_ms, line.end_ms, line.track});
  }
  std::unordered_map<std::uint32_t, std::uint32_t> starts;
  for (const recording::TimelineEntry& entry : recording::mic_chunk_timeline(manifest)) {
    starts[entry.index] = entry.start_ms;
  }
  std::vector<ChunkAudioSource> sources = chunk_audio_sources(manifest, starts);
  // Sorting by index first settles ties for the stable sort by start time below. Chunks 2 and 1
  // starting at 0 ms and chunk 0 starting at 5000 ms end up in the order 1, 2, 0.
  std::ranges::sort(sources, {}, &ChunkAudioSource::index);
  std::vector<transcript::LiveChunk> chunks;
  for (const ChunkAudioSource& source : sources) {
    chunks.push_back(
        {source.index, source.start_ms, source.mic_path, {}, records::TranscriptTrack::Mic});
  }
  std::ranges::stable_sort(chunks, {}, &transcript::LiveChunk::start_ms);
  records::SessionTranscript promoted =
      transcript::build_promoted_transcript(lines, chunks, std::string(local_id), "live", now);
  // The mark keeps promoted captions from replacing a final transcript, and lets a real one that
  // arrives later outrank them, since a provisional transcript counts only its edit time.
  promoted.provisional = true;
  return promoted;
}

}  // namespace

// Decisions leave here in two forms: the plan holds the bytes to write, and s.record holds the
// digests and rank keys the next import decides by. The transcript must be settled before the
// speakers, because their fate depends on whether it was taken and on the rejection entries it
// leaves. An error return can leave s.record partly filled.
std::expected<RecordPlan, ImportError> arbitrate(Staged& s,
                                                 const records::SessionManifest& manifest,
                                                 const LibraryFit* fit) {
  const ImportContext& c = s.context;
  const std::int64_t now = unix_now(*c.clock);
  RecordPlan plan;
  const std::optional<ImportRecord> previous =
      read_imported_marker(*c.inbox, c.device_id, s.local_id);
  std::optional<std::string> written;
  // What earlier imports wrote or turned down carries over first; the steps below then overwrite
  // or erase the entries their decision changes.
  if (previous) {
    for (std::string_view name :
         {"rejected.transcript", "rejected.content.transcript", "rejected.speakers",
          "rejected.content.speakers", "written.transcript", "written.notes", "rejected.notes",
          "rejected.content.notes"}) {
      copy_entry(*previous, s.record, name, name);
    }
    // This is a rank key, not a digest. It is copied out here because taking a transcript
    // overwrites the record's entry, while both the transcript and speaker decisions need the
    // earlier key.
    if (auto it = previous->find("written.transcript"); it != previous->end()) {
      written = it->second;
    }
  }
  const std::optional<records::SessionTranscript> local = read_local_transcript(s.target);

  // The arriving transcript.
  std::optional<records::SessionTranscript> candidate;
  std::string candidate_bytes;
  // The phone's own word that its transcript is a draft: it is written as
  // final when taken, yet never displaces a final transcript.
  bool phone_draft = false;
  auto staged_transcript = s.read_input("transcript", "transcript.json");
  // The result has two layers: an error ends the import, while an empty value means that no
  // transcript arrived.
  if (!staged_transcript) return std::unexpected(staged_transcript.error());
  if (*staged_transcript) {
    auto decoded =
        records::deserialize_session_transcript(syncsafe::as_text((*staged_transcript)->span()));
    if (!decoded) return std::unexpected(ImportError::Unsupported);
    // This has to be read before the clean-up, which clears the provisional flag on the same
    // object.
    phone_draft = decoded->provisional;
    auto sanitized = sanitize_phone_transcript(*decoded, now);
    if (!sanitized) return std::unexpected(sanitized.error());
    // An empty result means the clean-up changed nothing, so the arriving bytes are kept exactly
    // as they came.
    candidate_bytes = *sanitized ? std::move(**sanitized)
                                 : std::string(syncsafe::as_text((*staged_transcript)->span()));
    // Decoding the final bytes once more makes the candidate match what would be written, so the
    // rank key recorded from it agrees with the one computed when the file is read back.
    auto again = records::deserialize_session_transcript(candidate_bytes);
    if (!again) return std::unexpected(ImportError::Unsupported);
    candidate = std::move(*again);
    if (fit && fit_transcript(*candidate, *fit)) {
      auto bytes = records::serialize_session_transcript(*candidate);
      if (!bytes) return std::unexpected(ImportError::Io);
      candidate_bytes = std::move(*bytes);
    }
  } else if (!keep_claimed_input(s.claim, "transcript", s.record) &&
             s.claim.inputs.contains("transcript") && previous) {
    // The claim names a transcript but could not vouch for it with both digests, so the entries of
    // the previous import stand in. The call in the condition above has already recorded them
    // where the claim could.
    copy_entry(*previous, s.record, "transcript", "transcript");
    copy_entry(*previous, s.record, "content.transcript", "content.transcript");
  }

  // The live transcript.
  auto live_bytes = c.inbox->open_inbox_file(c.device_id, c.session, "live_transcript.jsonl");
  if (!live_bytes) {
    keep_claimed_input(s.claim, "live_transcript", s.record);
  } else if (auto opened = open_staged_bytes(live_bytes->span(), c.keys); !opened) {
    // Captions that do not open are not fatal. Only the claim's input digest is recorded, with no
    // content digest, and the plan gets no captions.
    TAMSU_WARN(kLog, "sync: live captions of {} not read: {}", c.session,
               import_failure_name(opened.error()));
    if (auto it = s.claim.inputs.find("live_transcript"); it != s.claim.inputs.end()) {
      s.record["live_transcript"] = it->second;
    }
  } else {
    const std::string digest = common::sha256_tagged_hex(opened->span());
    s.record["live_transcript"] = digest;
    s.record["content.live_transcript"] = digest;
    // Captions over the limit still have their digests recorded, but are neither promoted nor
    // planned.
    if (opened->size() <= kMaxLiveTranscriptBytes) plan.live = std::move(*opened);
  }

  // Promotion of the live captions when no transcript came.
  if (!*staged_transcript && plan.live) {
    if (auto promoted =
            promote_live(manifest, s.local_id, syncsafe::as_text(plan.live->span()), now)) {
      // Promoted captions do not pass through sanitize_phone_transcript, so the word check is made
      // here.
      drop_inconsistent_words(*promoted);
      // The result can be ignored, as the transcript is serialized next whether or not it was
      // changed.
      if (fit) fit_transcript(*promoted, *fit);
      auto bytes = records::serialize_session_transcript(*promoted);
      if (!bytes) return std::unexpected(ImportError::Io);
      candidate_bytes = std::move(*bytes);
      candidate = std::move(*promoted);
    }
  }
  // The phone's captions run past a cut made here: the library's stay.
  if (fit && fit->cut_here()) plan.live.reset();

  // The transcript decision.
  bool transcript_taken = false;
  if (candidate) {
    // should_take_transcript cannot see the draft, since its flag is already cleared. Without this
    // test a draft transcribed at 200 would displace a final transcript of 100.
    const bool draft_over_final = phone_draft && local && !local->provisional;
    if (!draft_over_final &&
        should_take_transcript(local ? &*local : nullptr, written, *candidate)) {
      transcript_taken = true;
      s.record["written.transcript"] = transcript_rank_key(*candidate);
      // Taking a transcript ends the earlier rejections; left in place, they could keep speakers
      // out of later imports.
      for (std::string_view name : {"rejected.transcript", "rejected.content.transcript",
                                    "rejected.speakers", "rejected.content.speakers"}) {
        s.record.erase(std::string(name));
      }
      plan.transcript = std::move(candidate_bytes);
      // The markdown takes chunk starts and speaker names from the manifest, not from the speakers
      // file handled further down.
      std::map<std::uint32_t, std::uint32_t> offsets;
      for (const auto& [index, start] : recording::index_manifest_chunks(manifest)) {
        offsets.emplace(index, start);
      }
      std::map<std::uint32_t, std::string> names;
      for (auto& [cluster, name] : recording::speaker_names_by_cluster(manifest)) {
        names.emplace(cluster, std::move(name));
      }
      plan.transcript_md = transcript::render_transcript_markdown(*candidate, offsets, names);
    } else {
      TAMSU_INFO(kLog, "sync: {} keeps its transcript; the arriving one ranks no later",
                 s.local_id);
      // Only a final transcript is remembered as turned down; drafts and promoted captions leave
      // no trace. The entries are copied, not moved, so that arriving_speakers_rejected finds
      // equal content digests and sets aside the speakers that came along.
      if (!candidate->provisional && !phone_draft) {
        copy_entry(s.record, s.record, "transcript", "rejected.transcript");
        copy_entry(s.record, s.record, "content.transcript", "rejected.content.transcript");
      }
    }
  }

  // Speakers.
  const bool set_aside =
      !transcript_taken && local && arriving_speakers_rejected(s.record, written, *local);
  auto speakers = s.read_input("speakers", "speakers.json");
  if (!speakers) return std::unexpected(speakers.error());
  if (*speakers) {
    if (set_aside) {
      // Moving the digests leaves the speakers recorded as rejected only, and the plan stays
      // without them.
      move_entry(s.record, "speakers", "rejected.speakers");
      move_entry(s.record, "content.speakers", "rejected.content.speakers");
    } else {
      s.record.erase("rejected.speakers");
      s.record.erase("rejected.content.speakers");
      plan.speakers = std::move(**speakers);
    }
  } else {
    // The claim may name speakers that did not arrive. If either digest matches a pair set aside
    // before, they are not recorded as kept, which would undo the rejection.
    const auto claimed = s.claim.inputs.find("speakers");
    const auto claimed_content = s.claim.content.find("speakers");
    const auto rejected = s.record.find("rejected.speakers");
    const auto rejected_content = s.record.find("rejected.content.speakers");
    const bool rejected_before =
        (claimed != s.claim.inputs.end() && rejected != s.record.end() &&
         claimed->second == rejected->second) ||
        (claimed_content != s.claim.content.end() && rejected_content != s.record.end() &&
         claimed_content->second == rejected_content->second);
    if (!rejected_before) keep_claimed_input(s.claim, "speakers", s.record);
  }

  // Notes: notes written on the desktop are never replaced nor removed.
  auto notes = s.read_input("notes", "notes.json");
  if (!notes) return std::unexpected(notes.error());
  // The claim is consulted only when no notes arrived, so it cannot overwrite the digests of
  // arriving ones. When it keeps them, the library's notes and their entries stay as they are.
  const bool kept_by_claim = !*notes && keep_claimed_input(s.claim, "notes", s.record);
  if (!kept_by_claim) {
    const std::optional<std::string> local_notes = local_file_digest(s.target / "notes.json");
    const auto last_written = s.record.find("written.notes");
    // Notes that are already the arriving ones came from the phone: an
    // import that wrote them and stopped before its record.
    const bool untouched =
        !local_notes || (last_written != s.record.end() && last_written->second == *local_notes) ||
        (*notes && common::sha256_tagged_hex((**notes).span()) == *local_notes);
    // Say the last import wrote notes A and B arrives. A library still holding A takes B; one
    // holding C keeps C, and B is recorded as rejected.
    if (!untouched) {
      TAMSU_INFO(kLog, "sync: {} keeps its notes; they were changed here", s.local_id);
      if (*notes) {
        move_entry(s.record, "notes", "rejected.notes");
        move_entry(s.record, "content.notes", "rejected.content.notes");
      }
    } else if (*notes) {
      // The digest must be taken before the bytes move into the plan. The next import compares it
      // with the library's file to tell whether the notes were changed.
      s.record["written.notes"] = common::sha256_tagged_hex((**notes).span());
      s.record.erase("rejected.notes");
      s.record.erase("rejected.content.notes");
      plan.notes = std::move(**notes);
    } else {
      // No notes arrived, the claim keeps none and the library's are unchanged, so they are
      // dropped, if there is a file to drop.
      s.record.erase("written.notes");
      plan.drop_notes = local_notes.has_value();
    }
  }
  return plan;
}

}  // namespace tamsu::phone_sync::import_steps
