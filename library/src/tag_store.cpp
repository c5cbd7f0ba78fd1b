/*
 * Keeps a profile's tags and the tombstones of deleted or joined ones in a single JSON file, and
 * answers which sessions use a tag. Plain reads go through a cache, while edits read the file
 * afresh under one process-wide lock, change it in memory and write it whole. A successful write
 * then drops the cached file and the library index. Deleting also touches the sessions, which are
 * made to let go of the tag before the tag itself is removed. The functions at the end turn the
 * tombstones into redirects, so that ids still held by sessions can be mapped to the tags that
 * replaced them.
 */
#include "tamsu/library/tag_store.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "profile_file.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/library/file_cache.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/transcript/transcript.hpp"
#include "tamsu/transcript/vocabulary.hpp"
#include "text_scan.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

// Serialises every read-modify-write of tags.json in the process.
std::mutex& tags_lock() {
  // Built on first use, which the language makes thread-safe. The mutex is not recursive, so code
  // that already holds it must call write_tags_locked and not save_tags or edit_tags_file, which
  // would lock again.
  static std::mutex mutex;
  return mutex;
}

fs::path tags_path(const fs::path& profile_dir) { return profile_dir / kTagsFile; }

// The caller holds the tags lock.
Result<void> write_tags_locked(const fs::path& profile_dir, const records::TagsFile& file) {
  const fs::path path = tags_path(profile_dir);
  // A failed write returns before the cache and the index are dropped, since the file they were
  // built from has not been replaced.
  if (auto written = write_profile_file(path, records::serialize_tags_file(file)); !written)
    return written;
  invalidate_cached_file(path);
  // The index's rows follow the file's joins.
  invalidate_library_index();
  return {};
}

// Text of white space alone counts as none; create_tag and update_tag use this to store no prompt
// instead of a blank one.
bool has_visible_text(std::string_view text) { return !common::trim_white_space(text).empty(); }

bool ascii_is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes outside A to Z pass through unchanged, so the bytes of multi-byte UTF-8 characters are
// never altered.
char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns the trimmed name as its own string, so it does not depend on the request's text. Callers
// compare and store this form, which makes " Ops " and "Ops" the same name.
Result<std::string> checked_name(std::string_view name) {
  const std::string_view trimmed = common::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(LibraryError::config("tag name is empty"));
  return std::string(trimmed);
}

// Must run with the tags lock held on a freshly read file, or another edit could add the name
// between this test and the write. own_id leaves out the tag being renamed, so "Ops" can become
// "OPS".
Result<void> refuse_duplicate_name(const records::TagsFile& file, std::string_view name,
                                   std::string_view own_id) {
  for (const records::Tag& tag : file.tags) {
    if (tag.id != own_id && names_equal_ignoring_ascii_case(tag.name, name)) {
      return std::unexpected(LibraryError::config(
          fmt::format("a tag named {} already exists", common::echoed_text(name))));
    }
  }
  return {};
}

}  // namespace

// Reads from disk without the cache. The edits below start from this, so they build on what the
// file holds now and not on a remembered copy.
Result<records::TagsFile> read_tags_file(const fs::path& path) {
  return read_profile_file<records::TagsFile>(path, records::deserialize_tags_file);
}

Result<records::TagsFile> load_tags(const fs::path& profile_dir) {
  return cached_load<records::TagsFile>(tags_path(profile_dir), read_tags_file);
}

// Replaces the whole file with what the caller passes. A change based on an earlier read belongs
// in edit_tags_file, which holds the lock across both the read and the write.
Result<void> save_tags(const fs::path& profile_dir, const records::TagsFile& file) {
  std::lock_guard lock(tags_lock());
  return write_tags_locked(profile_dir, file);
}

// The change runs with the tags lock held, so it must not call anything here that takes the lock.
// If it returns an error, the file stays as it was, whatever was done to the copy in memory.
Result<void> edit_tags_file(const fs::path& profile_dir,
                            const std::function<Result<void>(records::TagsFile&)>& change) {
  std::lock_guard lock(tags_lock());
  auto file = read_tags_file(tags_path(profile_dir));
  if (!file) return std::unexpected(file.error());
  // Before and after are compared in serialized form, so the order of entries counts as well as
  // their values. Equal text skips the write and leaves the cache and index in place.
  const std::string before = records::serialize_tags_file(*file);
  if (auto changed = change(*file); !changed) return changed;
  if (records::serialize_tags_file(*file) == before) return {};
  return write_tags_locked(profile_dir, *file);
}

Result<void> check_color_hex(std::string_view color) {
  // The empty test comes first because front() on an empty view is undefined.
  if (color.empty() || color.front() != '#')
    return std::unexpected(LibraryError::config("color must start with #"));
  // Four or seven characters, the # included: "#fff" and "#a1b2c3" pass, while "#ffff" fails on
  // length and "#ggg" on its digits.
  const bool valid = (color.size() == 4 || color.size() == 7) &&
                     std::all_of(color.begin() + 1, color.end(), ascii_is_hex);
  if (!valid)
    return std::unexpected(LibraryError::config(fmt::format("invalid color hex: {}", color)));
  return {};
}

// Compares byte by byte after folding A to Z: "Ops" equals "OPS", but accented letters that differ
// in case stay different. Folding never changes the length, so unequal sizes can be settled at
// once.
bool names_equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

// Returns the tags by falling use, then by name without regard to case. The counts come from the
// library index, not from the tags file.
Result<std::vector<records::Tag>> list_tags(const LibraryContext& ctx) {
  auto file = load_tags(ctx.profile_dir);
  if (!file) return std::unexpected(std::move(file.error()));
  std::map<std::string, std::uint32_t, std::less<>> counts;
  // Without the index (a locked vault) every count is 0, not a failure.
  if (auto rows = load_library_index(ctx)) {
    for (const LibraryRow& row : **rows) {
      for (const std::string& id : row.tag_ids) counts[id] += 1;
    }
  }
  // Holds each lowered name beside its tag, so names are lowered once and not again at every
  // comparison of the sort.
  struct Keyed {
    records::Tag tag;
    std::string lowered;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(file->tags.size());
  for (records::Tag& tag : file->tags) {
    auto count = counts.find(tag.id);
    // Overwrites whatever count the file held; a tag that no row mentions gets 0.
    tag.use_count = count == counts.end() ? 0 : count->second;
    // Must be taken before the next line moves the tag, and its name with it, into the list.
    std::string lowered = transcript::lower_case(tag.name);
    keyed.push_back({std::move(tag), std::move(lowered)});
  }
  // With uses b 3, z 5 and A 3 the order is z, A, b. Tags equal in both use and lowered name keep
  // their order in the file.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.tag.use_count != b.tag.use_count) return a.tag.use_count > b.tag.use_count;
    return a.lowered < b.lowered;
  });
  std::vector<records::Tag> out;
  out.reserve(keyed.size());
  for (Keyed& entry : keyed) out.push_back(std::move(entry.tag));
  return out;
}

// Filters the list from list_tags without reordering it, so hits keep the order by use and name.
Result<std::vector<records::Tag>> search_tags(const LibraryContext& ctx, std::string_view query) {
  auto listed = list_tags(ctx);
  if (!listed) return listed;
  // Folded as the session search folds, so a name typed in capitals up to
  // a sigma finds the tags it starts.
  const std::string wanted = detail::search_lower_case(query);
  // The folded query may stand anywhere in the name, not just at its start. An empty folded query
  // is found in every name and so keeps the whole list.
  std::erase_if(*listed, [&](const records::Tag& tag) {
    return detail::search_lower_case(tag.name).find(wanted) == std::string::npos;
  });
  return listed;
}

// Color and name are checked before the lock, as they need nothing from the file. Uniqueness has
// to be checked under it, or two calls at once could both add the same name.
Result<records::Tag> create_tag(const LibraryContext& ctx, const records::CreateTagRequest& req) {
  if (auto color = check_color_hex(req.color_hex); !color) return std::unexpected(color.error());
  auto name = checked_name(req.name);
  if (!name) return std::unexpected(name.error());
  std::lock_guard lock(tags_lock());
  auto file = read_tags_file(tags_path(ctx.profile_dir));
  if (!file) return std::unexpected(file.error());
  if (auto unique = refuse_duplicate_name(*file, *name, {}); !unique)
    return std::unexpected(unique.error());
  records::Tag tag;
  tag.id = common::new_uuid_string();
  tag.name = std::move(*name);
  tag.color_hex = req.color_hex;
  // A prompt with visible text is stored as given, outer white space included; the trimming serves
  // the test alone.
  if (req.prompt_md && has_visible_text(*req.prompt_md)) tag.prompt_md = req.prompt_md;
  tag.vocab_md = transcript::normalize_vocabulary_text(req.vocab_md);
  tag.created_at_unix_seconds = ctx.now();
  tag.updated_at_unix_seconds = tag.created_at_unix_seconds;
  file->tags.push_back(tag);
  if (auto written = write_tags_locked(ctx.profile_dir, *file); !written)
    return std::unexpected(written.error());
  return tag;
}

// Fields absent from the request keep their values. Every check comes before the first change to
// the tag, and a taken name is reported ahead of an unknown id because the lookup follows the name
// checks.
Result<records::Tag> update_tag(const LibraryContext& ctx, const records::UpdateTagRequest& req) {
  if (req.color_hex) {
    if (auto color = check_color_hex(*req.color_hex); !color) return std::unexpected(color.error());
  }
  std::lock_guard lock(tags_lock());
  auto file = read_tags_file(tags_path(ctx.profile_dir));
  if (!file) return std::unexpected(file.error());
  std::optional<std::string> name;
  if (req.name) {
    auto checked = checked_name(*req.name);
    if (!checked) return std::unexpected(checked.error());
    if (auto unique = refuse_duplicate_name(*file, *checked, req.id); !unique)
      return std::unexpected(unique.error());
    name = std::move(*checked);
  }
  auto found = std::ranges::find(file->tags, req.id, &records::Tag::id);
  if (found == file->tags.end())
    return std::unexpected(
        LibraryError::config(fmt::format("no tag with id {}", common::echoed_text(req.id))));
  // Refers into the vector, so nothing may be added to or erased from file->tags while it is in
  // use.
  records::Tag& tag = *found;
  if (name) tag.name = std::move(*name);
  if (req.color_hex) tag.color_hex = *req.color_hex;
  // Setting a blank prompt clears it, just as Clear does. An action that is neither Set nor Clear
  // falls through both branches and keeps the old prompt.
  if (req.prompt_md.action == records::PatchAction::Clear ||
      (req.prompt_md.action == records::PatchAction::Set &&
       !has_visible_text(req.prompt_md.text))) {
    tag.prompt_md.reset();
  } else if (req.prompt_md.action == records::PatchAction::Set) {
    tag.prompt_md = req.prompt_md.text;
  }
  // There is no blank test here as there is for the prompt: the text goes to the normalizer and
  // its result is stored.
  if (req.vocab_md.action == records::PatchAction::Clear) {
    tag.vocab_md.reset();
  } else if (req.vocab_md.action == records::PatchAction::Set) {
    tag.vocab_md = transcript::normalize_vocabulary_text(req.vocab_md.text);
  }
  // The tag's last time goes in along with now, because a stored stamp can lie ahead of this
  // clock. A tag never updated counts from its creation.
  tag.updated_at_unix_seconds = records::edit_time_over(
      tag.updated_at_unix_seconds.value_or(tag.created_at_unix_seconds), ctx.now());
  records::Tag changed = tag;
  if (auto written = write_tags_locked(ctx.profile_dir, *file); !written)
    return std::unexpected(written.error());
  return changed;
}

namespace {

// The two lists count different things: carrying holds one name per session and feeds the counts
// shown to the user, while naming holds folders to rewrite, so copies and dismissed suggestions
// can make it longer.
struct TagReferences {
  // Sessions carrying the tag, in listing order, each once: of a folder
  // copied whole (a sync tool's conflict copy holds the manifest of the
  // session it came from) and its session, the folder named by the id, else
  // the first listed, as the library lists them.
  std::vector<std::string> carrying;
  // Every folder whose tags or dismissed suggestions name it.
  std::vector<fs::path> naming;
  // Sessions whose manifest did not read: whether they carry it is unknown.
  std::vector<std::string> unread;
};

Result<TagReferences> find_tag_references(const LibraryContext& ctx, std::string_view id) {
  TagReferences refs;
  auto folders = sessions::list_session_dirs(ctx.sessions_root());
  if (!folders) return std::unexpected(LibraryError::from_io(folders.error()));
  struct Seen {
    bool carries = false;
    bool names = false;
    std::string session;
  };
  // One slot per folder, filled by index. Each callback writes to its own slot alone, so the
  // result below follows the listing order whatever order the manifests are read in.
  std::vector<Seen> seen(folders->size());
  const std::vector<std::size_t> unread =
      for_each_manifest(*folders, [&](std::size_t i, const records::SessionManifest& manifest) {
        seen[i].session = manifest.session_id;
        seen[i].carries = std::ranges::find(manifest.tag_ids, id) != manifest.tag_ids.end();
        seen[i].names =
            seen[i].carries || std::ranges::find(manifest.dismissed_suggested_tag_ids, id) !=
                                   manifest.dismissed_suggested_tag_ids.end();
      });
  // Maps a session id to its place in refs.carrying, so a later folder of the same session can
  // replace the name there instead of adding to the count.
  std::map<std::string, std::size_t, std::less<>> carried_at;
  for (std::size_t i = 0; i < folders->size(); ++i) {
    if (seen[i].names) refs.naming.push_back((*folders)[i]);
    if (!seen[i].carries) continue;
    std::string name = common::utf8_lossy((*folders)[i].filename().string());
    // The size is taken before the push, so it is the index the new name will get. Example:
    // folders "s1 copy" and "s1" both hold session id "s1". The first fills place 0, the second
    // finds it taken and, being named by the id, replaces it, leaving one entry, "s1".
    const auto [at, fresh] = carried_at.try_emplace(seen[i].session, refs.carrying.size());
    if (fresh) {
      refs.carrying.push_back(std::move(name));
    } else if (refs.carrying[at->second] != seen[i].session && name == seen[i].session) {
      refs.carrying[at->second] = std::move(name);
    }
  }
  for (std::size_t i : unread)
    refs.unread.push_back(common::utf8_lossy((*folders)[i].filename().string()));
  return refs;
}

// The unread count appears only when there is one. With 0 carrying and 1 unread the text still
// explains the refusal, which a bare "0 session(s)" would not.
std::string in_use_text(std::size_t carrying, std::size_t unread) {
  if (unread == 0)
    return fmt::format("{} session(s) reference this tag \u2014 pass force to detach and delete",
                       carrying);
  return fmt::format(
      "{} session(s) reference this tag and {} could not be read (they may too) \u2014 pass "
      "force to detach it from the sessions that read and delete",
      carrying, unread);
}

}  // namespace

// An empty answer also stands for a folder listing that failed, and unread sessions are not
// reported. delete_tag therefore calls find_tag_references itself, where it can tell these apart.
std::vector<std::string> sessions_referencing_tag(const LibraryContext& ctx, std::string_view id) {
  auto refs = find_tag_references(ctx, id);
  return refs ? std::move(refs->carrying) : std::vector<std::string>{};
}

// Without force, a known or possible use refuses before anything is changed. With force, the
// sessions that read are detached and the unread ones are returned to the caller. An id that no
// tag has is not refused; it goes through the same steps.
Result<TagDeletion> delete_tag(const LibraryContext& ctx, std::string_view id, bool force) {
  auto refs = find_tag_references(ctx, id);
  if (!refs) return std::unexpected(std::move(refs.error()));
  TagDeletion deletion;
  // Counted before the sessions are rewritten, and in sessions, not folders, so a copied folder
  // does not raise it.
  deletion.detached = static_cast<std::uint32_t>(refs->carrying.size());
  deletion.unread = std::move(refs->unread);
  // A session that did not read may carry the tag: its count is unknown,
  // which refuses as a known use does.
  if (!force && (deletion.detached > 0 || !deletion.unread.empty())) {
    return std::unexpected(LibraryError::of(
        LibraryError::Kind::TagInUse, in_use_text(deletion.detached, deletion.unread.size())));
  }
  // A file that does not read now would refuse the deletion only after the
  // sessions had let go of the tag, which it would then keep, carried by
  // none of them.
  if (auto readable = read_tags_file(tags_path(ctx.profile_dir)); !readable)
    return std::unexpected(std::move(readable.error()));
  const std::int64_t now = ctx.now();
  // Detached first: a tag removed while sessions still carry it would leave
  // them naming an id nothing resolves, so a failure here keeps the tag.
  // The sessions that did not read keep naming it: an id that then names
  // no tag, which the screens and the recording start leave out.
  IdRedirects gone;
  gone.gone[std::string(id)] = now;
  // Takes refs->naming and not carrying, so copies of a session and sessions that merely dismissed
  // the tag as a suggestion are rewritten too.
  if (auto detached = rewrite_sessions_for_merged_ids(refs->naming, RecordKind::Tags, gone);
      !detached) {
    return std::unexpected(detached.error());
  }
  // The lock is taken only after the session rewrites, so other tag edits may have run meanwhile.
  // The file is read again here for that reason; the earlier read just tested that it could be
  // read.
  std::lock_guard lock(tags_lock());
  auto file = read_tags_file(tags_path(ctx.profile_dir));
  if (!file) return std::unexpected(file.error());
  std::int64_t at = now;
  if (auto first = std::ranges::find(file->tags, id, &records::Tag::id);
      first != file->tags.end()) {
    // The tombstone must not be older than the tag's last edit. With now at 1000 and the tag
    // stamped 1200, the deletion is dated 1200.
    at = std::max(now, first->updated_at_unix_seconds.value_or(first->created_at_unix_seconds));
  }
  std::erase_if(file->tags, [&](const records::Tag& tag) { return tag.id == id; });
  // The empty third field marks a plain deletion; a joined tag would name its survivor there.
  records::note_deletion(file->deleted, records::Tombstone{std::string(id), at, std::nullopt, {}});
  if (auto written = write_tags_locked(ctx.profile_dir, *file); !written)
    return std::unexpected(written.error());
  return deletion;
}

// The live ids are gathered first because the redirects are worked out against them.
TagResolution tag_resolution_of(const records::TagsFile& file) {
  TagResolution resolution;
  for (const records::Tag& tag : file.tags) resolution.live.insert(tag.id);
  resolution.redirects = id_redirects_from_entries(file.deleted, resolution.live, file.deleted);
  return resolution;
}

TagResolution load_tag_resolution(const fs::path& profile_dir) {
  auto file = load_tags(profile_dir);
  if (!file) {
    TagResolution resolution;
    // Tells callers that the empty sets mean "unknown" and not "no tags", so that known_tag_ids_of
    // keeps a session's ids when the file cannot be read.
    resolution.readable = false;
    return resolution;
  }
  return tag_resolution_of(*file);
}

// Swaps joined ids for their survivors and drops repeats, keeping the order of first appearance.
// Ids outside the map stay. With old joined to ops, {old, ops, unknown} gives {ops, unknown}.
std::vector<std::string> follow_joined_tag_ids(std::vector<std::string> ids,
                                               const std::map<std::string, std::string>& joined) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (std::string& id : ids) {
    // Takes a single step, so the map has to lead straight to the last survivor and not through a
    // chain of joins.
    if (auto survivor = joined.find(id); survivor != joined.end()) id = survivor->second;
    if (std::ranges::find(out, id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

// Stricter than follow_joined_tag_ids: an id that is neither live nor joined is dropped. With ops
// live and old joined to it, {old, ops, unknown} gives {ops}; if the tags file did not read, all
// three are kept.
std::vector<std::string> known_tag_ids_of(const TagResolution& resolution,
                                          const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    std::optional<std::string> kept;
    // Live is tested before the redirects, so an id that has both a tag and a tombstone stands for
    // itself.
    if (!resolution.readable || resolution.live.contains(id)) {
      kept = id;
    } else if (auto joined = resolution.redirects.joined.find(id);
               joined != resolution.redirects.joined.end()) {
      kept = joined->second;
    }
    // The set takes a copy before the move, and its answer drops repeats such as a survivor listed
    // beside the id joined into it.
    if (kept && seen.insert(*kept).second) out.push_back(std::move(*kept));
  }
  return out;
}

}  // namespace tamsu::library
