// The profile's tags (`tags.json`): every read and write of the file by the
// core. Reads go through the file cache; every write takes the one tags
// lock, reads the file from disk (never the cache), replaces it atomically
// and drops the cache entry and the library index (whose rows follow the
// file's joins).
//
//   auto tags = list_tags(ctx);                     // use counts from the index
//   auto tag = create_tag(ctx, {.name = "Work", .color_hex = "#00ff00"});
//   auto n = delete_tag(ctx, id, /*force=*/true);   // sessions detached first
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/library/id_redirects.hpp"
#include "tamsu/library/library.hpp"
#include "tamsu/records/tags.hpp"

namespace tamsu::library {

inline constexpr std::string_view kTagsFile = "tags.json";

// The file on disk: a missing file or one that is no regular file reads as
// the empty file (version 1); Io when it cannot be read; Config "parse
// tags.json: {}" when it does not read as a tags file.
[[nodiscard]] Result<records::TagsFile> read_tags_file(const std::filesystem::path& path);
// Through the file cache.
[[nodiscard]] Result<records::TagsFile> load_tags(const std::filesystem::path& profile_dir);
// Replaces the whole file under the tags lock (library migrations, merges).
[[nodiscard]] Result<void> save_tags(const std::filesystem::path& profile_dir,
                                     const records::TagsFile& file);
// One read-modify-write under the tags lock: the file as it is on disk (a
// missing one as the empty file), the change, and a write only when the
// change altered the file's bytes. A failed change writes nothing.
[[nodiscard]] Result<void> edit_tags_file(
    const std::filesystem::path& profile_dir,
    const std::function<Result<void>(records::TagsFile&)>& change);

// "#" and three or six ASCII hex digits; Config "color must start with #"
// or "invalid color hex: {}".
[[nodiscard]] Result<void> check_color_hex(std::string_view color);
// Equal length and equal bytes once "A"-"Z" are folded; other letters must
// match exactly.
bool names_equal_ignoring_ascii_case(std::string_view a, std::string_view b);
// A vocabulary as stored: none for null or blank, else trimmed and cut to
// its first 2048 characters.
std::optional<std::string> normalize_vocab_md(const std::optional<std::string>& text);

// Every tag with `use_count` the number of library rows carrying it (0 for
// all when the index cannot be had), most used first, then by lower-cased
// name, ties in file order.
[[nodiscard]] Result<std::vector<records::Tag>> list_tags(const LibraryContext& ctx);
// The listed tags whose lower-cased name holds the lower-cased query.
[[nodiscard]] Result<std::vector<records::Tag>> search_tags(const LibraryContext& ctx,
                                                            std::string_view query);
[[nodiscard]] Result<records::Tag> create_tag(const LibraryContext& ctx,
                                              const records::CreateTagRequest& req);
// Checked in order: the colour, the name, the id ("no tag with id {}").
[[nodiscard]] Result<records::Tag> update_tag(const LibraryContext& ctx,
                                              const records::UpdateTagRequest& req);
struct TagDeletion {
  // The sessions that carried the tag and were detached from it.
  std::uint32_t detached = 0;
  // The sessions whose manifest did not read (a locked vault, a key still
  // awaited), by id: they may still name the tag's id, which then names no
  // tag (the screens and the recording start leave it out).
  std::vector<std::string> unread;
  bool operator==(const TagDeletion&) const = default;
};
// Without force and with sessions carrying the tag, or sessions whose
// manifest does not read (they may carry it): TagInUse, nothing changed.
// Otherwise the sessions that read are detached first; only when every one
// is, the tag goes and its tombstone is written (an unknown id still gets
// one). A failed detach leaves the tag in place. Io when the sessions
// folder cannot be listed: nothing is known, nothing changes; a tags.json
// that does not read fails it too, before any session is detached.
[[nodiscard]] Result<TagDeletion> delete_tag(const LibraryContext& ctx, std::string_view id,
                                             bool force);
// The ids of the sessions whose manifest carries the tag, in listing order
// (none when the sessions folder cannot be listed).
std::vector<std::string> sessions_referencing_tag(const LibraryContext& ctx, std::string_view id);

struct TagResolution {
  // False when tags.json is there but cannot be read: nothing can be told.
  bool readable = true;
  std::set<std::string> live;
  IdRedirects redirects;
};
// Of a tags file read already; `load_tag_resolution` through the file cache.
TagResolution tag_resolution_of(const records::TagsFile& file);
TagResolution load_tag_resolution(const std::filesystem::path& profile_dir);
// A session that did not read when its tag was joined into another still
// names the old id: the survivor in its place. Each id once, in order (a
// manifest may name one twice: the audio import stores the ids as given).
std::vector<std::string> follow_joined_tag_ids(std::vector<std::string> ids,
                                               const std::map<std::string, std::string>& joined);
// The ids as the profile knows them, in order without repeats: live ones
// kept, merged ones replaced by their survivor, deleted and unknown ones
// dropped; all kept as given when the file could not be read.
std::vector<std::string> known_tag_ids_of(const TagResolution& resolution,
                                          const std::vector<std::string>& ids);

}  // namespace tamsu::library
