#include "tamsu/library/library_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "index_testing.hpp"
#include "tamsu/common/settled_file.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/library/file_cache.hpp"
#include "tamsu/library/pool.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

// A folder of the sessions folder that gave no row: its manifest was not
// there yet, or did not read. A sync tool makes a folder before its files
// and may write a manifest in place, and neither changes the sessions
// folder's time: the cached rows stand only while each of these is as it
// was.
struct Unlisted {
  fs::path manifest;
  // None: no regular file was there; it counts once there is one.
  std::optional<FileStamp> stamp;
};
using UnlistedFolders = std::shared_ptr<const std::vector<Unlisted>>;

bool unlisted_changed(const Unlisted& folder) {
  if (!folder.stamp) return syncsafe::is_regular(folder.manifest);
  return file_stamp(folder.manifest) != *folder.stamp;
}

struct IndexCache {
  std::mutex mutex;
  // Bumped by every invalidation: a build that started under an older
  // generation must not store what it read.
  std::uint64_t generation = 0;
  std::string root;
  FileStamp stamp;
  LibraryRows rows;
  UnlistedFolders unlisted;
};

IndexCache& index_cache() {
  static IndexCache* cache = new IndexCache();
  return *cache;
}

std::function<void()>& build_hook() {
  static std::function<void()> hook;
  return hook;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parsed with its sign, so the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

bool only_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// New folders are "tamsu-{s}", "tamsu-note-{s}" or "tamsu-import-{s}", with
// "-2" … "-1000" when the name was taken: that number is no date.
std::optional<std::int64_t> numbered_folder_time(std::string_view name) {
  for (std::string_view prefix : {"tamsu-import-", "tamsu-note-", "tamsu-"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view seconds = rest.substr(0, dash);
    const std::string_view suffix = rest.substr(dash + 1);
    if (!only_digits(seconds) || !only_digits(suffix) || suffix.size() > 4) return std::nullopt;
    const auto number = parse_signed(suffix);
    if (!number || *number < 1 || *number > 1000) return std::nullopt;
    return parse_signed(seconds);
  }
  return std::nullopt;
}

std::int64_t key_file_time(const fs::path& folder) {
  struct stat info {};
  if (::stat((folder / "key.json").c_str(), &info) != 0) return 0;
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(info.st_mtim.tv_sec));
}

std::optional<sealfile::ContentPublicKey> key_file_key(const fs::path& folder) {
  auto bytes = syncsafe::read_retrying(folder / "key.json");
  if (!bytes) return std::nullopt;
  auto key = sealfile::decode_key_file(*bytes);
  if (!key) return std::nullopt;
  return *key;
}

bool awaits(const LibraryContext& ctx, const std::optional<sealfile::ContentPublicKey>& key) {
  return ctx.awaits_content_key && ctx.awaits_content_key(key);
}

// A finish that gave up after its restarts says so in its recovery file;
// one that failed or stopped at the label gate, in its status.
void read_finish(const fs::path& folder, LibraryRow& row) {
  records::FinalizeRecovery recovery = records::read_finalize_recovery(folder);
  if (recovery.failed) {
    row.finish = LibraryRow::Finish::Failed;
    row.finish_reason = std::move(recovery.reason);
    return;
  }
  auto status = records::read_finalize_status(folder);
  if (!status || !*status) return;
  if ((*status)->stage == "error") {
    row.finish = LibraryRow::Finish::Failed;
    row.finish_reason = std::move((*status)->message);
  } else if ((*status)->stage == "awaiting-labels") {
    row.finish = LibraryRow::Finish::NeedsLabels;
  }
}

LibraryRow row_from_view(const fs::path& folder, records::IndexManifestView view,
                         const std::map<std::string, std::string>& joined_tags) {
  LibraryRow row;
  row.session_id = std::move(view.session_id);
  row.created_at_unix_seconds = view.created_at_unix_seconds;
  row.finalized_at_unix_seconds = view.finalized_at_unix_seconds;
  row.duration_seconds = summed_duration(view.chunks);
  row.title = std::move(view.title);
  row.tag_ids = follow_joined_tag_ids(std::move(view.tag_ids), joined_tags);
  row.has_transcript = syncsafe::is_regular(folder / sessions::kTranscriptFile);
  row.has_dedup = syncsafe::is_regular(folder / sessions::kDedupTranscriptFile);
  row.has_summary = syncsafe::is_regular(folder / "summary.md");
  row.interrupted = view.interrupted;
  if (!row.finalized_at_unix_seconds) {
    read_finish(folder, row);
  } else if (!row.has_transcript) {
    auto status = records::read_finalize_status(folder);
    row.transcript_needs_model = status && *status && (*status)->stage == "done" &&
                                 (*status)->message == records::kAudioOnlyStatusMessage;
  }
  row.recording_kind = std::move(view.recording_kind);
  row.calendar = records::calendar_link_or_none(view.calendar);
  row.folder = folder;
  for (records::AttendeeView& attendee : view.attendees)
    row.attendee_names.push_back(std::move(attendee.display_name));
  return row;
}

// A folder's row, or none for a manifest that is broken in any way other
// than a missing key.
std::optional<LibraryRow> folder_row(const fs::path& folder, const LibraryContext& ctx,
                                     const std::map<std::string, std::string>& joined_tags) {
  auto bytes = sealfile::read_session_file(folder / sessions::kManifestFile);
  if (!bytes) {
    const syncsafe::IoError& error = bytes.error();
    if (error.kind() == syncsafe::IoErrorKind::PermissionDenied) {
      return locked_library_row(folder, awaits(ctx, key_file_key(folder)));
    }
    const sealfile::SealError* sealing = sealfile::seal_error_in(error);
    if (sealing != nullptr && sealing->kind() == sealfile::SealErrorKind::Auth) {
      // A manifest that does not authenticate under the key the folder
      // gives: waiting when a key is awaited at all, or when none is held.
      const bool waiting =
          awaits(ctx, std::nullopt) || sealfile::sealing_state().held_content_keys().empty();
      return locked_library_row(folder, waiting);
    }
    return std::nullopt;
  }
  auto view = records::decode_index_manifest_view(syncsafe::as_text(*bytes));
  if (!view) return std::nullopt;
  return row_from_view(folder, std::move(*view), joined_tags);
}

void write_text_or_null(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.write_string(*text);
  } else {
    w.write_null();
  }
}

}  // namespace

namespace testing {
void set_index_build_hook(std::function<void()> hook) { build_hook() = std::move(hook); }
}  // namespace testing

std::optional<std::uint64_t> summed_duration(const std::vector<records::ChunkView>& chunks) {
  std::set<std::uint32_t> seen;
  std::uint64_t total = 0;
  for (const records::ChunkView& chunk : chunks) {
    if (chunk.index && !seen.insert(*chunk.index).second) continue;
    const std::uint64_t add = chunk.duration_seconds.value_or(0);
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
  }
  if (total == 0) return std::nullopt;
  return total;
}

LibraryRow locked_library_row(const fs::path& folder, bool waiting_for_key) {
  LibraryRow row;
  row.session_id = common::utf8_lossy(folder.filename().string());
  const std::string_view name = row.session_id;
  std::optional<std::int64_t> time = numbered_folder_time(name);
  // A phone's session renumbered on import is named by a count.
  if (!time && !records::is_renumbered_session_id(name)) {
    const auto dash = name.rfind('-');
    time = parse_signed(dash == std::string_view::npos ? name : name.substr(dash + 1));
  }
  row.created_at_unix_seconds = time ? *time : key_file_time(folder);
  row.locked = true;
  row.waiting_for_key = waiting_for_key;
  return row;
}

namespace {

// The folder's row with the stamp its manifest had before the read
// (`stamp`), kept in the row when it had settled at `looked_at_ns`.
std::optional<LibraryRow> stamped_folder_row(const fs::path& folder, const LibraryContext& ctx,
                                             const std::map<std::string, std::string>& joined_tags,
                                             std::int64_t looked_at_ns, FileStamp& stamp) {
  stamp = file_stamp(folder / sessions::kManifestFile);
  std::optional<LibraryRow> row = folder_row(folder, ctx, joined_tags);
  if (row && !row->locked && stamp.file && file_stamp_settled(stamp, looked_at_ns))
    row->manifest_stamp = stamp;
  return row;
}

// The scan; `unlisted`, when given, receives the folders that gave no row.
Result<std::vector<LibraryRow>> scan_library(const fs::path& sessions_root,
                                             const LibraryContext& ctx,
                                             std::vector<Unlisted>* unlisted) {
  std::vector<fs::path> without_manifest;
  auto folders = sessions::list_session_dirs(sessions_root, unlisted ? &without_manifest : nullptr);
  if (!folders) return std::unexpected(LibraryError::from_io(folders.error()));
  // Every write of tags.json drops the index, so rows follow its joins.
  const std::map<std::string, std::string> joined_tags =
      load_tag_resolution(ctx.profile_dir).redirects.joined;
  std::vector<std::optional<LibraryRow>> found(folders->size());
  // Taken before the read, so a manifest written after it differs.
  const std::int64_t looked_at_ns = common::settle_clock_ns(*ctx.clock);
  std::vector<FileStamp> stamps(folders->size());
  for_each_on_library_pool(folders->size(), [&](std::size_t i) {
    found[i] = stamped_folder_row((*folders)[i], ctx, joined_tags, looked_at_ns, stamps[i]);
  });
  if (unlisted) {
    for (const fs::path& folder : without_manifest)
      unlisted->push_back({folder / sessions::kManifestFile, std::nullopt});
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) unlisted->push_back({(*folders)[i] / sessions::kManifestFile, stamps[i]});
    }
  }
  // One row per session id. A folder copied whole (a file manager's "(1)",
  // a sync tool's conflict copy) carries the manifest of the session it
  // came from; every command finds a session by its folder's name, so the
  // folder that has the id for its name is the session, else the first
  // listed.
  std::vector<LibraryRow> rows;
  rows.reserve(found.size());
  std::map<std::string, std::size_t> listed_at;
  auto named_by_id = [](const LibraryRow& row) {
    return row.folder.filename().native() == row.session_id;
  };
  for (auto& row : found) {
    if (!row) continue;
    const auto [at, fresh] = listed_at.try_emplace(row->session_id, rows.size());
    if (fresh) {
      rows.push_back(std::move(*row));
    } else if (!named_by_id(rows[at->second]) && named_by_id(*row)) {
      rows[at->second] = std::move(*row);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const LibraryRow& a, const LibraryRow& b) {
    return a.created_at_unix_seconds > b.created_at_unix_seconds;
  });
  return rows;
}

}  // namespace

Result<std::vector<LibraryRow>> build_library_index(const fs::path& sessions_root,
                                                    const LibraryContext& ctx) {
  return scan_library(sessions_root, ctx, nullptr);
}

Result<LibraryRows> load_library_index(const LibraryContext& ctx) {
  // Taken before the look for a key: a lock while the rows are read moves
  // it, and the rows read under the keys before it are no answer after.
  const std::uint64_t clears = sealfile::sealing_state().clear_count();
  if (!sealfile::sealing_state().has_content_keys())
    return std::unexpected(LibraryError::vault_locked());
  const fs::path root = ctx.sessions_root();
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) return std::make_shared<const std::vector<LibraryRow>>();
  // Taken before the stamps: rows are kept only while the sessions folder
  // and the manifests they stand on had settled by then, since entries
  // added within one tick of its clock (a sync tool's folders) leave the
  // folder's device, inode, size and time as they were.
  const std::int64_t looked_at_ns = common::settle_clock_ns(*ctx.clock);
  const FileStamp stamp = file_stamp(root);
  const std::string key = path_key(root);
  IndexCache& cache = index_cache();
  std::uint64_t generation = 0;
  LibraryRows cached;
  UnlistedFolders cached_unlisted;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.rows && cache.root == key && cache.stamp == stamp) {
      cached = cache.rows;
      cached_unlisted = cache.unlisted;
    }
    generation = cache.generation;
  }
  if (cached && (!cached_unlisted || std::ranges::none_of(*cached_unlisted, unlisted_changed)))
    return cached;
  auto unlisted = std::make_shared<std::vector<Unlisted>>();
  auto built = scan_library(root, ctx, unlisted.get());
  if (!built) return std::unexpected(std::move(built.error()));
  if (const auto& hook = build_hook()) hook();
  if (sealfile::sealing_state().clear_count() != clears)
    return std::unexpected(LibraryError::vault_locked());
  auto rows = std::make_shared<const std::vector<LibraryRow>>(std::move(*built));
  const bool settled = file_stamp_settled(stamp, looked_at_ns) &&
                       std::ranges::all_of(*unlisted, [&](const Unlisted& folder) {
                         return !folder.stamp || file_stamp_settled(*folder.stamp, looked_at_ns);
                       });
  std::lock_guard lock(cache.mutex);
  if (settled && cache.generation == generation) {
    cache.root = key;
    cache.stamp = stamp;
    cache.rows = rows;
    cache.unlisted = std::move(unlisted);
  }
  return rows;
}

bool library_row_current(const LibraryRow& row, const FileStamp& manifest_now) {
  return row.manifest_stamp && manifest_now == *row.manifest_stamp;
}

std::optional<LibraryRow> reread_library_row(const LibraryRow& row, const LibraryContext& ctx) {
  const std::int64_t looked_at_ns = common::settle_clock_ns(*ctx.clock);
  FileStamp stamp;
  return stamped_folder_row(row.folder, ctx, load_tag_resolution(ctx.profile_dir).redirects.joined,
                            looked_at_ns, stamp);
}

void invalidate_library_index() {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  cache.generation += 1;
  cache.rows.reset();
}

void write_library_row(json::Writer& w, const LibraryRow& row, bool interface_marks) {
  w.begin_object();
  w.member("session_id", row.session_id);
  w.member("created_at_unix_seconds", row.created_at_unix_seconds);
  w.member("finalized_at_unix_seconds", row.finalized_at_unix_seconds);
  w.member("duration_seconds", row.duration_seconds);
  w.key("title");
  write_text_or_null(w, row.title);
  w.key("tag_ids");
  w.write_list(row.tag_ids, [](json::Writer& out, const std::string& id) { out.write(id); });
  w.member("has_transcript", row.has_transcript);
  w.member("has_dedup", row.has_dedup);
  w.member("has_summary", row.has_summary);
  w.member("interrupted", row.interrupted);
  if (interface_marks && row.transcript_needs_model) {
    w.member("transcript_missing", std::string_view("no-model"));
  }
  if (interface_marks && row.finish != LibraryRow::Finish::None) {
    w.member("finish", std::string_view(row.finish == LibraryRow::Finish::Failed ? "failed"
                                                                                 : "needs_labels"));
    if (row.finish_reason) w.member("finish_reason", *row.finish_reason);
  }
  w.key("recording_kind");
  write_text_or_null(w, row.recording_kind);
  w.member("locked", row.locked);
  w.member("waiting_for_key", row.waiting_for_key);
  w.end_object();
}

std::string library_rows_json(const std::vector<LibraryRow>& rows) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false, 128 + rows.size() * 320});
  w.begin_list();
  for (const LibraryRow& row : rows) write_library_row(w, row, true);
  w.end_list();
  // Rows hold only texts and numbers: the writer has nothing to refuse.
  return std::move(w).finish().value_or("[]");
}

std::shared_ptr<const std::string> library_listing_json(const LibraryRows& rows) {
  static std::mutex mutex;
  // Weak: an index dropped by an invalidation takes its reply with it.
  static std::weak_ptr<const std::vector<LibraryRow>> written_for;
  static std::shared_ptr<const std::string> written;
  {
    std::lock_guard lock(mutex);
    if (auto held = written_for.lock(); held && held == rows) return written;
  }
  auto json = std::make_shared<const std::string>(library_rows_json(*rows));
  std::lock_guard lock(mutex);
  written_for = rows;
  written = json;
  return json;
}

}  // namespace tamsu::library
