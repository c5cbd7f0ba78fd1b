#include "profile_file.hpp"

#include "tamsu/library/pool.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::library {

Result<void> write_profile_file(const std::filesystem::path& path, std::string_view bytes) {
  // Told it failed though the file holds the change, the user would make it
  // again (a second tag refused as a duplicate of the first) and the screens
  // would not be told of it.
  auto written = syncsafe::write_atomic_synced_or_in_place(path, syncsafe::as_bytes(bytes));
  if (!written) return std::unexpected(LibraryError::from_io(written.error()));
  return {};
}

std::vector<std::size_t> for_each_manifest(
    const std::vector<std::filesystem::path>& folders,
    const std::function<void(std::size_t, const records::SessionManifest&)>& visit) {
  // One byte per folder: each visit writes only its own.
  std::vector<char> unread(folders.size(), 0);
  for_each_on_library_pool(folders.size(), [&](std::size_t i) {
    if (auto manifest = sessions::read_manifest_in_dir(folders[i])) {
      visit(i, *manifest);
    } else {
      unread[i] = 1;
    }
  });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < unread.size(); ++i) {
    if (unread[i] != 0) out.push_back(i);
  }
  return out;
}

}  // namespace tamsu::library
