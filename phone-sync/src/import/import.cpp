#include "tamsu/phone_sync/import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "import_records.hpp"
#include "library_fit.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/import_utils.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/phone_sync/origins.hpp"
#include "tamsu/phone_sync/session_meta_merge.hpp"
#include "tamsu/phone_sync/staged_audio.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/records/secret_wipe.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/import.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/markdown.hpp"
#include "tamsu/transcript/promotion.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "tamsu::phone_sync";

// The chunk WAVs an import writes: 16 kHz mono, whatever the phone recorded.
constexpr std::uint32_t kImportedRate = 16000;

// Names a chunk's audio may never land on: the files of a session folder,
// the phone's and those the desktop writes there later, which a folder of
// the same name would keep out.
constexpr std::string_view kSessionFileNames[] = {"manifest.json",
                                                  "key.json",
                                                  "meta.json",
                                                  "speakers.json",
                                                  "notes.json",
                                                  "transcript.json",
                                                  "transcript.dedup.json",
                                                  "live_transcript.jsonl",
                                                  "meeting.opus",
                                                  "transcript.md",
                                                  "notes.md",
                                                  "summary.json",
                                                  "summary.md",
                                                  "chapters.json",
                                                  "chunks.json",
                                                  "embeddings.bin",
                                                  "finalize.status.json",
                                                  "finalize.recovery.json",
                                                  "telemetry.jsonl",
                                                  "cut.pending.json",
                                                  "live_speakers.mic.json",
                                                  "live_speakers.system.json"};

std::int64_t unix_now(const common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
      .count();
}

bool is_regular_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Two chunks sharing a target, a target inside a session file's name, or
// one inside another's (a file where the other needs a folder).
bool chunk_targets_collide(const std::vector<std::string>& paths) {
  std::set<std::string> targets;
  for (const std::string& path : paths) {
    const std::string target = chunk_mic_wav_path(path);
    if (!targets.insert(target).second) return true;
    const std::string_view first = std::string_view(target).substr(0, target.find('/'));
    if (std::ranges::find(kSessionFileNames, first) != std::end(kSessionFileNames)) return true;
  }
  for (const std::string& target : targets) {
    for (std::size_t slash = target.find('/'); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
      if (targets.contains(target.substr(0, slash))) return true;
    }
  }
  return false;
}

// What arbitration decided to write.
struct RecordPlan {
  std::optional<std::string> transcript;
  // The library's reading of that transcript ("transcript.md").
  std::optional<std::string> transcript_md;
  std::optional<sealfile::SecretBytes> live;
  std::optional<sealfile::SecretBytes> speakers;
  std::optional<sealfile::SecretBytes> notes;
  // Remove the local notes.json.
  bool drop_notes = false;
};

struct Staged {
  const ImportContext& context;
  std::string local_id;
  fs::path target;
  records::Claim claim;
  ImportRecord record;

  // The staged input opened, its two digests recorded; none when not staged.
  std::expected<std::optional<sealfile::SecretBytes>, ImportError> read_input(
      std::string_view name, std::string_view file) {
    auto bytes = context.inbox->open_inbox_file(context.device_id, context.session, file);
    if (!bytes) return std::nullopt;
    auto opened = open_staged_bytes(bytes->span(), context.keys);
    if (!opened) return std::unexpected(opened.error());
    record[std::string(name)] = common::sha256_tagged_hex(bytes->span());
    record["content." + std::string(name)] = common::sha256_tagged_hex(opened->span());
    return std::optional<sealfile::SecretBytes>(std::move(*opened));
  }
};

std::optional<records::SessionTranscript> read_local_transcript(const fs::path& folder) {
  auto bytes = sealfile::read_session_file(folder / "transcript.json");
  if (!bytes) return std::nullopt;
  auto decoded = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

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
  std::ranges::sort(sources, {}, &ChunkAudioSource::index);
  std::vector<transcript::LiveChunk> chunks;
  for (const ChunkAudioSource& source : sources) {
    chunks.push_back(
        {source.index, source.start_ms, source.mic_path, {}, records::TranscriptTrack::Mic});
  }
  std::ranges::stable_sort(chunks, {}, &transcript::LiveChunk::start_ms);
  records::SessionTranscript promoted =
      transcript::build_promoted_transcript(lines, chunks, std::string(local_id), "live", now);
  promoted.provisional = true;
  return promoted;
}

// The arbitration of transcript, live transcript, speakers and notes.
std::expected<RecordPlan, ImportError> arbitrate(Staged& s,
                                                 const records::SessionManifest& manifest,
                                                 const LibraryFit* fit) {
  const ImportContext& c = s.context;
  const std::int64_t now = unix_now(*c.clock);
  RecordPlan plan;
  const std::optional<ImportRecord> previous =
      read_imported_marker(*c.inbox, c.device_id, s.local_id);
  std::optional<std::string> written;
  if (previous) {
    for (std::string_view name :
         {"rejected.transcript", "rejected.content.transcript", "rejected.speakers",
          "rejected.content.speakers", "written.transcript", "written.notes", "rejected.notes",
          "rejected.content.notes"}) {
      copy_entry(*previous, s.record, name, name);
    }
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
  if (!staged_transcript) return std::unexpected(staged_transcript.error());
  if (*staged_transcript) {
    auto decoded =
        records::deserialize_session_transcript(syncsafe::as_text((*staged_transcript)->span()));
    if (!decoded) return std::unexpected(ImportError::Unsupported);
    phone_draft = decoded->provisional;
    auto sanitized = sanitize_phone_transcript(*decoded, now);
    if (!sanitized) return std::unexpected(sanitized.error());
    candidate_bytes = *sanitized ? std::move(**sanitized)
                                 : std::string(syncsafe::as_text((*staged_transcript)->span()));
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
    copy_entry(*previous, s.record, "transcript", "transcript");
    copy_entry(*previous, s.record, "content.transcript", "content.transcript");
  }

  // The live transcript.
  auto live_bytes = c.inbox->open_inbox_file(c.device_id, c.session, "live_transcript.jsonl");
  if (!live_bytes) {
    keep_claimed_input(s.claim, "live_transcript", s.record);
  } else if (auto opened = open_staged_bytes(live_bytes->span(), c.keys); !opened) {
    TAMSU_WARN(kLog, "sync: live captions of {} not read: {}", c.session,
               import_failure_name(opened.error()));
    if (auto it = s.claim.inputs.find("live_transcript"); it != s.claim.inputs.end()) {
      s.record["live_transcript"] = it->second;
    }
  } else {
    const std::string digest = common::sha256_tagged_hex(opened->span());
    s.record["live_transcript"] = digest;
    s.record["content.live_transcript"] = digest;
    if (opened->size() <= kMaxLiveTranscriptBytes) plan.live = std::move(*opened);
  }

  // Promotion of the live captions when no transcript came.
  if (!*staged_transcript && plan.live) {
    if (auto promoted =
            promote_live(manifest, s.local_id, syncsafe::as_text(plan.live->span()), now)) {
      drop_inconsistent_words(*promoted);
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
    const bool draft_over_final = phone_draft && local && !local->provisional;
    if (!draft_over_final &&
        should_take_transcript(local ? &*local : nullptr, written, *candidate)) {
      transcript_taken = true;
      s.record["written.transcript"] = transcript_rank_key(*candidate);
      for (std::string_view name : {"rejected.transcript", "rejected.content.transcript",
                                    "rejected.speakers", "rejected.content.speakers"}) {
        s.record.erase(std::string(name));
      }
      plan.transcript = std::move(candidate_bytes);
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
      move_entry(s.record, "speakers", "rejected.speakers");
      move_entry(s.record, "content.speakers", "rejected.content.speakers");
    } else {
      s.record.erase("rejected.speakers");
      s.record.erase("rejected.content.speakers");
      plan.speakers = std::move(**speakers);
    }
  } else {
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
  const bool kept_by_claim = !*notes && keep_claimed_input(s.claim, "notes", s.record);
  if (!kept_by_claim) {
    const std::optional<std::string> local_notes = local_file_digest(s.target / "notes.json");
    const auto last_written = s.record.find("written.notes");
    // Notes that are already the arriving ones came from the phone: an
    // import that wrote them and stopped before its record.
    const bool untouched =
        !local_notes || (last_written != s.record.end() && last_written->second == *local_notes) ||
        (*notes && common::sha256_tagged_hex((**notes).span()) == *local_notes);
    if (!untouched) {
      TAMSU_INFO(kLog, "sync: {} keeps its notes; they were changed here", s.local_id);
      if (*notes) {
        move_entry(s.record, "notes", "rejected.notes");
        move_entry(s.record, "content.notes", "rejected.content.notes");
      }
    } else if (*notes) {
      s.record["written.notes"] = common::sha256_tagged_hex((**notes).span());
      s.record.erase("rejected.notes");
      s.record.erase("rejected.content.notes");
      plan.notes = std::move(**notes);
    } else {
      s.record.erase("written.notes");
      plan.drop_notes = local_notes.has_value();
    }
  }
  return plan;
}

// The seconds of each chunk of the local manifest, by its microphone path.
std::map<std::string, json::JsonValue, std::less<>> local_chunk_seconds(const fs::path& target) {
  std::map<std::string, json::JsonValue, std::less<>> out;
  auto bytes = sealfile::read_session_file(target / "manifest.json");
  if (!bytes) return out;
  auto local = json::parse_json(syncsafe::as_text(*bytes));
  if (!local) return out;
  const json::JsonValue* chunks = local->find("chunks");
  if (!chunks || !chunks->as_list()) return out;
  for (const json::JsonValue& chunk : *chunks->as_list()) {
    const json::JsonValue* mic = chunk.find("mic_wav_relative");
    const json::JsonValue* seconds = chunk.find("duration_seconds");
    if (mic && mic->as_string() && seconds && seconds->as_u64()) {
      out.emplace(*mic->as_string(), *seconds);
    }
  }
  return out;
}

// The phone's manifest with the session's origin, as pretty JSON. A chunk
// the phone gave no length takes the length of its decoded audio
// (`decoded_samples`, by the phone's path, at 16 kHz), or, when the audio
// was not read again, the length the library's copy holds: the library's
// durations are the chunks' own.
std::expected<std::string, ImportError> rewrite_manifest(
    json::JsonValue manifest, const Staged& s, const std::vector<std::string>& safe_paths,
    bool keeps_diarization,
    const std::map<std::string, std::uint64_t, std::less<>>& decoded_samples,
    const LibraryFit* fit) {
  json::JsonValue::Object& object = *manifest.as_object();
  object["recording_kind"] = "phone_room";
  object["origin_device"] = s.context.device_id;
  object["session_id"] = s.local_id;
  object.erase("origin_session");
  if (s.local_id != s.context.session) object["origin_session"] = s.context.session;
  object["single_local_speaker"] = false;
  // The rate and channels of the WAVs written here, not of the phone's
  // recording: a cut finds its sample, and a length its seconds, by them.
  object["sample_rate"] = kImportedRate;
  object["channels"] = 1;
  std::optional<std::string> diarization;
  if (keeps_diarization) {
    if (auto bytes = sealfile::read_session_file(s.target / "manifest.json")) {
      if (auto local = json::parse_json(syncsafe::as_text(*bytes))) {
        if (const json::JsonValue* id = local->find("diarization_id"); id && id->as_string()) {
          diarization = *id->as_string();
        }
      }
    }
  }
  if (diarization) {
    object["diarization_id"] = *diarization;
  } else {
    object.erase("diarization_id");
  }
  if (auto it = object.find("chunks"); it != object.end() && it->second.as_list()) {
    std::optional<std::map<std::string, json::JsonValue, std::less<>>> local_seconds;
    for (json::JsonValue& chunk : *it->second.as_list()) {
      json::JsonValue::Object* fields = chunk.as_object();
      if (!fields) continue;
      auto mic = fields->find("mic_wav_relative");
      if (mic == fields->end() || !mic->second.as_string()) continue;
      if (std::ranges::find(safe_paths, *mic->second.as_string()) == safe_paths.end()) continue;
      const std::string phone_path = *mic->second.as_string();
      mic->second = chunk_mic_wav_path(phone_path);
      auto seconds = fields->find("duration_seconds");
      if (seconds != fields->end() && !seconds->second.is_null()) continue;
      if (auto decoded = decoded_samples.find(phone_path); decoded != decoded_samples.end()) {
        (*fields)["duration_seconds"] =
            recording::rounded_duration_seconds(decoded->second, kImportedRate);
        continue;
      }
      if (!local_seconds) local_seconds = local_chunk_seconds(s.target);
      if (auto kept = local_seconds->find(*mic->second.as_string()); kept != local_seconds->end()) {
        (*fields)["duration_seconds"] = kept->second;
      }
    }
  }
  if (fit) fit_manifest_chunks(object, *fit);
  std::string pretty = json::write_json_pretty(manifest);
  records::wipe_record(manifest);
  return pretty;
}

// Every file of an import, with the bytes it is to hold.
struct WritePlan {
  std::vector<std::pair<std::string, std::string>> files;  // name, plain bytes (manifest last)
  bool drop_dedup = false;
  bool drop_notes = false;
  // The phone's manifest and records in plain text: zeroed once written.
  ~WritePlan() {
    for (auto& [name, bytes] : files) records::wipe_record(bytes);
  }
};

// The chunk WAVs, written one at a time as they are decoded so that only
// one chunk's samples are held: into the staging folder of a first import,
// or as synced siblings sealed for their targets in a re-import. Nothing is
// renamed into place here; whatever is left uncommitted is removed, so a
// later refusal leaves the session as it was.
class AudioStage {
 public:
  AudioStage(fs::path target, fs::path work, bool first)
      : target_(std::move(target)), work_(std::move(work)), first_(first) {}
  AudioStage(const AudioStage&) = delete;
  AudioStage& operator=(const AudioStage&) = delete;
  ~AudioStage() { discard(); }

  std::expected<void, ImportError> write(const std::string& mic_path,
                                         std::span<const std::int16_t> samples) {
    if (first_) {
      if (auto made = ready_work(); !made) return made;
      const fs::path path = work_ / chunk_mic_wav_path(mic_path);
      if (!syncsafe::create_dir_all_retrying(path.parent_path()) ||
          !sealfile::write_session_file_atomic({path, samples, kImportedRate})) {
        return std::unexpected(ImportError::Io);
      }
      return {};
    }
    // Into the session's folder only while it is a session: one deleted
    // since the import began is never made again, nor given a key.
    auto live = recording::lock_live_session(target_);
    if (!live) return std::unexpected(ImportError::Io);
    const fs::path path = target_ / chunk_mic_wav_path(mic_path);
    if (!syncsafe::create_dir_all_retrying(path.parent_path())) {
      return std::unexpected(ImportError::Io);
    }
    auto sibling = sealfile::stage_session_file_atomic({path, samples, kImportedRate});
    if (!sibling) return std::unexpected(ImportError::Io);
    siblings_.emplace_back(std::move(*sibling), path);
    return {};
  }

  // The staging folder, emptied of what an earlier run left, once.
  std::expected<void, ImportError> ready_work() {
    if (!first_ || work_made_) return {};
    if (!remove_file_or_dir(work_) || !syncsafe::create_dir_all_retrying(work_)) {
      return std::unexpected(ImportError::Io);
    }
    work_made_ = true;
    return {};
  }

  // The re-import's siblings, now the writer's to rename or remove.
  std::vector<std::pair<fs::path, fs::path>> take_siblings() {
    return std::exchange(siblings_, {});
  }
  // The staging folder was renamed into place.
  void work_moved() { work_made_ = false; }

  void discard() {
    for (const auto& [sibling, file] : siblings_) ::unlink(sibling.c_str());
    siblings_.clear();
    if (work_made_) (void)remove_file_or_dir(work_);
    work_made_ = false;
  }

  bool first() const { return first_; }
  const fs::path& work() const { return work_; }

 private:
  fs::path target_;
  fs::path work_;
  bool first_;
  bool work_made_ = false;
  std::vector<std::pair<fs::path, fs::path>> siblings_;
};

std::string bytes_text(const sealfile::SecretBytes& bytes) {
  return std::string(syncsafe::as_text(bytes.span()));
}

// After the files: speakers for a transcript without them, and meta.json
// following the profile's merged ids.
std::expected<void, ImportError> settle_records(const fs::path& work,
                                                const fs::path& sessions_dir) {
  if (!is_regular_followed(work / "speakers.json") && sessions::session_has_transcript(work)) {
    // The session's first run id, then the speakers file that carries it,
    // so the names given to the phone's speakers have a run to belong to.
    if (!recording::ensure_session_speakers(work)) return std::unexpected(ImportError::Io);
    records::SpeakersFile speakers;
    speakers.schema_version = 1;
    speakers.diarization_id = recording::read_session_run_id(work);
    if (!recording::serialize_speakers_file(work, speakers)) {
      return std::unexpected(ImportError::Io);
    }
  }
  const library::ProfileRedirects redirects =
      library::load_profile_redirects(sessions_dir.parent_path());
  if (!recording::edit_session_meta(work, [&](records::SessionMeta& meta) {
        apply_profile_redirects_to_meta(meta, redirects);
      })) {
    return std::unexpected(ImportError::Io);
  }
  if (!recording::reload_session_meta(work)) return std::unexpected(ImportError::Io);
  return {};
}

// A first import: everything into the staging folder, renamed into place.
// The chunk WAVs are already in the staging folder.
std::expected<void, ImportError> write_first_import(const WritePlan& plan, AudioStage& audio,
                                                    const fs::path& target,
                                                    const fs::path& sessions_dir) {
  if (auto made = audio.ready_work(); !made) return made;
  const fs::path& work = audio.work();
  for (const auto& [name, bytes] : plan.files) {
    if (!sealfile::write_session_bytes(work / name,
                                       std::vector<std::uint8_t>(bytes.begin(), bytes.end()))) {
      return std::unexpected(ImportError::Io);
    }
  }
  if (auto settled = settle_records(work, sessions_dir); !settled) return settled;
  if (!syncsafe::rename_retrying(work, target)) return std::unexpected(ImportError::Io);
  audio.work_moved();
  if (!syncsafe::sync_folder_retrying(sessions_dir)) return std::unexpected(ImportError::Io);
  sealfile::sealing_state().forget_session_key(work);
  sealfile::sealing_state().forget_session_key(target);
  return {};
}

// A re-import: every file first as a synced sibling sealed for its target,
// then the renames, the manifest last, under the folder's manifest lock.
// The chunk WAVs come staged already, as the first siblings.
std::expected<void, ImportError> write_reimport(const WritePlan& plan, AudioStage& audio,
                                                const fs::path& target,
                                                const fs::path& sessions_dir) {
  std::vector<std::pair<fs::path, fs::path>> staged = audio.take_siblings();  // sibling, target
  auto discard = [&] {
    for (const auto& [sibling, file] : staged) ::unlink(sibling.c_str());
    return std::unexpected(ImportError::Io);
  };
  for (const auto& [name, bytes] : plan.files) {
    const fs::path path = target / name;
    const syncsafe::ByteView plain = syncsafe::as_bytes(bytes);
    auto sealed = sealfile::seal_bytes_for_path(path, plain);
    if (!sealed) return discard();
    const fs::path sibling = syncsafe::temp_sibling_path(path);
    if (!syncsafe::write_atomic_synced(sibling, *sealed ? syncsafe::ByteView(**sealed) : plain)) {
      ::unlink(sibling.c_str());
      return discard();
    }
    staged.emplace_back(sibling, path);
  }
  {
    auto manifest_lock = recording::lock_manifest(target);
    for (std::size_t i = 0; i + 1 < staged.size(); ++i) {
      if (!sealfile::commit_staged_file(staged[i].first, staged[i].second)) {
        for (std::size_t j = i; j < staged.size(); ++j) ::unlink(staged[j].first.c_str());
        return std::unexpected(ImportError::Io);
      }
    }
    // What was renamed reaches the disk before the manifest that names it.
    std::set<fs::path> folders;
    for (std::size_t i = 0; i + 1 < staged.size(); ++i)
      folders.insert(staged[i].second.parent_path());
    for (const fs::path& changed : folders) {
      if (!syncsafe::sync_folder_retrying(changed)) {
        ::unlink(staged.back().first.c_str());
        return std::unexpected(ImportError::Io);
      }
    }
    if (plan.drop_dedup && is_regular_followed(target / "transcript.dedup.json") &&
        !syncsafe::remove_file_retrying(target / "transcript.dedup.json")) {
      ::unlink(staged.back().first.c_str());
      return std::unexpected(ImportError::Io);
    }
    if (plan.drop_notes && is_regular_followed(target / "notes.json") &&
        !syncsafe::remove_file_retrying(target / "notes.json")) {
      ::unlink(staged.back().first.c_str());
      return std::unexpected(ImportError::Io);
    }
    if (!sealfile::commit_staged_file(staged.back().first, staged.back().second) ||
        !syncsafe::sync_folder_retrying(target)) {
      ::unlink(staged.back().first.c_str());
      return std::unexpected(ImportError::Io);
    }
  }
  return settle_records(target, sessions_dir);
}

std::expected<void, ImportError> record_import(const ImportContext& c, std::string_view local_id,
                                               const ImportRecord& record) {
  std::lock_guard lock(inbox_lock());
  if (!write_imported_marker(*c.inbox, c.device_id, local_id, record) ||
      !remove_refusal_file(*c.inbox, c.device_id, c.session) ||
      !drop_staged_session(*c.inbox, c.device_id, c.session)) {
    return std::unexpected(ImportError::Io);
  }
  return {};
}

}  // namespace

std::expected<std::string, ImportError> import_phone_session(const ImportContext& c) {
  const sessions::ImportRunning running;
  // 1-3: the id and the manifest.
  if (!records::is_phone_session_id(c.session)) return std::unexpected(ImportError::Unsupported);
  const StagedContext staged{c.inbox, c.device_id, c.session, c.keys, {}};
  auto staged_manifest = c.inbox->open_inbox_file(c.device_id, c.session, "manifest.json");
  if (!staged_manifest) return std::unexpected(ImportError::Missing);
  auto content = open_staged_bytes(staged_manifest->span(), c.keys);
  if (!content) return std::unexpected(content.error());
  const std::string_view content_text = syncsafe::as_text(content->span());
  auto plain = json::parse_json(content_text);
  if (!plain || !plain->as_object()) return std::unexpected(ImportError::Unsupported);
  const json::JsonValue* schema = plain->find("schema_version");
  const std::optional<std::uint64_t> version = schema ? schema->as_u64() : std::nullopt;
  if (!version || *version < 2 || *version > records::kManifestSchemaVersion) {
    return std::unexpected(ImportError::Unsupported);
  }
  auto manifest = records::decode_session_manifest(content_text);
  if (!manifest) return std::unexpected(ImportError::Unsupported);
  const std::vector<std::string> safe_paths = safe_chunk_mic_paths(*plain);
  if (safe_paths.empty() || chunk_targets_collide(safe_paths)) {
    return std::unexpected(ImportError::Unsupported);
  }

  // 4-5: the claim, the local id and whether its folder is this phone's.
  records::Claim claim =
      records::deserialize_claim(c.inbox->dir(), c.device_id, c.session).value_or(records::Claim{});
  const OriginIndex index = index_sessions_by_origin(c.sessions_dir);
  std::string local_id = local_id_for(index, c.device_id, c.session);
  const FolderOrigin candidate = folder_origin_device(c.sessions_dir / local_id);
  const bool ours = candidate.kind == FolderOrigin::Kind::Absent || candidate.names(c.device_id);
  // This phone's session, imported before: what the desktop cut of it
  // since stays cut, so only the chunks the library still names are read.
  std::optional<LibraryFit> fit;
  if (ours && candidate.kind != FolderOrigin::Kind::Absent) {
    fit = read_library_fit(c.sessions_dir / local_id, safe_paths);
  }
  const std::vector<std::string>& audio_paths = fit ? fit->paths : safe_paths;

  // 6: the audio, or the claim's word that the folder holds it. Into this
  // phone's own folder, or a new id, each chunk is written as it is
  // decoded, so one chunk's samples are held at a time; where a folder of
  // another origin may hold the same recording, every chunk is held until
  // the match.
  std::string audio_digest;
  const bool held =
      claim.held_audio && ours && candidate.kind != FolderOrigin::Kind::Absent &&
      std::ranges::all_of(audio_paths, [&](const std::string& path) {
        return is_regular_followed(c.sessions_dir / local_id / chunk_mic_wav_path(path));
      });
  sealfile::PinToken work_pin;
  sealfile::PinToken target_pin;
  std::optional<AudioStage> audio;
  auto open_stage = [&](const std::string& id) {
    const fs::path folder = c.sessions_dir / id;
    const bool first = !fs::exists(folder);
    const fs::path work = first ? c.sessions_dir / fmt::format(".{}.importing", id) : folder;
    work_pin = sealfile::sealing_state().pin_session_key(work);
    target_pin = sealfile::sealing_state().pin_session_key(folder);
    audio.emplace(folder, work, first);
  };
  std::vector<DecodedChunk> chunks;
  std::map<std::string, std::uint64_t, std::less<>> decoded_samples;
  std::set<std::string, std::less<>> paired_elsewhere = c.paired;
  paired_elsewhere.erase(c.device_id);
  // Another origin's folder that no audio can be matched against: the
  // session goes to a new id, known before the audio is read.
  bool renumbered = false;
  if (!ours && !held &&
      same_recording_candidates(c.sessions_dir, index, c.session, paired_elsewhere).empty()) {
    if (auto fresh = new_import_session_id(c.sessions_dir)) {
      local_id = *fresh;
      renumbered = true;
    }
  }
  if (held) {
    audio_digest = *claim.held_audio;
    if (fit) keep_every_library_chunk(*fit);
  } else {
    if (ours || renumbered) open_stage(local_id);
    std::vector<std::string> digests;
    auto read = for_each_staged_phone_audio(
        staged, audio_paths, digests,
        [&](const std::string& path,
            recording::ConditionedAudio& decoded) -> std::expected<void, ImportError> {
          decoded_samples[path] = decoded.samples.size();
          if (c.chunk_decoded) c.chunk_decoded(path);
          // A chunk cut here keeps the library's shorter audio.
          if (fit &&
              keeps_library_chunk(*fit, c.sessions_dir / local_id, path, decoded.samples.size())) {
            return {};
          }
          if (audio) {
            auto written = audio->write(path, decoded.samples);
            // The session deleted here meanwhile: its tombstone says so.
            if (!written && is_session_tombstoned(*c.inbox, c.session, c.device_id)) {
              return std::unexpected(ImportError::Entombed);
            }
            return written;
          }
          chunks.push_back({path, std::move(decoded.samples)});
          return {};
        });
    if (!read) return std::unexpected(read.error());
    audio_digest = audio_inputs_digest(digests);
  }
  if (c.after_decode) c.after_decode();

  // 7: another origin's folder: the same recording elsewhere, or a new id.
  std::optional<std::string> rehomed_from;
  if (!ours && !renumbered) {
    if (auto same =
            find_same_recording(c.sessions_dir, index, c.session, chunks, paired_elsewhere)) {
      local_id = *same;
      const FolderOrigin found = folder_origin_device(c.sessions_dir / local_id);
      if (found.device != c.device_id) rehomed_from = found.device;
    } else if (auto fresh = new_import_session_id(c.sessions_dir)) {
      local_id = *fresh;
    } else {
      return std::unexpected(ImportError::Io);
    }
  }
  if (!audio) open_stage(local_id);
  for (const DecodedChunk& chunk : chunks) {
    if (auto written = audio->write(chunk.mic_path, chunk.samples); !written) {
      return std::unexpected(written.error());
    }
  }
  chunks = {};
  const fs::path target = c.sessions_dir / local_id;

  // 9-11: under the lifecycle lock, the records.
  Staged s{c, local_id, target, std::move(claim), {}};
  s.record["manifest"] = common::sha256_tagged_hex(staged_manifest->span());
  s.record["content.manifest"] = common::sha256_tagged_hex(content->span());
  s.record["audio"] = audio_digest;
  auto lifecycle = recording::lock_session_lifecycle();
  // Cut here while the audio was read: the next pass fits the import to it.
  if (fit) {
    const std::optional<LibraryFit> now = read_library_fit(target, safe_paths);
    if (!now || now->typed.chunks != fit->typed.chunks) return std::unexpected(ImportError::Io);
  }
  auto plan = arbitrate(s, *manifest, fit ? &*fit : nullptr);
  if (!plan) return std::unexpected(plan.error());

  // 12: the manifest.
  auto manifest_bytes =
      rewrite_manifest(std::move(*plain), s, safe_paths, !plan->transcript && !plan->speakers,
                       decoded_samples, fit ? &*fit : nullptr);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());

  // 13: a tombstone that came meanwhile.
  if (is_session_tombstoned(*c.inbox, c.session, c.device_id)) {
    return std::unexpected(ImportError::Entombed);
  }

  // 14-16: the write.
  WritePlan write{{}, plan->transcript.has_value(), plan->drop_notes};
  if (plan->transcript) write.files.emplace_back("transcript.json", std::move(*plan->transcript));
  if (plan->transcript_md)
    write.files.emplace_back("transcript.md", std::move(*plan->transcript_md));
  if (plan->live) write.files.emplace_back("live_transcript.jsonl", bytes_text(*plan->live));
  if (plan->speakers) write.files.emplace_back("speakers.json", bytes_text(*plan->speakers));
  if (plan->notes) write.files.emplace_back("notes.json", bytes_text(*plan->notes));
  write.files.emplace_back("manifest.json", std::move(*manifest_bytes));

  // The folder came or went while the audio was written.
  if (audio->first() == fs::exists(target)) return std::unexpected(ImportError::Io);
  if (audio->first()) {
    if (auto written = write_first_import(write, *audio, target, c.sessions_dir); !written) {
      return std::unexpected(written.error());
    }
  } else if (auto written = write_reimport(write, *audio, target, c.sessions_dir); !written) {
    return std::unexpected(written.error());
  }
  if (rehomed_from) {
    TAMSU_INFO(kLog, "sync: {} answers to {} now; {} listed it before", local_id, c.device_id,
               *rehomed_from);
  }

  // 17: the inbox's bookkeeping.
  if (auto recorded = record_import(c, local_id, s.record); !recorded) {
    return std::unexpected(recorded.error());
  }
  return local_id;
}

}  // namespace tamsu::phone_sync
