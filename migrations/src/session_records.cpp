#include "tamsu/migrations/session_records.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "session_walk.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/manifest.hpp"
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

// The run ids given stored in their folders, kRecordEditBatch folders under
// their locks at a time, so that the manifests' writes share their waits for
// the disk. One result per folder, in order.
std::vector<recording::Result<void>> store_run_ids(std::span<const fs::path> folders,
                                                   std::span<const std::string> run_ids) {
  std::vector<recording::Result<void>> results;
  recording::for_each_record_batch(
      folders, [&](std::span<const fs::path> batch, std::size_t start) {
        auto locks = recording::lock_session_records_of_all(batch);
        for (auto& result :
             recording::store_session_run_ids(batch, run_ids.subspan(start, batch.size())))
          results.push_back(std::move(result));
      });
  return results;
}

// The contacts row links session speakers before the rows below file the
// names older builds kept elsewhere; a session without a run then has the
// link on its manifest's label alone. Every meta.json write mirrors the
// entries of the session's run onto those labels, link included, so an
// entry filed without a link takes the label's, when the label gives that
// speaker the same name: otherwise the write would unlink it.
void keep_label_links(const fs::path& folder, const std::string& run,
                      records::SpeakerEditMap& edits, const std::vector<std::string>& filed) {
  if (filed.empty() || recording::read_session_run_id(folder) != run) return;
  const std::optional<records::SessionManifest> manifest =
      recording::try_load_session_manifest(folder);
  if (!manifest) return;
  for (const std::string& key : filed) {
    auto entry = edits.find(key);
    if (entry == edits.end() || entry->second.contact_id) continue;
    for (const records::SpeakerLabel& label : manifest->speaker_map) {
      if (std::to_string(label.cluster_id) != key) continue;
      if (label.contact_id && common::trim_white_space(label.display_name) ==
                                  common::trim_white_space(entry->second.display_name))
        entry->second.contact_id = label.contact_id;
      break;
    }
  }
}

}  // namespace

Outcome migrate_diarized_sessions_get_a_run(const fs::path& profile) {
  auto folders = session_folders(profile);
  if (!folders) return std::unexpected(folders.error());
  UnreadSessions unread;
  std::size_t failed = 0;
  // The sessions that get the run their meta.json names, and those that
  // get a new one.
  std::vector<fs::path> named;
  std::vector<std::string> named_runs;
  std::vector<fs::path> unnamed;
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
      named.push_back(folder);
      named_runs.push_back(*legacy_run);
    } else {
      unnamed.push_back(folder);
    }
  }
  // Each written in batches: one synced write per session's record, one
  // after the other, was most of a first unlock's wait.
  auto stored = store_run_ids(named, named_runs);
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (stored[i]) continue;
    TAMSU_WARN(kTarget, "migration: {} got no run: {}", named[i].string(),
               stored[i].error().to_string());
    ++failed;
  }
  auto given = recording::ensure_sessions_speakers(unnamed);
  for (std::size_t i = 0; i < unnamed.size(); ++i) {
    if (given[i]) continue;
    TAMSU_WARN(kTarget, "migration: {} got no run: {}", unnamed[i].string(),
               given[i].error().to_string());
    ++failed;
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
  // What each session's meta.json has to move, and where.
  struct Move {
    fs::path folder;
    LegacyNames names;
    std::optional<std::string> run;
  };
  std::vector<Move> moves;
  // The moves whose run the session must first be given.
  std::vector<fs::path> unrecorded;
  std::vector<std::string> unrecorded_runs;
  std::vector<std::size_t> unrecorded_of;
  for (const fs::path& folder : *folders) {
    auto meta = read_meta_checked(folder, unread);
    if (!meta || !*meta) continue;
    const auto& others = (*meta)->other_members;
    const auto legacy_run = others.find(kLegacyRun);
    if (!others.contains(kLegacyMap) && legacy_run == others.end()) continue;
    Move move{folder, legacy_names(**meta), std::nullopt};

    // An empty legacy run id names no run, as for the run given above: the
    // names go under the session's own run.
    const std::string* legacy_id =
        legacy_run == others.end() ? nullptr : legacy_run->second.as_string();
    if (legacy_id != nullptr && !legacy_id->empty()) {
      move.run = *legacy_id;
      const std::optional<std::string> current = recording::read_session_run_id(folder);
      if (!current || *current == recording::kLegacyRunId) {
        // Names filed under a run the session does not carry would be lost.
        unrecorded.push_back(folder);
        unrecorded_runs.push_back(*move.run);
        unrecorded_of.push_back(moves.size());
      }
    } else if (!move.names.readable.empty()) {
      auto current = readable_run_id(folder, unread);
      if (!current) continue;
      if (!*current) {
        ++no_run;
        continue;
      }
      move.run = std::move(*current);
    }
    moves.push_back(std::move(move));
  }

  // The runs first, then the names filed under them; each in batches, one
  // synced write after the other being most of a first unlock's wait.
  std::vector<char> held(moves.size(), 0);
  auto stored = store_run_ids(unrecorded, unrecorded_runs);
  for (std::size_t i = 0; i < unrecorded.size(); ++i) {
    if (stored[i]) continue;
    held[unrecorded_of[i]] = 1;
    unwritten.add(unrecorded[i], stored[i].error());
  }
  std::vector<const Move*> moving;
  std::vector<fs::path> moving_folders;
  for (std::size_t m = 0; m < moves.size(); ++m) {
    if (held[m] != 0) continue;
    const Move& move = moves[m];
    if (move.names.kept() > 0)
      TAMSU_WARN(kTarget, "migration: {} keeps {} speaker name(s) that do not read",
                 move.folder.string(), move.names.kept());
    moving.push_back(&move);
    moving_folders.push_back(move.folder);
  }
  auto written = recording::edit_session_metas(
      moving_folders, [&](std::size_t at, records::SessionMeta& fresh) {
        const Move& move = *moving[at];
        if (move.names.kept() == 0) {
          fresh.other_members.erase(std::string(kLegacyMap));
          fresh.other_members.erase(std::string(kLegacyRun));
        } else if (!move.names.kept_whole) {
          fresh.other_members[std::string(kLegacyMap)] = json::JsonValue(move.names.unread);
        }
        if (!move.run) return;
        records::SpeakerEditMap& edits = fresh.speaker_maps[*move.run];
        std::vector<std::string> filed;
        for (const auto& [key, edit] : move.names.readable) {
          if (edits.emplace(key, edit).second) filed.push_back(key);
        }
        keep_label_links(move.folder, *move.run, edits, filed);
      });
  for (std::size_t i = 0; i < moving_folders.size(); ++i) {
    if (!written[i]) unwritten.add(moving_folders[i], written[i].error());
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
      std::vector<std::string> filed;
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
        if (!meta.speaker_maps[*run].contains(key)) filed.push_back(key);
        records::put_speaker_edit_if_absent(meta, *run, speaker.id, speaker.name, stamp);
      }
      keep_label_links(folder, *run, meta.speaker_maps[*run], filed);
    });
    if (!written) unwritten.add(folder, written.error());
  }
  return unread.finish(unwritten.with({}));
}

}  // namespace tamsu::migrations
