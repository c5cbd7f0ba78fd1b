#include <algorithm>

#include <fmt/format.h>

#include "copy_hooks.hpp"
#include "rekey_copy.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/rekey.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRewrapTemp = "key.json.rewrap.tmp";

[[nodiscard]] std::expected<void, syncsafe::IoError> write_temp(const fs::path& path,
                                                                ByteView bytes) {
  auto file = syncsafe::create_file_retrying(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write_all(bytes); !written) return written;
  if (auto synced = file->sync(); !synced) return synced;
  return file->close();
}

}  // namespace

bool session_key_file_needs_rewrap(SealingState& state, const fs::path& folder) {
  auto active = state.active_content_key();
  if (!active) return false;
  auto bytes = syncsafe::read_retrying(folder / KEY_FILE_NAME);
  if (!bytes) return false;
  auto wrapped_to = decode_key_file(*bytes);
  if (!wrapped_to || *wrapped_to == *active) return false;
  auto held = state.held_content_keys();
  return std::find(held.begin(), held.end(), *wrapped_to) != held.end();
}

std::expected<bool, SealError> rewrap_session_keys(SealingState& state, const fs::path& folder) {
  return rewrap_session_keys(state, folder, CopyHooks{});
}

std::expected<bool, SealError> rewrap_session_keys(SealingState& state, const fs::path& folder,
                                                   const CopyHooks& hooks) {
  SessionFolderLock lock = lock_session_folder(folder);
  if (!session_key_file_needs_rewrap(state, folder)) return false;
  auto active = state.active_content_key();
  if (!active) return std::unexpected(SealError::no_content_key());
  // The key key.json holds now, not the folder's cached one: a file-sync
  // tool may have put another machine's key.json in place since the key was
  // cached, and wrapping the cached key over it would leave the files sealed
  // under that one with no key file to open them.
  auto current = syncsafe::read_retrying(folder / KEY_FILE_NAME);
  if (!current) return std::unexpected(SealError::io(current.error()));
  auto session_key = state.unwrap_key_file_with_held_keys(*current);
  if (!session_key) return std::unexpected(std::move(session_key.error()));

  const fs::path temp = folder / kRewrapTemp;
  auto fail = [&](SealError error) -> std::expected<bool, SealError> {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(std::move(error));
  };

  auto wrap = write_key_file(*active, *session_key);
  if (!wrap) return std::unexpected(std::move(wrap.error()));
  if (auto written = write_temp(temp, bytes_of(*wrap)); !written)
    return fail(SealError::io(written.error()));
  if (hooks.after_copy_written) hooks.after_copy_written(temp);
  auto read_back = syncsafe::read_retrying(temp);
  if (!read_back) return fail(SealError::io(read_back.error()));

  // key.json is the only way into every sealed file of the folder, so the
  // copy that replaces it must be proven to open, with the secret that will
  // be asked to open it, to the very session key the files are sealed with.
  auto unwrapped = state.unwrap_key_file_with_active_key(*read_back);
  if (!unwrapped || !unwrapped->equals(*session_key)) {
    return fail(SealError::format(
        fmt::format("the rewrapped {} does not unwrap to the session key", KEY_FILE_NAME)));
  }
  if (auto renamed = syncsafe::rename_retrying(temp, folder / KEY_FILE_NAME); !renamed) {
    return fail(SealError::io(renamed.error()));
  }
  if (auto synced = sync_parent_dir(folder / KEY_FILE_NAME); !synced)
    return std::unexpected(SealError::io(synced.error()));
  return true;
}

}  // namespace tamsu::sealfile
