#include "tamsu/migrations/session_passes.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "session_walk.hpp"
#include "tamsu/assistant/chapters.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/migrations/seal.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/speech_level_store.hpp"
#include "tamsu/records/chapters.hpp"
#include "tamsu/records/chunk_audio.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/records/speech_levels.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/sessions/integrity.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/session_write.hpp"
#include "tamsu/transcript/energy_gate.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "migrations";
constexpr std::size_t kSamplesPerDevice = 10;
constexpr std::size_t kChunksMeasured = 4;
constexpr std::size_t kWindowsWanted = 60;

// A track that is there and does not open (sealed under a key not held,
// the vault locked meanwhile): counted, its session still to be measured.
bool track_unopened(const fs::path& wav, UnreadSessions& unread) {
  auto stream = sealfile::WavStream::open(wav);
  if (stream || !syncsafe::is_regular(wav)) return false;
  unread.add(wav, stream.error().display());
  return true;
}

// The speech and residue windows of the session's first chunks.
// Unexpected, the session counted, when the chunks' listing fails or a
// chunk's track is there and does not open: what was measured would not be
// the session's first chunks.
std::expected<transcript::WindowLevels, std::monostate> measure_first_chunks(
    const fs::path& folder, UnreadSessions& unread) {
  std::vector<fs::path> chunks;
  std::error_code ec;
  fs::directory_iterator it(folder / "chunks", ec);
  // No chunks folder: nothing to measure.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
    chunks.push_back(it->path());
  // A listing that fails part way ends as its end would: only `ec` tells.
  if (ec) {
    unread.add(folder / "chunks", ec.message());
    return std::unexpected(std::monostate{});
  }
  std::ranges::sort(chunks, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  transcript::WindowLevels all;
  for (std::size_t i = 0; i < chunks.size() && i < kChunksMeasured; ++i) {
    if (all.speech.size() >= kWindowsWanted && all.residue.size() >= kWindowsWanted) break;
    const fs::path aec = chunks[i] / "mic_aec.wav";
    const fs::path mic = syncsafe::is_regular(aec) ? aec : chunks[i] / "mic.wav";
    const fs::path system = chunks[i] / "system.wav";
    auto levels = transcript::measure_session_speech_levels(mic, system);
    if (!levels) {
      if (track_unopened(mic, unread) || track_unopened(system, unread))
        return std::unexpected(std::monostate{});
      continue;
    }
    all.speech.insert(all.speech.end(), levels->speech.begin(), levels->speech.end());
    all.residue.insert(all.residue.end(), levels->residue.begin(), levels->residue.end());
  }
  return all;
}

struct Measured {
  std::string device;
  records::LevelSample sample;
};

// A measurement of an older session takes its place by time among the
// samples held, which come oldest first: it never pushes out a newer one (a
// calibration, a meeting finalized since), and one older than a full
// history is not kept. Whether it was added.
bool add_past_sample(records::SpeechLevels& store, const std::string& device,
                     records::LevelSample sample) {
  const records::DeviceLevels* held = records::find_device_levels(store, device);
  if (held != nullptr && held->history.size() >= records::kSpeechLevelHistory &&
      held->history.front().at_unix > sample.at_unix)
    return false;
  if (!records::record_level_sample(store, device, std::move(sample))) return false;
  // Appended last (a full history lost its oldest): moved before the first
  // sample taken after it.
  auto& history = store.devices.at(device).history;
  const std::int64_t at = history.back().at_unix;
  const auto newer = std::find_if(history.begin(), history.end() - 1,
                                  [&](const records::LevelSample& h) { return h.at_unix > at; });
  std::rotate(newer, history.end() - 1, history.end());
  return true;
}

}  // namespace

namespace {

constexpr std::int64_t kWeekSecs = 604800;
constexpr std::int64_t kCreatedSlackSecs = 300;
constexpr std::uint64_t kMaxU32 = 4294967295u;

std::uint64_t rate_of(const records::SessionManifest& manifest) {
  return manifest.sample_rate == 0 ? 1 : manifest.sample_rate;
}

// Fills the chunks' sample counts (whole seconds rounded half up, a kept
// duration within a second of it, a missing end from the start); whether
// anything changed.
bool fill_samples(records::SessionManifest& manifest,
                  const std::map<std::uint32_t, std::uint64_t>& counts) {
  bool changed = false;
  const std::uint64_t rate = rate_of(manifest);
  {
    for (records::ChunkManifest& chunk : manifest.chunks) {
      auto found = counts.find(chunk.index);
      if (found == counts.end()) continue;
      const std::uint64_t samples = found->second;
      const std::uint64_t seconds = (samples + rate / 2) / rate;
      if (chunk.audio_samples != samples) {
        chunk.audio_samples = samples;
        changed = true;
      }
      if (!chunk.duration_seconds ||
          (*chunk.duration_seconds > seconds ? *chunk.duration_seconds - seconds
                                             : seconds - *chunk.duration_seconds) >= 2) {
        chunk.duration_seconds = seconds;
        changed = true;
      }
      if (!chunk.ended_at_unix_seconds) {
        chunk.ended_at_unix_seconds =
            chunk.started_at_unix_seconds + static_cast<std::int64_t>(*chunk.duration_seconds);
        changed = true;
      }
    }
  }
  return changed;
}

// The sample windows moved from the wall clock onto the audio timeline
// (once); whether they were.
bool map_windows(records::SessionManifest& manifest) {
  bool changed = false;
  if (!manifest.sample_spans_on_audio_timeline && !manifest.cluster_sample_spans.empty()) {
    const WallToAudio timeline(manifest);
    for (records::ClusterSampleSpans& spans : manifest.cluster_sample_spans) {
      for (records::SampleWindow& window : spans.windows) {
        const std::uint64_t start = std::min(timeline.map(window.start), kMaxU32);
        const std::uint64_t length = window.end > window.start ? window.end - window.start : 0;
        window.end = static_cast<std::uint32_t>(std::min(start + length, kMaxU32));
        window.start = static_cast<std::uint32_t>(start);
      }
    }
    manifest.sample_spans_on_audio_timeline = true;
    changed = true;
  }
  return changed;
}

// The session files' sealing, refusing the write when the file no longer
// holds the bytes it held when it was read (compared under the folder's
// lock).
class UnchangedSealing final : public syncsafe::SessionSealing {
 public:
  explicit UnchangedSealing(std::vector<std::uint8_t> read) : read_(std::move(read)) {}
  std::unique_ptr<Hold> lock_for_path(const fs::path& path) override {
    auto hold = sealfile::session_sealing().lock_for_path(path);
    auto now = sealfile::read_session_file(path);
    changed_ = !now || *now != read_;
    return hold;
  }
  std::expected<std::optional<syncsafe::Bytes>, syncsafe::IoError> seal_for_path(
      const fs::path& path, syncsafe::ByteView plain) override {
    if (changed_)
      return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::Other,
                                                             "changed since it was read"));
    return sealfile::session_sealing().seal_for_path(path, plain);
  }
  bool changed() const { return changed_; }

 private:
  std::vector<std::uint8_t> read_;
  bool changed_ = false;
};

// A record of the times still to move: one that is there and cannot be read
// (sealed under a key not held, the vault locked meanwhile) counts the
// session; one that does not decode has none.
auto read_chapters(const fs::path& path, UnreadSessions& unread) {
  return read_decoded_checked(
      path, unread,
      [](std::string_view text) { return records::deserialize_session_chapters(text); },
      Undecodable::Absent);
}

auto read_summary(const fs::path& path, UnreadSessions& unread) {
  return read_decoded_checked(
      path, unread, [](std::string_view text) { return records::parse_session_summary(text); },
      Undecodable::Absent);
}

std::string hms_of(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60);
}

std::map<std::uint32_t, std::uint32_t> chunk_map_of(const records::SessionManifest& manifest) {
  std::map<std::uint32_t, std::uint32_t> out;
  for (const auto& [index, start] : recording::index_manifest_chunks(manifest)) out[index] = start;
  return out;
}

}  // namespace

WallToAudio::WallToAudio(const records::SessionManifest& manifest) {
  if (!manifest.chunks.empty()) {
    std::int64_t earliest = manifest.chunks.front().started_at_unix_seconds;
    for (const records::ChunkManifest& chunk : manifest.chunks)
      earliest = std::min(earliest, chunk.started_at_unix_seconds);
    const std::int64_t after = earliest - manifest.created_at_unix_seconds;
    const std::int64_t start =
        after >= 0 && after <= kCreatedSlackSecs ? manifest.created_at_unix_seconds : earliest;
    for (const records::ChunkManifest& chunk : manifest.chunks) {
      const std::int64_t offset =
          std::clamp(chunk.started_at_unix_seconds - start, std::int64_t{0}, kWeekSecs);
      wall_.emplace_back(chunk.index, static_cast<std::uint64_t>(offset) * 1000);
    }
  }
  for (const recording::TimelineEntry& entry : recording::chunk_timeline(manifest))
    audio_.push_back({entry.index, {entry.start_ms, entry.duration_ms}});
}

std::uint64_t WallToAudio::map(std::uint64_t wall_ms) const {
  const std::pair<std::uint32_t, std::uint64_t>* best = nullptr;
  for (const auto& entry : wall_) {
    if (entry.second > wall_ms) continue;
    if (best == nullptr || entry.second > best->second ||
        (entry.second == best->second && entry.first > best->first))
      best = &entry;
  }
  if (best == nullptr) return wall_ms;
  for (const auto& [index, place] : audio_) {
    if (index != best->first) continue;
    std::uint64_t into = wall_ms - best->second;
    if (place.second != 0) into = std::min(into, place.second);
    const std::uint64_t start = place.first;
    return into > UINT64_MAX - start ? UINT64_MAX : start + into;
  }
  return wall_ms;
}

std::expected<std::uint64_t, MigrationError> migrate_sample_true_timeline(
    const fs::path& profile, const std::stop_token& stop, const TimelineHooks& hooks) {
  auto folders = session_folders(profile);
  if (!folders) return std::unexpected(folders.error());
  std::uint64_t moved = 0;
  std::uint64_t waiting = 0;
  UnreadSessions unread;
  auto wait = [&](const fs::path& folder, std::string_view why) {
    TAMSU_INFO(kTarget, "timeline: {} waits: {}", folder.string(), why);
    ++waiting;
  };
  // A session whose write failed is still on the wall clock: the pass is
  // not done until it is moved.
  std::uint64_t failed = 0;
  auto skip = [&](const fs::path& folder, std::string_view why) {
    TAMSU_WARN(kTarget, "timeline: {} skipped: {}", folder.string(), why);
    ++failed;
  };
  for (const fs::path& folder : *folders) {
    if (stop.stop_requested()) return moved;
    auto handle = recording::load_session_manifest(folder);
    if (!handle) {
      wait(folder, "its manifest does not read");
      continue;
    }
    const records::SessionManifest& manifest = handle->manifest;
    if (manifest.schema_version <= 1) continue;
    if (auto blocker = seal_blocker(folder, manifest)) {
      wait(folder, *blocker);
      continue;
    }
    std::map<std::uint32_t, std::uint64_t> counts;
    if (std::ranges::any_of(manifest.chunks,
                            [](const auto& chunk) { return !chunk.audio_samples; })) {
      for (const records::ChunkManifest& chunk : manifest.chunks) {
        if (auto count = records::wav_sample_count(folder, chunk)) counts[chunk.index] = *count;
      }
      if (counts.size() != manifest.chunks.size()) {
        wait(folder, "a chunk WAV is not on disk");
        continue;
      }
    }
    const auto old_map = chunk_map_of(manifest);
    const WallToAudio wall(manifest);
    records::SessionManifest planned = manifest;
    const bool samples_moved = fill_samples(planned, counts);
    const bool manifest_moved = map_windows(planned) || samples_moved;
    const WallToAudio timeline(planned);
    if (hooks.after_counts_read) hooks.after_counts_read(folder);

    auto live = recording::lock_live_session(folder);
    if (!live) continue;
    // A cut or an import that changed the chunks after they were counted:
    // the counts and places worked out are no longer this session's.
    if (!sessions::still_built_from(folder, manifest.chunks)) {
      wait(folder, "its chunks changed while they were counted");
      continue;
    }
    bool chapters_moved = false;
    const fs::path chapters_path = folder / "chapters.json";
    bool chapters_changed = false;
    // Nothing of a session whose chapters do not read moves yet: it is done
    // whole once they do.
    auto chapters_read = read_record_checked(chapters_path, unread);
    if (!chapters_read) continue;
    if (*chapters_read && !(*chapters_read)->empty()) {
      const std::string& read_text = **chapters_read;
      auto chapters = records::deserialize_session_chapters(read_text);
      if (chapters && chapters->schema_version <= 1) {
        if (hooks.after_chapters_read) hooks.after_chapters_read(chapters_path);
        for (records::Chapter& chapter : chapters->chapters) {
          chapter.start_hms =
              hms_of(timeline.map(std::uint64_t{records::parse_hms(chapter.start_hms)} * 1000));
        }
        chapters->schema_version = records::kChaptersVersion;
        const std::string text = records::serialize_session_chapters(*chapters);
        // Replaced only while it holds what was read: chapters made again
        // meanwhile are on the audio timeline already.
        UnchangedSealing guarded(std::vector<std::uint8_t>(read_text.begin(), read_text.end()));
        if (auto written = syncsafe::write_session_file_synced(chapters_path,
                                                               syncsafe::as_bytes(text), guarded);
            !written) {
          if (guarded.changed()) {
            chapters_changed = true;
          } else {
            skip(folder, written.error().display());
            continue;
          }
        } else {
          chapters_moved = true;
        }
      }
    }
    if (chapters_changed) {
      wait(folder, "its chapters changed while they were moved");
      continue;
    }

    // The summary's chapters follow the chapters file when they are the
    // same chapters at other times; a summary of other chapters is left.
    bool summary_moved = false;
    auto chapters_now = read_chapters(chapters_path, unread);
    if (!chapters_now) continue;
    if (*chapters_now && (*chapters_now)->schema_version >= records::kChaptersVersion) {
      auto summary = read_summary(folder / "summary.json", unread);
      if (!summary) continue;
      if (*summary && (*summary)->chapters.size() == (*chapters_now)->chapters.size()) {
        bool same_titles = true;
        bool other_times = false;
        for (std::size_t i = 0; i < (*summary)->chapters.size(); ++i) {
          const records::Chapter& chapter = (*chapters_now)->chapters[i];
          same_titles &= (*summary)->chapters[i].title == chapter.title;
          other_times |= (*summary)->chapters[i].start_ms !=
                         std::uint64_t{records::parse_hms(chapter.start_hms)} * 1000;
        }
        if (same_titles && other_times) {
          if (auto attached =
                  assistant::attach_chapters_to_summary(folder, (*chapters_now)->chapters);
              !attached) {
            skip(folder, attached.error().text);
            continue;
          }
          summary_moved = true;
        }
      }
    }

    const auto new_map = chunk_map_of(planned);
    std::int64_t shift = 0;
    for (const auto& [index, start] : new_map) {
      const auto old_start = old_map.contains(index) ? old_map.at(index) : 0;
      shift = std::max(shift, std::int64_t{start} - std::int64_t{old_start});
    }
    for (const auto& [index, offset] : wall.wall()) {
      if (new_map.contains(index))
        shift =
            std::max(shift, static_cast<std::int64_t>(offset) - std::int64_t{new_map.at(index)});
    }
    // The Markdown is read and written under the mutation lock, as every
    // transcript edit renders, and the chunk places it was rendered at are
    // stored before an edit can render again: an edit made meanwhile is not
    // undone by an older Markdown.
    std::lock_guard mutation(recording::session_mutation_lock());
    if (samples_moved && shift >= 1000 && sessions::session_transcript_path(folder)) {
      if (auto rendered = sessions::session_transcript_markdown(folder, new_map); !rendered) {
        skip(folder, rendered.error().text);
        continue;
      }
    }
    // Last: a pass stopped before it finds the windows still to map.
    if (manifest_moved) {
      auto updated =
          recording::update_session_manifest(*handle, [&](records::SessionManifest& fresh) {
            (void)fill_samples(fresh, counts);
            (void)map_windows(fresh);
          });
      if (!updated) {
        skip(folder, updated.error().to_string());
        continue;
      }
    }
    if (manifest_moved || chapters_moved || summary_moved) ++moved;
  }
  if (failed > 0)
    return std::unexpected(MigrationError::io(fmt::format(
        "{} session(s) could not be written, {} wait ({} moved)", failed, waiting, moved)));
  std::vector<std::string> waits;
  if (waiting > 0)
    waits.push_back(fmt::format("{} session(s) wait for their audio or their finalize ({} moved)",
                                waiting, moved));
  if (auto finished = unread.finish(std::move(waits)); !finished)
    return std::unexpected(finished.error());
  return moved;
}

std::optional<std::int64_t> numbered_session(std::string_view name) {
  constexpr std::string_view prefix = "tamsu-";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const bool plus = rest.starts_with('+');
  if (plus) rest.remove_prefix(1);
  const std::string_view digits = !plus && rest.starts_with('-') ? rest.substr(1) : rest;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return number;
}

namespace {

// The session's transcript.md rendered from its best transcript, read and
// written under the mutation lock, as every transcript edit renders: an
// edit made meanwhile is not undone by an older Markdown. A file that holds
// that Markdown already is not written again: while a session waits, the
// pass runs at every unlock, and each rewrite (sealed afresh) would be a
// change of every transcript.md of the library for a file-sync tool to
// carry to the other machines.
std::expected<void, std::string> regroup_transcript(const fs::path& folder) {
  std::lock_guard mutation(recording::session_mutation_lock());
  auto markdown = sessions::render_session_transcript_markdown(
      folder, sessions::load_manifest_chunk_map(folder));
  if (!markdown) return std::unexpected(markdown.error().text);
  const fs::path path = folder / sessions::kTranscriptMarkdownFile;
  if (syncsafe::is_regular(path)) {
    auto held = sealfile::read_session_file(path);
    if (held &&
        std::string_view(reinterpret_cast<const char*>(held->data()), held->size()) == *markdown)
      return {};
  }
  if (auto written = sessions::write_transcript_md(folder, *markdown); !written)
    return std::unexpected(written.error().display());
  return {};
}

}  // namespace

std::expected<std::uint64_t, MigrationError> migrate_transcripts_regroup(
    const fs::path& profile, const std::stop_token& stop) {
  auto folders = session_folders(profile);
  if (!folders) return std::unexpected(folders.error());
  std::uint64_t rendered = 0;
  std::uint64_t waiting = 0;
  for (const fs::path& folder : *folders) {
    if (stop.stop_requested()) return rendered;
    if (!sessions::session_transcript_path(folder)) continue;
    const auto manifest = sessions::read_manifest_in_dir(folder);
    if (!manifest) {
      TAMSU_INFO(kTarget, "regroup: {} waits: its manifest does not parse", folder.string());
      ++waiting;
      continue;
    }
    // Given up, it will not finish by itself: waiting for it would keep
    // the pass from ever being done.
    if (!manifest->finalized_at_unix_seconds && records::read_finalize_recovery(folder).failed) {
      TAMSU_INFO(kTarget, "regroup: {} skipped: its finalization was given up", folder.string());
      continue;
    }
    if (seal_blocker(folder, *manifest)) {
      TAMSU_INFO(kTarget, "regroup: {} waits: still recording or finalizing", folder.string());
      ++waiting;
      continue;
    }
    // Deleted meanwhile: nothing to render, and nothing to bring back.
    auto live = recording::lock_live_session(folder);
    if (!live) continue;
    if (auto written = regroup_transcript(folder); !written) {
      TAMSU_WARN(kTarget, "regroup: {} waits: {}", folder.string(), written.error());
      ++waiting;
      continue;
    }
    ++rendered;
  }
  if (waiting > 0)
    return std::unexpected(MigrationError::config(
        fmt::format("{} session(s) wait to regroup ({} rendered)", waiting, rendered)));
  return rendered;
}

std::expected<std::uint64_t, MigrationError> migrate_speech_levels_backfill(
    const LevelsBackfill& pass, const std::stop_token& stop) {
  struct Numbered {
    std::int64_t number;
    fs::path folder;
  };
  std::vector<Numbered> numbered;
  // A missing sessions folder is nothing to measure; one whose listing
  // fails is not: the sessions it did not reach are not absent.
  auto folders = session_folders(pass.profile);
  if (!folders) return std::unexpected(folders.error());
  for (const fs::path& folder : *folders) {
    if (auto number = numbered_session(folder.filename().string()))
      numbered.push_back({*number, folder});
  }
  std::ranges::stable_sort(
      numbered, [](const Numbered& a, const Numbered& b) { return a.number > b.number; });

  // Measured without the store's lock: a long pass must not hold up a
  // calibration. A session that does not read yet keeps the pass undone,
  // so a later run measures it; those measured are stored meanwhile.
  UnreadSessions unread;
  std::map<std::string, std::size_t> per_device;
  std::vector<Measured> measured;
  for (const Numbered& session : numbered) {
    if (stop.stop_requested()) return 0;
    auto manifest = read_record_checked(session.folder / "manifest.json", unread);
    if (!manifest || !*manifest) continue;
    const std::optional<recording::ManifestProbe> probe =
        recording::probe_manifest_bytes(**manifest);
    if (!probe || !probe->mic_source_description ||
        probe->mic_voice_processing == recording::VoiceProcessing::Mixed)
      continue;
    // One not read yet keeps its place among its device's most recent.
    std::size_t& count = per_device[*probe->mic_source_description];
    if (count >= kSamplesPerDevice) continue;
    auto levels = measure_first_chunks(session.folder, unread);
    if (!levels) {
      ++count;
      continue;
    }
    const transcript::EnergyGateStats gate =
        transcript::energy_gate_threshold(levels->speech, levels->residue);
    if (!gate.speech_dbfs || !gate.threshold_dbfs) continue;
    records::LevelSample sample;
    sample.at_unix = session.number;
    sample.session_id = session.folder.filename().string();
    sample.source = records::LevelSource::Meeting;
    sample.speech_dbfs = *gate.speech_dbfs;
    sample.residue_dbfs = gate.residue_dbfs;
    sample.voice_processed = probe->mic_voice_processing == recording::VoiceProcessing::True;
    measured.push_back({*probe->mic_source_description, std::move(sample)});
    ++count;
  }
  if (measured.empty()) {
    if (auto finished = unread.finish({}); !finished) return std::unexpected(finished.error());
    return 0;
  }
  if (pass.before_store) pass.before_store();

  std::uint64_t added = 0;
  auto stored = recording::update_speech_levels(pass.profile, [&](records::SpeechLevels& store) {
    for (Measured& entry : measured) {
      // A sample of the session written since (a calibration, a
      // finalization) is newer than this measurement.
      if (const records::DeviceLevels* device = records::find_device_levels(store, entry.device)) {
        if (std::ranges::any_of(device->history, [&](const records::LevelSample& held) {
              return held.session_id == entry.sample.session_id;
            }))
          continue;
      }
      if (add_past_sample(store, entry.device, std::move(entry.sample))) ++added;
    }
    return added > 0;
  });
  std::vector<std::string> failures;
  if (!stored) failures.push_back(fmt::format("speech_levels save: {}", stored.error().display()));
  if (auto finished = unread.finish(std::move(failures)); !finished)
    return std::unexpected(finished.error());
  return added;
}

}  // namespace tamsu::migrations
