// Moving session folders and files onto the profile's current keys.
//
// Re-wrapping rewrites only key.json after a new content key: it wraps the
// unchanged session key to the active content key, so every sealed file
// stays valid.
//
// Re-keying rewrites one sealed file that opens only under a fallback
// candidate key (a key derived from the session id, or one from a conflict
// copy of key.json) under the key the folder's key.json holds. Re-sealing
// copies a sealed file into another session folder under that folder's key
// and its new relative path. All three write a copy beside the target, read
// it back and check it, and only then rename it into place; a failure
// leaves the old file as it was and removes the copy.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {

// Re-wrapping.

// True when the folder's key.json reads, is wrapped to a content key other
// than the active one, and that key's secret is held. Never fails or writes.
bool session_key_file_needs_rewrap(SealingState& state, const std::filesystem::path& folder);
inline bool session_key_file_needs_rewrap(const std::filesystem::path& folder) {
  return session_key_file_needs_rewrap(sealing_state(), folder);
}

// Under the folder's lock: true when key.json was re-wrapped to the active
// content key, false when nothing needed doing. The new wrap is written to
// "key.json.rewrap.tmp", read back and unwrapped with the active key's held
// secret to the folder's session key before it replaces key.json; on any
// failure before the rename key.json is untouched and the temporary is gone.
[[nodiscard]] std::expected<bool, SealError> rewrap_session_keys(
    SealingState& state, const std::filesystem::path& folder);
[[nodiscard]] inline std::expected<bool, SealError> rewrap_session_keys(
    const std::filesystem::path& folder) {
  return rewrap_session_keys(sealing_state(), folder);
}

// Re-keying and re-sealing session files. These work on the process's
// sealing state and session folder locks.

// True when the file is sealed, the folder's session key does not open it
// and one of the folder's candidate keys does; false otherwise, also on
// every error. key.json and files outside every session never need it.
bool file_needs_rekey(const std::filesystem::path& path);

// Under the folder's lock: true when the file was replaced by its form
// under the folder's key; false when nothing was done (not needed, a writer
// holds the file open (folder_refs), a record line no key opens would be
// lost, the source changed meanwhile, or key.json no longer holds the
// folder's cached key). The
// copy ("{name}.rekey.tmp") must read back to the source's plaintext, and
// the source must be unchanged in size, time and bytes, before the rename.
[[nodiscard]] std::expected<bool, syncsafe::IoError> rekey_session_file(
    const std::filesystem::path& path);

// Copies a sealed file into another session folder, sealed under that
// folder's key (made when it has none) and bound to the target's relative
// path, under the target folder's lock. The copy ("{name}.reseal.tmp"
// beside the target) is read back and compared with the source's plaintext
// before it replaces the target. The source is left in place. Refused: a
// path outside every session (InvalidInput "not a session file: ..."), a
// plain source (not_sealed_error), a missing target folder (NotFound "no
// session folder: ..."), a record file whose first line is not "TSR1 1" or
// with lines no key opens (InvalidData).
[[nodiscard]] std::expected<void, syncsafe::IoError> reseal_session_file(
    const std::filesystem::path& source, const std::filesystem::path& target);

// Many files re-sealed into one session folder, its lock taken and its key
// made (when it has none) once for all of them rather than once a file, so
// the copies can run on several threads while the batch is held. Each file
// is copied, checked and refused as reseal_session_file does it.
//
//   auto batch = ResealBatch::open(new_session);   // lock held from here
//   std::atomic<bool> cancel{false};
//   ... on each worker: batch->reseal(source, target, &cancel) ...
//   // the lock is released when the batch goes
//
// Opening refuses a missing folder (NotFound "no session folder: ...").
struct CopyHooks;
class ResealBatch {
 public:
  [[nodiscard]] static std::expected<ResealBatch, syncsafe::IoError> open(
      const std::filesystem::path& folder);

  ResealBatch(ResealBatch&&) noexcept = default;
  ResealBatch& operator=(ResealBatch&&) = delete;
  ResealBatch(const ResealBatch&) = delete;
  ResealBatch& operator=(const ResealBatch&) = delete;

  const std::filesystem::path& folder() const { return lock_.folder(); }

  // Safe to call from several threads at once. The target must lie in the
  // batch's folder (InvalidInput otherwise). Once `cancel` is set, a copy
  // under way stops at its next piece and one not begun does not start:
  // its temporary file is removed and it fails with Other "cancelled".
  [[nodiscard]] std::expected<void, syncsafe::IoError> reseal(
      const std::filesystem::path& source, const std::filesystem::path& target,
      const std::atomic<bool>* cancel = nullptr) const;

 private:
  friend std::expected<void, syncsafe::IoError> reseal_in_batch(const ResealBatch& batch,
                                                                const std::filesystem::path& source,
                                                                const std::filesystem::path& target,
                                                                const CopyHooks* hooks,
                                                                const std::atomic<bool>* cancel);
  ResealBatch(SessionFolderLock lock, SessionKey key)
      : lock_(std::move(lock)), key_(std::move(key)) {}

  SessionFolderLock lock_;
  SessionKey key_;
};

// Sealing a plain file of a session folder in place: a JSON-lines file whose
// every line is a record becomes a record file, a WAV with the canonical
// 44-byte header and nothing after its samples a PCM stream, anything else
// a byte stream. The copy ("{name}.seal.tmp") is written and read back
// under the session key without a lock; then, under the caller's outer
// lock (`around_commit`, which answers false when the session is gone)
// and the folder's lock, it replaces the file only when no writer holds
// the file and it is unchanged in size, time and bytes. The folder is
// flushed after the lock is let go. The copy never outlives a failure.
enum class PlainSealOutcome { Sealed, HeldByWriter, FolderGone };
struct PlainSealError {
  // Changed: the file changed while it was sealed (the writer's change
  // stays). Mismatch: the copy did not read back as the file.
  enum class Kind { Io, Changed, Mismatch };
  Kind kind = Kind::Io;
  std::optional<syncsafe::IoError> io;
};
struct PlainSealRequest {
  std::filesystem::path path;
  // The path inside the session folder, '/'-separated.
  std::string relative;
  const SessionKey* key = nullptr;
  std::function<bool(const std::function<void()>& commit)> around_commit;
  // For tests: called once the copy is written and flushed.
  std::function<void(const std::filesystem::path& copy)> after_copy_written;
};
[[nodiscard]] std::expected<PlainSealOutcome, PlainSealError> seal_plain_session_file(
    const PlainSealRequest& request);

// Whether an error is the one a cancelled re-seal gives.
bool is_cancelled_reseal(const syncsafe::IoError& error);

}  // namespace tamsu::sealfile
