#include "tamsu/library/id_redirects.hpp"

#include <algorithm>

#include "tamsu/library/library_index.hpp"
#include "tamsu/library/pool.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::library {

namespace fs = std::filesystem;

std::optional<std::string> follow_into_chain(const std::string& id,
                                             const std::set<std::string>& live,
                                             const std::vector<records::Tombstone>& deleted) {
  std::string current = id;
  // Each link is followed at most once per entry, so a loop ends.
  for (std::size_t step = 0; step <= deleted.size(); ++step) {
    if (live.contains(current)) return current;
    const auto entry = std::ranges::find(deleted, current, &records::Tombstone::id);
    if (entry == deleted.end() || !entry->into) return std::nullopt;
    current = *entry->into;
  }
  return std::nullopt;
}

IdRedirects id_redirects_from_entries(const std::vector<records::Tombstone>& entries,
                                      const std::set<std::string>& live,
                                      const std::vector<records::Tombstone>& deleted) {
  IdRedirects redirects;
  for (const records::Tombstone& entry : entries) {
    if (live.contains(entry.id)) continue;
    redirects.joined.erase(entry.id);
    redirects.gone.erase(entry.id);
    if (auto survivor = follow_into_chain(entry.id, live, deleted)) {
      redirects.joined[entry.id] = std::move(*survivor);
    } else {
      redirects.gone[entry.id] = entry.at;
    }
  }
  return redirects;
}

void follow_redirects(records::SessionMeta& meta, RecordKind kind, const IdRedirects& redirects) {
  std::set<std::string> gone;
  for (const auto& [id, at] : redirects.gone) gone.insert(id);
  if (kind == RecordKind::Tags) {
    records::follow_tag_id_changes(meta, redirects.joined, gone);
  } else {
    records::follow_contact_id_changes(meta, redirects.joined, gone);
  }
}

Result<std::size_t> rewrite_sessions_for_merged_ids(const std::vector<fs::path>& folders,
                                                    RecordKind kind, const IdRedirects& redirects) {
  if (redirects.empty()) return std::size_t{0};
  std::size_t written = 0;
  std::optional<LibraryError> first_failure;
  // One edit of all the folders, so their writes share the waits for the
  // disk, its reads and writes spread over the library's pool.
  const auto edits = recording::edit_session_metas(
      folders, [&](records::SessionMeta& meta) { follow_redirects(meta, kind, redirects); },
      for_each_on_library_pool);
  for (const auto& edited : edits) {
    if (!edited) {
      if (!first_failure) {
        first_failure = LibraryError::config("write meta.json: " + edited.error().to_string());
      }
      continue;
    }
    if (*edited) ++written;
  }
  if (written > 0) invalidate_library_index();
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return written;
}

Result<std::size_t> rewrite_sessions_for_merged_ids(const LibraryContext& ctx, RecordKind kind,
                                                    const IdRedirects& redirects) {
  auto folders = sessions::list_session_dirs(ctx.sessions_root());
  if (!folders) return std::unexpected(LibraryError::from_io(folders.error()));
  return rewrite_sessions_for_merged_ids(*folders, kind, redirects);
}

}  // namespace tamsu::library
