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
#include "tamsu/logging/log.hpp"
#include "tamsu/migrations/seal.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/speech_level_store.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/records/speech_levels.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/energy_gate.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "migrations";
constexpr std::size_t kSamplesPerDevice = 10;
constexpr std::size_t kChunksMeasured = 4;
constexpr std::size_t kWindowsWanted = 60;

// The speech and residue windows of the session's first chunks.
transcript::WindowLevels measure_first_chunks(const fs::path& folder) {
  std::vector<fs::path> chunks;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder / "chunks", ec))
    chunks.push_back(entry.path());
  std::ranges::sort(chunks, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  transcript::WindowLevels all;
  for (std::size_t i = 0; i < chunks.size() && i < kChunksMeasured; ++i) {
    if (all.speech.size() >= kWindowsWanted && all.residue.size() >= kWindowsWanted) break;
    const fs::path aec = chunks[i] / "mic_aec.wav";
    const fs::path mic = syncsafe::is_regular(aec) ? aec : chunks[i] / "mic.wav";
    auto levels = transcript::measure_session_speech_levels(mic, chunks[i] / "system.wav");
    if (!levels) continue;
    all.speech.insert(all.speech.end(), levels->speech.begin(), levels->speech.end());
    all.residue.insert(all.residue.end(), levels->residue.begin(), levels->residue.end());
  }
  return all;
}

struct Measured {
  std::string device;
  records::LevelSample sample;
};

}  // namespace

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
    const auto chunk_map = sessions::load_manifest_chunk_map(folder);
    // Deleted meanwhile: nothing to render, and nothing to bring back.
    auto live = recording::lock_live_session(folder);
    if (!live) continue;
    if (auto written = sessions::session_transcript_markdown(folder, chunk_map); !written) {
      TAMSU_WARN(kTarget, "regroup: {} waits: {}", folder.string(), written.error().text);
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
  // Nothing to list is nothing to measure.
  if (auto folders = sessions::list_session_dirs(pass.profile / "sessions")) {
    for (const fs::path& folder : *folders) {
      if (auto number = numbered_session(folder.filename().string()))
        numbered.push_back({*number, folder});
    }
  }
  std::ranges::stable_sort(numbered, [](const Numbered& a, const Numbered& b) {
    return a.number > b.number;
  });

  // Measured without the store's lock: a long pass must not hold up a
  // calibration.
  std::map<std::string, std::size_t> per_device;
  std::vector<Measured> measured;
  for (const Numbered& session : numbered) {
    if (stop.stop_requested()) return 0;
    const recording::ManifestProbe probe = recording::probe_session_manifest(session.folder);
    if (!probe.mic_source_description ||
        probe.mic_voice_processing == recording::VoiceProcessing::Mixed)
      continue;
    std::size_t& count = per_device[*probe.mic_source_description];
    if (count >= kSamplesPerDevice) continue;
    const transcript::WindowLevels levels = measure_first_chunks(session.folder);
    const transcript::EnergyGateStats gate =
        transcript::energy_gate_threshold(levels.speech, levels.residue);
    if (!gate.speech_dbfs || !gate.threshold_dbfs) continue;
    records::LevelSample sample;
    sample.at_unix = session.number;
    sample.session_id = session.folder.filename().string();
    sample.source = records::LevelSource::Meeting;
    sample.speech_dbfs = *gate.speech_dbfs;
    sample.residue_dbfs = gate.residue_dbfs;
    sample.voice_processed = probe.mic_voice_processing == recording::VoiceProcessing::True;
    measured.push_back({*probe.mic_source_description, std::move(sample)});
    ++count;
  }
  if (measured.empty()) return 0;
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
      if (records::record_level_sample(store, entry.device, std::move(entry.sample))) ++added;
    }
    return added > 0;
  });
  if (!stored)
    return std::unexpected(
        MigrationError::config(fmt::format("speech_levels save: {}", stored.error().display())));
  return added;
}

}  // namespace tamsu::migrations
