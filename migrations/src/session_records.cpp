#include "tamsu/migrations/session_records.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "session_walk.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "migrations";
constexpr std::string_view kLegacyMap = "speaker_map";
constexpr std::string_view kLegacyRun = "diarization_id";

// The legacy map read entry by entry: what reads moves, what does not stays.
struct LegacyNames {
  records::SpeakerEditMap readable;
  json::JsonValue::Object unread;
  // The value was no object at all: it stays whole.
  bool kept_whole = false;
  bool empty() const { return readable.empty() && unread.empty() && !kept_whole; }
  std::size_t kept() const { return kept_whole ? 1 : unread.size(); }
};

// One entry read by meta.json's own reader, as one entry of a run's map.
std::optional<records::SpeakerEdit> legacy_entry(const std::string& key,
                                                 const json::JsonValue& entry) {
  json::JsonValue::Object edits{{key, entry}};
  json::JsonValue::Object runs{{"r", json::JsonValue(std::move(edits))}};
  json::JsonValue::Object document{{"schema_version", json::JsonValue(std::uint64_t{1})},
                                   {"speaker_maps", json::JsonValue(std::move(runs))}};
  auto meta = records::deserialize_session_meta(
      json::write_json_compact(json::JsonValue(std::move(document))));
  if (!meta) return std::nullopt;
  return meta->speaker_maps.at("r").at(key);
}

LegacyNames legacy_names(const records::SessionMeta& meta) {
  LegacyNames names;
  const auto found = meta.other_members.find(kLegacyMap);
  if (found == meta.other_members.end()) return names;
  const json::JsonValue::Object* entries = found->second.as_object();
  if (entries == nullptr) {
    names.kept_whole = true;
    return names;
  }
  for (const auto& [key, entry] : *entries) {
    if (auto edit = legacy_entry(key, entry))
      names.readable.emplace(key, std::move(*edit));
    else
      names.unread.emplace(key, entry);
  }
  return names;
}

// The sessions whose records could not be written: each waits for the next
// run, and one the disk keeps refusing never holds up the others.
class UnwrittenSessions {
 public:
  void add(const fs::path& folder, const recording::RecordingError& error) {
    TAMSU_WARN(kTarget, "migration: {} not written: {}", folder.string(), error.to_string());
    if (count_++ == 0) first_ = error.to_string();
  }
  // The failure "{n} session(s) could not be written ({first error})"
  // appended to `failures`, when there was one.
  std::vector<std::string> with(std::vector<std::string> failures) const {
    if (count_ > 0)
      failures.push_back(fmt::format("{} session(s) could not be written ({})", count_, first_));
    return failures;
  }

 private:
  std::size_t count_ = 0;
  std::string first_;
};

}  // namespace

Outcome migrate_diarized_sessions_get_a_run(const fs::path& profile) {
  auto folders = session_folders(profile);
  if (!folders) return std::unexpected(folders.error());
  UnreadSessions unread;
  std::size_t failed = 0;
  for (const fs::path& folder : *folders) {
    auto run = readable_run_id(folder, unread);
    if (!run || *run) continue;
    auto meta = read_meta_checked(folder, unread);
    if (!meta) continue;
    bool names = false;
    const std::string* legacy_run = nullptr;
    if (*meta) {
      const auto& others = (*meta)->other_members;
      const auto found = others.find(kLegacyMap);
      if (found != others.end()) {
        const json::JsonValue::Object* entries = found->second.as_object();
        names = entries != nullptr && !entries->empty();
      }
      if (const auto run_found = others.find(kLegacyRun); run_found != others.end())
        legacy_run = run_found->second.as_string();
    }
    if (!names && !sessions::session_has_transcript(folder)) continue;
    // The run an older build filed the session's names under: a new one
    // would leave those names filed under a run the session does not use.
    if (legacy_run != nullptr && !legacy_run->empty()) {
      if (auto stored = recording::store_session_run_id_locked(folder, *legacy_run); !stored) {
        TAMSU_WARN(kTarget, "migration: {} got no run: {}", folder.string(),
                   stored.error().to_string());
        ++failed;
      }
      continue;
    }
    if (auto given = recording::ensure_session_speakers(folder); !given) {
      TAMSU_WARN(kTarget, "migration: {} got no run: {}", folder.string(),
                 given.error().to_string());
      ++failed;
    }
  }
  std::vector<std::string> failures;
  if (failed > 0) failures.push_back(fmt::format("{} session(s) got no run", failed));
  return unread.finish(std::move(failures));
}

Outcome migrate_meta_speaker_maps(const fs::path& profile) {
  auto folders = session_folders(profile);
  if (!folders) return std::unexpected(folders.error());
  UnreadSessions unread;
  UnwrittenSessions unwritten;
  std::size_t no_run = 0;
  for (const fs::path& folder : *folders) {
    auto meta = read_meta_checked(folder, unread);
    if (!meta || !*meta) continue;
    const auto& others = (*meta)->other_members;
    const auto legacy_run = others.find(kLegacyRun);
    if (!others.contains(kLegacyMap) && legacy_run == others.end()) continue;
    const LegacyNames names = legacy_names(**meta);

    std::optional<std::string> run;
    // An empty legacy run id names no run, as for the run given above: the
    // names go under the session's own run.
    const std::string* legacy_id =
        legacy_run == others.end() ? nullptr : legacy_run->second.as_string();
    if (legacy_id != nullptr && !legacy_id->empty()) {
      run = *legacy_id;
      const std::optional<std::string> current = recording::read_session_run_id(folder);
      if (!current || *current == recording::kLegacyRunId) {
        // Names filed under a run the session does not carry would be lost.
        if (auto stored = recording::store_session_run_id_locked(folder, *run); !stored) {
          unwritten.add(folder, stored.error());
          continue;
        }
      }
    } else if (!names.readable.empty()) {
      auto current = readable_run_id(folder, unread);
      if (!current) continue;
      if (!*current) {
        ++no_run;
        continue;
      }
      run = std::move(*current);
    }

    if (names.kept() > 0)
      TAMSU_WARN(kTarget, "migration: {} keeps {} speaker name(s) that do not read",
                 folder.string(), names.kept());
    auto written = recording::edit_session_meta(folder, [&](records::SessionMeta& fresh) {
      if (names.kept() == 0) {
        fresh.other_members.erase(std::string(kLegacyMap));
        fresh.other_members.erase(std::string(kLegacyRun));
      } else if (!names.kept_whole) {
        fresh.other_members[std::string(kLegacyMap)] = json::JsonValue(names.unread);
      }
      if (!run) return;
      records::SpeakerEditMap& edits = fresh.speaker_maps[*run];
      for (const auto& [key, edit] : names.readable) edits.emplace(key, edit);
    });
    if (!written) unwritten.add(folder, written.error());
  }
  std::vector<std::string> failures;
  if (no_run > 0) failures.push_back(fmt::format("{} file(s) with names have no run", no_run));
  return unread.finish(unwritten.with(std::move(failures)));
}

Outcome migrate_table_names_to_meta(const fs::path& profile) {
  auto folders = session_folders(profile);
  if (!folders) return std::unexpected(folders.error());
  UnreadSessions unread;
  UnwrittenSessions unwritten;
  for (const fs::path& folder : *folders) {
    auto speakers = read_speakers_checked(folder, unread);
    if (!speakers || !*speakers) continue;
    struct Named {
      std::uint32_t id;
      std::string name;
    };
    std::vector<Named> named;
    for (const records::Speaker& speaker : (*speakers)->speakers) {
      if (!speaker.name) continue;
      std::string name(common::trim_white_space(*speaker.name));
      if (!name.empty()) named.push_back({speaker.id, std::move(name)});
    }
    if (named.empty()) continue;
    const std::optional<std::string> run = recording::read_session_run_id(folder);
    if (!run) continue;
    // The names' time; a manifest that does not read could not take the
    // names' mirror either, so the session waits for it.
    auto manifest = load_manifest_checked(folder, unread);
    if (!manifest) continue;
    const std::int64_t stamp = manifest->manifest.finalized_at_unix_seconds.value_or(
        manifest->manifest.created_at_unix_seconds);
    const bool meta_present = syncsafe::is_regular(folder / "meta.json");
    auto written = recording::edit_session_meta(folder, [&](records::SessionMeta& meta) {
      for (Named& speaker : named) {
        const std::string key = std::to_string(speaker.id);
        // A record seeded from the manifest holds the label's name, which
        // the table's later name replaces.
        if (!meta_present) {
          auto edits = meta.speaker_maps.find(*run);
          if (edits != meta.speaker_maps.end()) {
            if (auto entry = edits->second.find(key); entry != edits->second.end()) {
              if (entry->second.display_name != speaker.name) {
                entry->second.display_name = speaker.name;
                entry->second.contact_id.reset();
              }
              continue;
            }
          }
        }
        records::put_speaker_edit_if_absent(meta, *run, speaker.id, speaker.name, stamp);
      }
    });
    if (!written) unwritten.add(folder, written.error());
  }
  return unread.finish(unwritten.with({}));
}

}  // namespace tamsu::migrations
