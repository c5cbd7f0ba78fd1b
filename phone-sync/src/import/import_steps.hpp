// The steps of a phone session's import that live in files of their own:
// the weighing of the arriving records against the library's
// (import_arbitration.cpp) and the writing of the session's files
// (import_writes.cpp). Private to the import.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library_fit.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/phone_sync/staged.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/secret_wipe.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::phone_sync::import_steps {

namespace fs = std::filesystem;

inline constexpr std::string_view kLog = "tamsu::phone_sync";

// The chunk WAVs an import writes: 16 kHz mono, whatever the phone recorded.
inline constexpr std::uint32_t kImportedRate = 16000;

std::int64_t unix_now(const common::Clock& clock);
bool is_regular_followed(const fs::path& path);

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

// The arbitration of transcript, live transcript, speakers and notes.
std::expected<RecordPlan, ImportError> arbitrate(Staged& s,
                                                 const records::SessionManifest& manifest,
                                                 const LibraryFit* fit);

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
                                         std::span<const std::int16_t> samples);
  // The staging folder, emptied of what an earlier run left, once.
  std::expected<void, ImportError> ready_work();
  // The re-import's siblings, now the writer's to rename or remove.
  std::vector<std::pair<fs::path, fs::path>> take_siblings() {
    return std::exchange(siblings_, {});
  }
  // The staging folder was renamed into place.
  void work_moved() { work_made_ = false; }
  void discard();

  bool first() const { return first_; }
  const fs::path& work() const { return work_; }

 private:
  fs::path target_;
  fs::path work_;
  bool first_;
  bool work_made_ = false;
  std::vector<std::pair<fs::path, fs::path>> siblings_;
};

std::string bytes_text(const sealfile::SecretBytes& bytes);
// A first import: everything into the staging folder, renamed into place.
// The chunk WAVs are already in the staging folder.
std::expected<void, ImportError> write_first_import(const WritePlan& plan, AudioStage& audio,
                                                    const fs::path& target,
                                                    const fs::path& sessions_dir);
// A re-import: every file first as a synced sibling sealed for its target,
// then the renames, the manifest last, under the folder's manifest lock.
// The chunk WAVs come staged already, as the first siblings.
std::expected<void, ImportError> write_reimport(const WritePlan& plan, AudioStage& audio,
                                                const fs::path& target,
                                                const fs::path& sessions_dir);

}  // namespace tamsu::phone_sync::import_steps
