#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/rekey.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRewrapTemp = "key.json.rewrap.tmp";

std::expected<void, syncsafe::IoError> sync_folder(const fs::path& folder) {
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(syncsafe::IoError::from_errno(errno, folder));
  syncsafe::File dir(fd);
  return dir.sync();
}

std::expected<void, syncsafe::IoError> write_temp(const fs::path& path, ByteView bytes) {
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
  SessionFolderLock lock = lock_session_folder(folder);
  if (!session_key_file_needs_rewrap(state, folder)) return false;
  auto active = state.active_content_key();
  if (!active) return std::unexpected(SealError::no_content_key());
  auto session_key = state.session_key_for_folder(folder);
  if (!session_key) return std::unexpected(std::move(session_key.error()));

  const fs::path temp = folder / kRewrapTemp;
  auto fail = [&](SealError error) -> std::expected<bool, SealError> {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(std::move(error));
  };

  auto wrap = write_key_file(*active, *session_key);
  if (!wrap) return std::unexpected(std::move(wrap.error()));
  if (auto written = write_temp(temp, bytes_of(*wrap)); !written) return fail(SealError::io(written.error()));
  auto read_back = syncsafe::read_retrying(temp);
  if (!read_back) return fail(SealError::io(read_back.error()));

  // The copy must be the wrap just made, to the active key, and that key's
  // secret must be held, so the folder stays readable once it is in place.
  // The read-back bytes are compared with what was written rather than
  // unwrapped: the sealing state lends out no content secret.
  auto held = state.held_content_keys();
  auto wrapped_to = decode_key_file(*read_back);
  bool verified = std::equal(read_back->begin(), read_back->end(), wrap->begin(), wrap->end()) &&
                  wrapped_to && *wrapped_to == *active && std::find(held.begin(), held.end(), *active) != held.end();
  if (!verified) {
    return fail(SealError::format(fmt::format("the rewrapped {} does not unwrap to the session key", KEY_FILE_NAME)));
  }
  if (auto renamed = syncsafe::rename_retrying(temp, folder / KEY_FILE_NAME); !renamed) {
    return fail(SealError::io(renamed.error()));
  }
  if (auto synced = sync_folder(folder); !synced) return std::unexpected(SealError::io(synced.error()));
  return true;
}

}  // namespace tamsu::sealfile
