#include "tamsu/sessions/speakers.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/notes.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/session_write.hpp"
#include "tamsu/transcript/markdown.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSpeakersTarget = "tamsu::sessions::speakers";
constexpr std::size_t kSampleChars = 120;

SessionError speaker_error(SessionError::Kind kind, std::string text) {
  return SessionError::of(kind, std::move(text));
}

SessionError from_recorder(const recording::RecordingError& error) {
  return speaker_error(SessionError::Kind::Recording, error.to_string());
}

Result<void> require_folder(const fs::path& folder, std::string_view session_id) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec)))
    return std::unexpected(
        speaker_error(SessionError::Kind::SessionNotFound, std::string(session_id)));
  return {};
}

std::int64_t now_or_zero(std::int64_t now) { return std::max<std::int64_t>(now, 0); }

// The cluster's meta.json cell and its manifest entry as one step: another
// edit of the cluster (a naming from another window, a removal) comes
// wholly before or after, never between the two files, which would leave
// one edit's name with another's address or bring a removed speaker back
// in one file.
Result<void> relabel(const fs::path& folder, std::uint32_t cluster_id,
                     const recording::SpeakerRelabel& make, std::int64_t now,
                     bool clear_diarize_count) {
  auto relabelled = recording::relabel_speaker(folder, cluster_id, make, now_or_zero(now),
                                               [&](records::SessionManifest& m) {
                                                 if (clear_diarize_count) m.diarize_count.reset();
                                               });
  if (!relabelled) return std::unexpected(from_recorder(relabelled.error()));
  return {};
}

Result<void> ensure_run_id(const fs::path& folder) {
  if (auto ensured = recording::ensure_session_speakers(folder); !ensured)
    return std::unexpected(from_recorder(ensured.error()));
  return {};
}

}  // namespace

Result<std::vector<SessionSpeakerRow>> list_session_speakers(sealfile::SealingState& sealing,
                                                             const fs::path& folder,
                                                             std::string_view session_id) {
  if (auto there = require_folder(folder, session_id); !there)
    return std::unexpected(there.error());
  if (auto keyed = require_session_key(sealing, folder); !keyed)
    return std::unexpected(keyed.error());
  std::vector<SessionSpeakerRow> rows;
  const auto path = session_transcript_path(folder);
  if (!path) return rows;
  auto bytes = sealfile::read_session_file(*path);
  if (!bytes)
    return std::unexpected(speaker_error(SessionError::Kind::Io, bytes.error().display()));
  auto transcript = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
  if (!transcript)
    return std::unexpected(
        speaker_error(SessionError::Kind::Config,
                      fmt::format("parse transcript: {}", transcript.error().to_string())));

  std::vector<std::uint32_t> order;
  std::map<std::uint32_t, std::uint64_t> speech;
  std::map<std::uint32_t, std::string> samples;
  for (const auto& chunk : transcript->chunks) {
    for (const auto& track : chunk.tracks) {
      for (const auto& segment : track.segments) {
        if (!segment.speaker_id) continue;
        const std::uint32_t id = *segment.speaker_id;
        if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
        if (segment.end_ms > segment.start_ms) speech[id] += segment.end_ms - segment.start_ms;
        const std::string_view text = common::trim_white_space(segment.text);
        if (!samples.contains(id) && !text.empty())
          samples[id] = std::string(common::utf8_prefix(text, kSampleChars));
      }
    }
  }
  const std::optional<records::SessionManifest> manifest = read_manifest_in_dir(folder);
  std::map<std::uint32_t, records::SpeakerLabel> labels;
  if (manifest) {
    for (const records::SpeakerLabel& label : manifest->speaker_map)
      labels[label.cluster_id] = label;
  }
  auto row_for = [&](std::uint32_t id, std::string default_name) {
    SessionSpeakerRow row;
    row.cluster_id = id;
    if (auto label = labels.find(id); label != labels.end()) {
      row.display_name = label->second.display_name;
      row.email = label->second.email;
      row.voiceprint_id = label->second.voiceprint_id;
      row.match_confidence = label->second.match_confidence;
      row.is_user_labeled = true;
    } else {
      row.display_name = std::move(default_name);
    }
    if (auto sample = samples.find(id); sample != samples.end()) row.sample_text = sample->second;
    if (auto total = speech.find(id); total != speech.end()) row.speech_ms = total->second;
    if (manifest) {
      for (const records::ClusterSide& side : manifest->cluster_sides) {
        if (side.cluster_id != id) continue;
        row.side = side.side == records::CallSide::Room ? "room" : "remote";
        break;
      }
      const auto& mixed = manifest->mixed_clusters;
      row.mixed_voices = std::find(mixed.begin(), mixed.end(), id) != mixed.end();
    }
    return row;
  };
  // An unnamed cluster goes by the label its lines carry in the readable
  // transcript, so that the name the user reads there is the one they
  // rename here: its letter, or "Me" for the lone microphone speaker.
  std::map<std::uint32_t, std::string> names;
  for (const auto& [id, label] : labels) names.emplace(id, label.display_name);
  const auto letters = transcript::speaker_letter_labels(*transcript, names);
  for (const std::uint32_t id : order) {
    const auto letter = letters.find(id);
    rows.push_back(row_for(id, letter != letters.end() ? letter->second : "Me"));
  }
  for (const auto& [id, label] : labels) {
    if (std::find(order.begin(), order.end(), id) == order.end()) rows.push_back(row_for(id, {}));
  }
  return rows;
}

std::string speaker_rows_json(const std::vector<SessionSpeakerRow>& rows) {
  json::Writer w(json::WriterOptions{.layout = json::Layout::Compact});
  auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) {
      w.write_string(*value);
    } else {
      w.write_null();
    }
  };
  w.begin_list();
  for (const SessionSpeakerRow& row : rows) {
    w.begin_object();
    w.member("cluster_id", row.cluster_id);
    w.member("display_name", row.display_name);
    optional_text("email", row.email);
    optional_text("voiceprint_id", row.voiceprint_id);
    w.key("match_confidence");
    if (row.match_confidence) {
      w.write_f32(*row.match_confidence);
    } else {
      w.write_null();
    }
    w.member("is_user_labeled", row.is_user_labeled);
    optional_text("sample_text", row.sample_text);
    w.member("speech_ms", row.speech_ms);
    w.member("side", row.side);
    w.member("mixed_voices", row.mixed_voices);
    w.end_object();
  }
  w.end_list();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("[]");
}

Result<void> set_session_speaker_label(const fs::path& folder, std::string_view session_id,
                                       const SpeakerName& name, std::int64_t now) {
  if (auto there = require_folder(folder, session_id); !there)
    return std::unexpected(there.error());
  if (auto handle = recording::load_session_manifest(folder); !handle)
    return std::unexpected(from_recorder(handle.error()));
  const std::string display(common::trim_white_space(name.display_name));
  std::optional<std::string> email;
  if (name.email && !common::trim_white_space(*name.email).empty())
    email = std::string(common::trim_white_space(*name.email));
  // A session that was never diarized gets its run id now, so the name
  // lands in meta.json as well as in the manifest.
  if (auto ensured = ensure_run_id(folder); !ensured) return ensured;
  return relabel(
      folder, name.cluster_id,
      [&](const records::SpeakerLabel* held) -> std::optional<records::SpeakerLabel> {
        if (display.empty()) return std::nullopt;
        records::SpeakerLabel label;
        label.cluster_id = name.cluster_id;
        label.display_name = display;
        label.email = email;
        // The name saved as the label has it is no new person: the contact
        // and the voiceprint the speaker is linked to stay (the dialog saves
        // the name it shows). Another name is another person, unlinked.
        if (held && held->display_name == display) {
          label.contact_id = held->contact_id;
          label.voiceprint_id = held->voiceprint_id;
          label.match_confidence = held->match_confidence;
        }
        return label;
      },
      now, false);
}

Result<std::uint32_t> add_session_speaker(const fs::path& folder, std::string_view session_id,
                                          std::string_view display_name,
                                          std::optional<std::string> email,
                                          std::optional<std::string> voiceprint_id,
                                          std::int64_t now) {
  const std::string name(common::trim_white_space(display_name));
  if (name.empty())
    return std::unexpected(speaker_error(SessionError::Kind::Config, "display_name is required"));
  if (auto there = require_folder(folder, session_id); !there)
    return std::unexpected(there.error());
  // Two additions at once must not pick the same id: the choice and the
  // writes that take it up are one step.
  std::lock_guard mutation(recording::session_mutation_lock());
  auto handle = recording::load_session_manifest(folder);
  if (!handle) return std::unexpected(from_recorder(handle.error()));
  std::uint64_t highest = kFirstManualSpeaker - 1;
  for (const records::SpeakerLabel& label : handle->manifest.speaker_map)
    highest = std::max<std::uint64_t>(highest, label.cluster_id);
  for (std::string_view file : {kDedupTranscriptFile, kTranscriptFile}) {
    auto transcript = read_session_transcript(folder / file);
    if (!transcript) continue;
    for (const auto& chunk : transcript->chunks)
      for (const auto& track : chunk.tracks)
        for (const auto& segment : track.segments)
          if (segment.speaker_id) highest = std::max<std::uint64_t>(highest, *segment.speaker_id);
  }
  if (highest >= UINT32_MAX)
    return std::unexpected(speaker_error(SessionError::Kind::Config, "no speaker id is left"));
  const auto id = static_cast<std::uint32_t>(highest + 1);
  if (auto ensured = ensure_run_id(folder); !ensured) return std::unexpected(ensured.error());
  records::SpeakerLabel label;
  label.cluster_id = id;
  label.display_name = name;
  label.email = std::move(email);
  label.voiceprint_id = std::move(voiceprint_id);
  if (auto relabelled = relabel(
          folder, id, [&](const records::SpeakerLabel*) { return label; }, now, false);
      !relabelled)
    return std::unexpected(relabelled.error());
  // Ids only: the name and the address are the user's.
  TAMSU_INFO(kSpeakersTarget, "add_session_speaker: session={} cluster={}", session_id, id);
  return id;
}

Result<void> remove_speaker_cluster(const fs::path& folder, std::string_view session_id,
                                    std::uint32_t cluster_id, std::int64_t now) {
  if (auto there = require_folder(folder, session_id); !there)
    return std::unexpected(there.error());
  // The name and the segments go as one step for the session's other
  // writers: an enrolment that links the speaker meanwhile finds either both
  // still there or both gone, never a speaker whose name alone was taken.
  std::lock_guard mutation(recording::session_mutation_lock());
  if (auto handle = recording::load_session_manifest(folder); !handle)
    return std::unexpected(from_recorder(handle.error()));
  if (auto ensured = ensure_run_id(folder); !ensured) return ensured;
  if (auto relabelled = relabel(
          folder, cluster_id, [](const records::SpeakerLabel*) { return std::nullopt; }, now, true);
      !relabelled)
    return relabelled;
  // Both transcripts are read and cleared before either is written, then
  // written as one batch: both new contents reach the disk before either
  // replaces its file, the second replaces its file only once the first
  // has, and one already in place is put back when the other fails. A stop
  // while they are written leaves both as they were; they never disagree on
  // which segments are the cluster's, short of a stop between the two
  // renames.
  struct Cleared {
    std::string_view name;
    fs::path path;
    std::vector<std::uint8_t> before;
    std::string after;
    std::uint64_t count = 0;
  };
  std::vector<Cleared> files;
  for (std::string_view name : {kDedupTranscriptFile, kTranscriptFile}) {
    const fs::path path = folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) continue;
    const std::string shown = common::utf8_lossy(path.native());
    auto bytes = sealfile::read_session_file(path);
    if (!bytes)
      return std::unexpected(speaker_error(
          SessionError::Kind::Io, fmt::format("read {}: {}", shown, bytes.error().display())));
    auto transcript = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
    if (!transcript)
      return std::unexpected(
          speaker_error(SessionError::Kind::Config,
                        fmt::format("parse {}: {}", shown, transcript.error().to_string())));
    std::uint64_t cleared = 0;
    for (auto& chunk : transcript->chunks)
      for (auto& track : chunk.tracks)
        for (auto& segment : track.segments)
          if (segment.speaker_id == cluster_id) {
            segment.speaker_id.reset();
            ++cleared;
          }
    if (cleared == 0) continue;
    auto encoded = records::serialize_session_transcript(*transcript);
    if (!encoded)
      return std::unexpected(
          speaker_error(SessionError::Kind::Config,
                        fmt::format("encode {}: {}", shown, encoded.error().to_string())));
    files.push_back({name, path, std::move(*bytes), std::move(*encoded), cleared});
  }
  std::vector<syncsafe::AtomicWrite> writes;
  for (const Cleared& file : files)
    writes.push_back({file.path, syncsafe::as_bytes(file.after), !writes.empty()});
  const auto written = syncsafe::write_session_files_synced(writes, sealfile::session_sealing());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (written[i]) continue;
    std::string text = fmt::format("write {}: {}", common::utf8_lossy(files[i].path.native()),
                                   written[i].error().display());
    for (std::size_t j = 0; j < i; ++j) {
      if (auto restored = sealfile::write_session_bytes(files[j].path, files[j].before); !restored)
        text += fmt::format("; {} could not be put back and has lost the speaker already: {}",
                            files[j].name, restored.error().display());
    }
    return std::unexpected(speaker_error(SessionError::Kind::Io, std::move(text)));
  }
  for (const Cleared& file : files)
    TAMSU_INFO(kSpeakersTarget,
               "remove_speaker_cluster: {} session={} cluster={} segments_cleared={}", file.name,
               session_id, cluster_id, file.count);
  return {};
}

}  // namespace tamsu::sessions
