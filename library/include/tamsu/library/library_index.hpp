// The library index: one row per session folder, newest first, as the
// library list shows it. Built by reading every manifest (on the library's
// pool) and kept in one process-wide cache, keyed by the sessions folder
// and its modification time; every change to what the index shows drops
// the cache (`invalidate_library_index`), since edits inside a session
// folder leave the folder's time alone. The cache also stands only while
// each folder that gave no row is as it was: a sync tool makes a folder
// before its files, or writes a manifest in place, without a change to the
// sessions folder's time. One row per session id: a folder copied whole
// (a file manager's "(1)", a sync tool's conflict copy) holds the manifest
// of the session it came from, and the folder named by the id is the row
// (else the first listed), since every command finds a session by its
// folder's name. A row names the survivor of a tag
// joined into another where its manifest kept the old id (a session that
// did not read at the merge); every write of tags.json drops the cache.
//
//   auto rows = load_library_index(ctx);         // VaultLocked first
//   auto json = library_listing_json(*rows);     // `list_sessions`' reply
//
// An invalidation that arrives while a build runs keeps that build from
// storing its rows, so an edit made meanwhile is never hidden by a cache
// filled from before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/library/file_cache.hpp"
#include "tamsu/library/library.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/manifest_views.hpp"

namespace tamsu::library {

struct LibraryRow {
  std::string session_id;
  std::int64_t created_at_unix_seconds = 0;
  std::optional<std::int64_t> finalized_at_unix_seconds;
  std::optional<std::uint64_t> duration_seconds;
  std::optional<std::string> title;
  std::vector<std::string> tag_ids;
  bool has_transcript = false;
  bool has_dedup = false;
  bool has_summary = false;
  bool interrupted = false;
  // Finished audio-only for want of a speech model: its transcript is made
  // once one is installed.
  bool transcript_needs_model = false;
  // How an unfinished session's finish stands, from its status and recovery
  // files: it failed (with the failure's text when one was kept), or it
  // stopped for its new voices to be named. None for a finished session
  // and for one whose finish runs or has not begun.
  enum class Finish : std::uint8_t { None, Failed, NeedsLabels };
  Finish finish = Finish::None;
  std::optional<std::string> finish_reason;
  std::optional<std::string> recording_kind;
  bool locked = false;
  bool waiting_for_key = false;
  // Not part of the listing's reply: the tag suggestions find a meeting's
  // series by it.
  std::optional<records::CalendarLink> calendar;
  // Nor these: the search reads the folder and matches the attendees'
  // names from the index (the folder's name is the search's session id).
  std::filesystem::path folder;
  std::vector<std::string> attendee_names;
  // The stamp of the manifest the row was read from, taken before the
  // read; none for a locked row and for a manifest that had not settled
  // by then (a change within the same tick could repeat its stamp).
  std::optional<FileStamp> manifest_stamp;
  bool operator==(const LibraryRow&) const = default;
};

// The rows, shared with the cache: never changed once made, so a listing
// of an unchanged library copies nothing.
using LibraryRows = std::shared_ptr<const std::vector<LibraryRow>>;

// VaultLocked while no content key is held (nothing read), and when the
// vault locked while the rows were read (none handed out); an empty list
// when the sessions folder cannot be examined; Io when it cannot be listed.
[[nodiscard]] Result<LibraryRows> load_library_index(const LibraryContext& ctx);
// One full scan, no cache.
[[nodiscard]] Result<std::vector<LibraryRow>> build_library_index(
    const std::filesystem::path& sessions_root, const LibraryContext& ctx);
// Empties the cache; any thread, never fails.
void invalidate_library_index();

// Whether a row is still what its folder's manifest gives: the manifest's
// stamp is the one the row was read under. A manifest replaced inside its
// folder (another machine's edit that a sync tool puts in place) leaves
// the cache standing until something drops it; a reader that must see the
// sessions as they are now (the search) reads such a row again.
// `manifest_now` is the stamp of the row's manifest taken now.
bool library_row_current(const LibraryRow& row, const FileStamp& manifest_now);
// The row of the same folder read from its manifest as it is now; none
// when the folder gives no row any more.
std::optional<LibraryRow> reread_library_row(const LibraryRow& row, const LibraryContext& ctx);

// The row of a session whose manifest cannot be opened for want of a key.
// Its time is the number the folder's name ends in ("tamsu-import-{s}-2"
// gives {s}; a phone's session renumbered on import, "tamsu-9000000000NN",
// names none), else key.json's modification time, else 0.
LibraryRow locked_library_row(const std::filesystem::path& folder, bool waiting_for_key);

// The chunks' durations, each index counted once; none for 0.
std::optional<std::uint64_t> summed_duration(const std::vector<records::ChunkView>& chunks);

// One row's thirteen fields; `interface_marks` adds the interface's own
// `transcript_missing`, `finish` ("failed" or "needs_labels") and
// `finish_reason` where they apply.
void write_library_row(json::Writer& w, const LibraryRow& row, bool interface_marks);
// The listing's reply: a compact array of the rows' thirteen fields.
std::string library_rows_json(const std::vector<LibraryRow>& rows);
// The same for rows of the index, written once per set of rows: a listing
// of an unchanged library copies the reply it wrote before.
std::shared_ptr<const std::string> library_listing_json(const LibraryRows& rows);

}  // namespace tamsu::library
