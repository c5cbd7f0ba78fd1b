#include "tamsu/phone_sync/import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "import_steps.hpp"
#include "library_fit.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/staging_name.hpp"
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
namespace import_steps {

std::int64_t unix_now(const common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
      .count();
}

bool is_regular_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace import_steps

namespace {

namespace fs = std::filesystem;
using import_steps::AudioStage;
using import_steps::is_regular_followed;
using import_steps::kImportedRate;
using import_steps::kLog;
using import_steps::Staged;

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

// The chunk entries of the local manifest, by their microphone path.
std::map<std::string, json::JsonValue, std::less<>> local_chunks(const fs::path& target) {
  std::map<std::string, json::JsonValue, std::less<>> out;
  auto bytes = sealfile::read_session_file(target / "manifest.json");
  if (!bytes) return out;
  auto local = json::parse_json(syncsafe::as_text(*bytes));
  if (!local) return out;
  const json::JsonValue* chunks = local->find("chunks");
  if (!chunks || !chunks->as_list()) return out;
  for (const json::JsonValue& chunk : *chunks->as_list()) {
    const json::JsonValue* mic = chunk.find("mic_wav_relative");
    if (mic && mic->as_string() && chunk.as_object()) out.emplace(*mic->as_string(), chunk);
  }
  return out;
}

// The members of a chunk entry that count samples of its tracks.
constexpr std::string_view kSampleCounts[] = {"mic_samples", "system_samples", "audio_samples"};

// The phone's manifest with the session's origin, as pretty JSON. A chunk
// the phone gave no length (or 0) takes the length of its decoded audio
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
    std::optional<std::map<std::string, json::JsonValue, std::less<>>> local;
    const auto local_entry = [&](const std::string& path) -> const json::JsonValue* {
      if (!local) local = local_chunks(s.target);
      auto found = local->find(path);
      return found == local->end() ? nullptr : &found->second;
    };
    for (json::JsonValue& chunk : *it->second.as_list()) {
      json::JsonValue::Object* fields = chunk.as_object();
      if (!fields) continue;
      auto mic = fields->find("mic_wav_relative");
      if (mic == fields->end() || !mic->second.as_string()) continue;
      if (std::ranges::find(safe_paths, *mic->second.as_string()) == safe_paths.end()) continue;
      const std::string phone_path = *mic->second.as_string();
      mic->second = chunk_mic_wav_path(phone_path);
      const std::string local_path = *mic->second.as_string();
      // A count the phone gave is of its own recording, at its own rate; the
      // timeline, a cut and the library read it at the rate of the WAV
      // written here. A chunk decoded now counts what its mic.wav holds
      // (there is no system track); one whose audio was not read again
      // keeps the library's count.
      const auto decoded = decoded_samples.find(phone_path);
      for (std::string_view count : kSampleCounts) {
        auto given = fields->find(count);
        if (given == fields->end() || given->second.is_null()) continue;
        json::JsonValue value;
        if (decoded != decoded_samples.end()) {
          if (count != "system_samples") value = json::JsonValue(decoded->second);
        } else if (const json::JsonValue* entry = local_entry(local_path)) {
          if (const json::JsonValue* held = entry->find(count); held && held->as_u64())
            value = *held;
        }
        given->second = std::move(value);
      }
      // A length of 0 is none, as completion reads it: the chunk's audio
      // says how long it is, or the library lists the session as empty.
      auto seconds = fields->find("duration_seconds");
      if (seconds != fields->end() && !seconds->second.is_null() &&
          seconds->second.as_u64() != std::optional<std::uint64_t>(0))
        continue;
      if (decoded != decoded_samples.end()) {
        (*fields)["duration_seconds"] =
            recording::rounded_duration_seconds(decoded->second, kImportedRate);
        continue;
      }
      if (const json::JsonValue* entry = local_entry(local_path)) {
        if (const json::JsonValue* kept = entry->find("duration_seconds"); kept && kept->as_u64())
          (*fields)["duration_seconds"] = *kept;
      }
    }
  }
  if (fit) fit_manifest_chunks(object, *fit);
  std::string pretty = json::write_json_pretty(manifest);
  records::wipe_record(manifest);
  return pretty;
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

std::expected<std::string, ImportError> import_staged_session(const ImportContext& c) {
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
  if (c.after_ownership) c.after_ownership();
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
  // Whether the import is a first one follows from what the folder was
  // judged to be, not from a look at it now: a folder made meanwhile under
  // a free name (a desktop recording started in that second) is another
  // origin's, never written into as this phone's; one of this phone's
  // removed meanwhile is never made again.
  auto open_stage = [&](const std::string& id, bool first) {
    const fs::path folder = c.sessions_dir / id;
    const fs::path work = first ? c.sessions_dir / common::import_staging_name(id) : folder;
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
    if (ours || renumbered) {
      open_stage(local_id, renumbered || candidate.kind == FolderOrigin::Kind::Absent);
    }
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
          if (audio) return audio->write(path, decoded.samples);
          chunks.push_back({path, std::move(decoded.samples)});
          return {};
        });
    if (!read) return std::unexpected(read.error());
    audio_digest = audio_inputs_digest(digests);
  }
  if (c.after_decode) c.after_decode();

  // 7: another origin's folder: the same recording elsewhere, or a new id.
  std::optional<std::string> rehomed_from;
  // Held audio is in this phone's folder; a new id names no folder yet.
  bool first_import = false;
  if (!ours && !renumbered) {
    if (auto same =
            find_same_recording(c.sessions_dir, index, c.session, chunks, paired_elsewhere)) {
      local_id = *same;
      const FolderOrigin found = folder_origin_device(c.sessions_dir / local_id);
      if (found.device != c.device_id) rehomed_from = found.device;
    } else if (auto fresh = new_import_session_id(c.sessions_dir)) {
      local_id = *fresh;
      first_import = true;
    } else {
      return std::unexpected(ImportError::Io);
    }
  }
  if (!audio) open_stage(local_id, first_import);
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
  // Cut here while the audio was read: nothing failed, and the next pass
  // fits the import to the cut. A folder no longer there was removed, not
  // edited: a local failure, as when it goes before the audio is written.
  if (fit) {
    const std::optional<LibraryFit> now = read_library_fit(target, safe_paths);
    if (!now && !recording::session_folder_is_live(target)) {
      return std::unexpected(ImportError::Io);
    }
    if (!now || now->typed.chunks != fit->typed.chunks) {
      return std::unexpected(ImportError::Editing);
    }
  }
  auto plan = import_steps::arbitrate(s, *manifest, fit ? &*fit : nullptr);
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
  import_steps::WritePlan write{{}, plan->transcript.has_value(), plan->drop_notes};
  if (plan->transcript) write.files.emplace_back("transcript.json", std::move(*plan->transcript));
  if (plan->transcript_md)
    write.files.emplace_back("transcript.md", std::move(*plan->transcript_md));
  if (plan->live)
    write.files.emplace_back("live_transcript.jsonl", import_steps::bytes_text(*plan->live));
  if (plan->speakers)
    write.files.emplace_back("speakers.json", import_steps::bytes_text(*plan->speakers));
  if (plan->notes) write.files.emplace_back("notes.json", import_steps::bytes_text(*plan->notes));
  write.files.emplace_back("manifest.json", std::move(*manifest_bytes));

  // The folder came or went while the audio was written. A name that
  // cannot be looked up (a link that loops) is no place to land either.
  std::error_code looked_up;
  const bool there = fs::exists(target, looked_up);
  if (looked_up || audio->first() == there) return std::unexpected(ImportError::Io);
  if (audio->first()) {
    if (auto written = import_steps::write_first_import(write, *audio, target, c.sessions_dir);
        !written) {
      return std::unexpected(written.error());
    }
  } else if (auto written = import_steps::write_reimport(write, *audio, target, c.sessions_dir);
             !written) {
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

// What a deletion during the import looks like from inside it: the staged
// files dropped (Missing), the library's folder gone from under a write or
// from where the import found it (Io), or the library's copy no longer the
// one the audio was fitted to (Editing).
bool deletion_may_explain(ImportError error) {
  return error == ImportError::Missing || error == ImportError::Io || error == ImportError::Editing;
}

}  // namespace

std::expected<std::string, ImportError> import_phone_session(const ImportContext& c) {
  auto imported = import_staged_session(c);
  if (imported || !deletion_may_explain(imported.error())) return imported;
  // The user's deletion here and the phone's tombstone both store the
  // tombstone and remove the folder under the lifecycle lock: once it is
  // had, a deletion that cut the import short is seen whole, and it is what
  // the import ends as. Without a tombstone the failure stands.
  const auto settled = recording::lock_session_lifecycle();
  if (is_session_tombstoned(*c.inbox, c.session, c.device_id)) {
    return std::unexpected(ImportError::Entombed);
  }
  return imported;
}

}  // namespace tamsu::phone_sync
