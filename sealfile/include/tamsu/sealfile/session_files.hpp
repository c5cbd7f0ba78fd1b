// Session files at rest. Every file written whole or as a stream into a
// session folder, except the folder's key.json, is sealed with the folder's
// session key and bound to its path relative to the folder; readers
// recognise sealed files by their first four bytes ("TSS1" stream, "TSR1"
// record file) and take anything else as plain, so plain (not yet sealed)
// and sealed sessions are read by the same calls. Outside every session
// folder nothing is sealed or unsealed.
//
// One in-process lock per session folder serialises its writers. It is not
// re-entrant, and it is taken before the sealing state's mutex, never
// after.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/stream.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/io_error.hpp"
#include "tamsu/syncsafe/session_write.hpp"

namespace tamsu::sealfile {

// Holds a session folder's lock; releasing it (or dropping it) is
// unlock_session_folder.
class SessionFolderLock {
 public:
  SessionFolderLock(SessionFolderLock&& other) noexcept
      : folder_(std::move(other.folder_)), held_(std::exchange(other.held_, false)) {}
  SessionFolderLock& operator=(SessionFolderLock&& other) noexcept;
  SessionFolderLock(const SessionFolderLock&) = delete;
  SessionFolderLock& operator=(const SessionFolderLock&) = delete;
  ~SessionFolderLock() { release(); }

  const std::filesystem::path& folder() const { return folder_; }
  void release();

 private:
  friend SessionFolderLock lock_session_folder(const std::filesystem::path& folder);
  explicit SessionFolderLock(std::filesystem::path folder)
      : folder_(std::move(folder)), held_(true) {}

  std::filesystem::path folder_;
  bool held_ = false;
};

// Waits (without a time limit) until no thread holds the folder, then takes
// it. Paths compare component by component.
SessionFolderLock lock_session_folder(const std::filesystem::path& folder);
// None when the path lies outside every session folder.
std::optional<SessionFolderLock> lock_session_for_path(const std::filesystem::path& path);
// Releases the folder and wakes every waiter.
void unlock_session_folder(SessionFolderLock guard);

// Whether a writer holds the file open (folder_refs()).
bool folder_is_referenced(const std::filesystem::path& path);

// Where and how a session file is sealed. The key is wiped when it goes.
struct SealingContext {
  std::filesystem::path folder;
  std::string relative;  // the bytes the file is bound to
  SessionKey key;
};

// None (write plain) outside every session folder and for the folder's own
// key.json; NotFound "no session folder: {}" when the folder is missing;
// else the context, creating the folder's key (and key.json) when it has
// none. Key errors come as I/O errors (io_error_from_seal_error).
[[nodiscard]] std::expected<std::optional<SealingContext>, syncsafe::IoError>
session_cipher_for_path(const std::filesystem::path& path);
// None: store the plaintext unchanged; else the sealed stream of it.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, syncsafe::IoError>
seal_bytes_for_path(const std::filesystem::path& path, ByteView plaintext);

// Creates (or replaces) `create_path` and returns its writer, sealed for
// `sealing_path`: the path the file will have once renamed into place, so
// a temporary file still opens at its target. Same path when no rename
// follows. A format makes a kind-1 stream, or a plain WAV file. A file with
// a header (a sealed stream, a WAV file) appears under its name with the
// header already in it.
[[nodiscard]] std::expected<SessionFileWriter, syncsafe::IoError> create_session_file_writer(
    const std::filesystem::path& create_path, const std::filesystem::path& sealing_path,
    const std::optional<PcmFormat>& format);
// The same under the lock of create_path's session folder (creation only).
[[nodiscard]] std::expected<SessionFileWriter, syncsafe::IoError> create_session_file_locked(
    const std::filesystem::path& create_path, const std::filesystem::path& sealing_path,
    const std::optional<PcmFormat>& format);

struct SniffedFile {
  syncsafe::File file;  // positioned after the bytes read
  syncsafe::FileKind kind = syncsafe::FileKind::Plain;
};
[[nodiscard]] std::expected<SniffedFile, syncsafe::IoError> sniff_file_kind(
    const std::filesystem::path& path);
// True for an empty file, or a sealed stream of 24 or 52 bytes (header
// alone, or with an empty final segment); false when it cannot be examined.
bool holds_no_content(const std::filesystem::path& path);

struct SealedRecords {
  std::vector<SecretBytes> records;  // file order
  // Complete lines that decode to 28 bytes or more yet open under no key:
  // sealed under a key not held, or damaged after they were written; the
  // format cannot tell the two apart for one line.
  std::size_t unopened = 0;
  // Complete lines that cannot be a sealed record (not canonical Base64, or
  // shorter than a record's nonce and tag): damage, never a wrong key.
  std::size_t malformed = 0;
  // A last line without its line feed that opens under no key: a record a
  // crash cut short while it was appended (0 or 1). Never a wrong key.
  std::size_t torn = 0;
};

// The records of a sealed record file of the folder, with the counts of
// lines left out: with the folder's key, then with it and the candidate
// keys when lines stay unopened. The key lookup's error when it failed and
// nothing opened; Auth when the key is held yet complete sealed lines exist
// and none of them opens (a torn last line alone is no such line).
[[nodiscard]] std::expected<SealedRecords, SealError> open_session_file(
    const std::filesystem::path& folder, std::string_view relative, std::string_view text);
// A sealed stream of the folder, on a duplicate of the caller's file: the
// folder's key first, then the candidate keys.
[[nodiscard]] std::expected<MediaReader, SealError> open_session_stream(
    const std::filesystem::path& folder, const syncsafe::File& file, std::string_view relative);

// InvalidData "sealed file outside a session: {path}".
syncsafe::IoError sealed_outside_session_error(const std::filesystem::path& path);

// A session file's plaintext, sealed or plain (a "TSS1" or "TSR1" file
// outside every session comes back raw). A sealed record file gives its
// records each followed by "\n"; a sealed stream its whole plaintext, and
// InvalidData "sealed file is incomplete" when it was cut short. For small
// files; audio goes through open_media_reader. The three read the same.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, syncsafe::IoError> read_session_file(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, syncsafe::IoError>
read_session_file_if_present(std::filesystem::path path);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, syncsafe::IoError>
read_session_file_retrying(const std::filesystem::path& path);

// What a reader of many session files (the search) keeps between them, so
// that once grown a file costs no allocation: its bytes, and a sealed
// one's plaintext in locked buffers.
struct SessionFileBuffers {
  std::vector<std::uint8_t> file;  // as stored; only ever grows
  OpenedBytesBuffers opened;
};
// The status of the file a read opened (fstat of its descriptor, taken
// before its bytes are read), for a caller that stamps what it reads
// without a metadata call of its own; not taken when the file did not open.
struct OpenedFileStatus {
  bool taken = false;
  struct stat info {};
};
// A session file's plaintext as read_session_file gives it, the file
// `name` opened from the caller's open folder `dir`, which is `folder` (the
// path that places it in its session), as a view into `buffers` that lasts
// until their next use. `size_hint`, the file's size as the caller last saw
// it, saves asking, and a read that reaches it is the last; without one the
// opened file's size is asked, and its status written to `opened_status`
// when given.
[[nodiscard]] std::expected<ByteView, syncsafe::IoError> read_session_file_in(
    int dir, const std::filesystem::path& folder, const char* name, SessionFileBuffers& buffers,
    std::optional<std::uint64_t> size_hint = std::nullopt,
    OpenedFileStatus* opened_status = nullptr);

// Replaces a whole file, sealed inside a session folder (key.json plain),
// under the folder's lock, flushed to stable storage before it replaces the
// old file (manifest.json and the other records must survive a power loss).
[[nodiscard]] std::expected<void, syncsafe::IoError> write_session_bytes(
    const std::filesystem::path& path, std::vector<std::uint8_t> bytes);

// The lock and sealing of this file for syncsafe::write_session_file_synced.
syncsafe::SessionSealing& session_sealing();

// A complete 16-bit mono audio file at the target, replacing any file
// there: a kind-1 sealed stream in a session folder, a WAV file outside.
// Written to a temporary sibling (sealed for the target's path) and renamed
// into place under the folder's lock; on failure the temporary file is
// removed and the target left as it was. The error carries the target path.
struct AudioFileWrite {
  std::filesystem::path target;
  std::span<const std::int16_t> samples;
  std::uint32_t sample_rate = 16000;
  // `samples` interleaved over this many channels, of which the file holds
  // the one at `lane`: one track of a two-channel recording written without
  // a copy of it. A last frame cut short gives its last sample to the lanes
  // it lacks.
  std::size_t channels = 1;
  std::size_t lane = 0;
};
[[nodiscard]] std::expected<void, syncsafe::IoError> write_session_file_atomic(
    const AudioFileWrite& request);
// Its two halves, for a change of several files that puts none in place
// before each is written: the complete file at a temporary sibling of the
// target (sealed for the target, synced), whose path it gives; then the
// rename over the target under the folder's lock. A staged file the
// change drops is the caller's to remove.
[[nodiscard]] std::expected<std::filesystem::path, syncsafe::IoError> stage_session_file_atomic(
    const AudioFileWrite& request);
[[nodiscard]] std::expected<void, syncsafe::IoError> commit_staged_file(
    const std::filesystem::path& staged, const std::filesystem::path& target);

}  // namespace tamsu::sealfile
