// The phone inbox: this machine's staging area for what paired phones
// upload (the files of their sessions, their profile and meta records) and
// for the bookkeeping of the exchange. Nothing in it is part of the library.
//
// Layout, relative to the inbox folder (P: `phone_folder_name` of a device
// id; a device id never names a file itself):
//
//   sessions/P/device                  the phone's device id, no line end
//   sessions/P/<session>/<name>        a staged file (sub-folders allowed)
//   sessions/P/<session>/<name>.plaintext   the digest of its plaintext
//   claims/P/<session>.json            inbox_bookkeeping.hpp
//   refused/P/<session>.json, imported/P/<library session>.json,
//   tombstones/<session>.P, tombstone_seq
//   records/P/profile/{tags,contacts,voices}.json,
//   records/P/<session>/meta.json      inbox_records.hpp
//   legacy/sessions/<session>          staged sessions of the old flat layout
//
// A staged file is kept either as the phone's own multi-recipient envelope
// (stored as received) or sealed on arrival to the profile's active content
// key under its inbox path ("sessions/P/<session>/<name>"), so a sealed file
// opens only under its own name and phone folder. Uploads are never stored
// in plain; files staged in plain by older builds are sealed in place by
// `seal_inbox_staged_files` (inbox_passes.hpp).
//
// Folders are made 0700 and files 0600; every write is synced with its
// folder before it counts, since a 200 tells the phone the desktop holds
// the file. The operations keep no state and take no lock of their own
// beyond the short replace lock below; callers that read and change several
// files of one phone session hold `inbox_lock` (inbox_bookkeeping.hpp).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/sealfile/secret.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::profile {
class AppState;
}

namespace tamsu::phone_sync {

enum class InboxError : std::uint8_t {
  // A session id, record kind, record name or file name the inbox refuses.
  BadName,
  // The body's digest is not the one announced with it.
  HashMismatch,
  // More than `kMaxInboxUpload` bytes.
  TooLarge,
  // The session has a tombstone.
  Entombed,
  // A file-system step failed, or the upload could not be sealed.
  Io,
};

std::string_view inbox_error_name(InboxError error);

inline constexpr std::size_t kMaxInboxUpload = 268'435'456;  // 256 MiB

// The first 16 lower-case hexadecimal digits of the device id's SHA-256:
// the name of a phone's folder in every area of the inbox.
std::string phone_folder_name(std::string_view device_id);

// "tamsu-" and 1 to 12 digits, without the phone range: library ids of
// renumbered imports pass it too.
bool is_session_name(std::string_view name);

struct StagedSession {
  std::string device_id;
  std::string session;
  auto operator<=>(const StagedSession&) const = default;
};

class PhoneInbox {
 public:
  explicit PhoneInbox(std::filesystem::path dir,
                      sealfile::SealingState& sealing = sealfile::sealing_state());
  // The inbox of this machine in the profile (`phone_inbox_dir`).
  static PhoneInbox of_profile(const profile::AppState& state);

  const std::filesystem::path& dir() const { return dir_; }
  sealfile::SealingState& sealing() const { return *sealing_; }

  // sessions/P.
  std::filesystem::path phone_sessions_dir(std::string_view phone) const;
  // sessions/P/<session>/<name>; none when the session is no phone session
  // id or the name is no safe relative path.
  std::optional<std::filesystem::path> staged_file_path(std::string_view phone,
                                                        std::string_view session,
                                                        std::string_view name) const;

  // Checks the name (also refusing the names of the inbox's own markers and
  // temporary files), the size (before any hashing) and the digest, then
  // stores the phone's envelope as it came or seals any other body, and
  // replaces the staged file whole. The first upload of a phone writes its
  // device file.
  [[nodiscard]] std::expected<void, InboxError> store_staged_file(
      std::string_view phone, std::string_view session, std::string_view name,
      std::string_view digest, std::span<const std::uint8_t> body) const;
  // The staged bytes, a sealed file opened; none when the file is missing or
  // does not open (logged "sync: inbox open {session}/{name}: {why}").
  std::optional<sealfile::SecretBytes> open_inbox_file(std::string_view phone,
                                                       std::string_view session,
                                                       std::string_view name) const;
  // Whether `open_inbox_file` gives bytes of that tagged digest.
  bool staged_file_matches(std::string_view phone, std::string_view session, std::string_view name,
                           std::string_view digest) const;

  // Writes "<name>.plaintext" beside the staged file (its session folder must
  // exist), or removes it when `text` is none.
  [[nodiscard]] std::expected<void, InboxError> set_plaintext_marker(
      std::string_view phone, std::string_view session, std::string_view name,
      std::optional<std::string_view> text) const;
  std::optional<std::string> read_plaintext_marker(std::string_view phone, std::string_view session,
                                                   std::string_view name) const;

  // Every staged session folder of every phone whose device file reads,
  // sorted by device id, then session. Links are not followed.
  std::vector<StagedSession> list_staged_sessions() const;
  // The phone's staging, claims and staged records, in that order; the
  // first failure stops with Io. Its refusals go with
  // `clear_phone_refusals`; import records and tombstones stay, so sessions
  // already imported are known again if the phone is paired anew.
  [[nodiscard]] std::expected<void, InboxError> remove_phone_inbox(std::string_view phone) const;
  // The folders (not links) directly in <inbox>/<area>, in listing order.
  std::vector<std::filesystem::path> list_subdirs(std::string_view area) const;

 private:
  std::filesystem::path dir_;
  sealfile::SealingState* sealing_;
};

// This machine's keys for the phone's multi-recipient envelopes.
struct EnvelopeKeys {
  const sealfile::SecretKey32* secret_key = nullptr;
  std::string_view device_id;
};

// An uploaded file of a phone session: stored with `store_staged_file`;
// for "live_transcript.jsonl" also the tagged digest of its content (the
// envelope opened with `keys`) kept as the plaintext marker, which a later
// exchange compares. An envelope this machine cannot open is no failure: it
// stays staged (the import refuses it) and an old marker goes.
[[nodiscard]] std::expected<void, InboxError> store_uploaded_file(
    const PhoneInbox& inbox, std::string_view phone, std::string_view session,
    std::string_view name, std::string_view digest, std::span<const std::uint8_t> body,
    const EnvelopeKeys& keys);

namespace detail {

// The names of the inbox's own temporary files (last path component): the
// sealing pass's "….seal.tmp", anything ending in ".tmp", and the durable
// write's "….tmp.{pid}.{n}" siblings. Uploads under such names are refused
// and the sealing pass never seals them, so neither takes a half-written
// sibling of the other for a staged file.
bool is_inbox_temp_name(std::string_view last);

// Held by the uploads for their final rename and by the sealing pass from
// its last check of a file to its rename, so an upload landing in between
// is never replaced by the pass's copy of the old content.
std::mutex& staged_file_replace_mutex();

// The size and digest checks every upload passes first: TooLarge before
// any hashing, then HashMismatch unless the tagged digest is `digest`.
[[nodiscard]] std::expected<void, InboxError> check_upload(std::span<const std::uint8_t> body,
                                                           std::string_view digest);
// The same with the tagged digest taken by `tagged_digest` (a test counts
// the bytes it is given).
using UploadDigest = std::function<std::string(std::span<const std::uint8_t>)>;
[[nodiscard]] std::expected<void, InboxError> check_upload(std::span<const std::uint8_t> body,
                                                           std::string_view digest,
                                                           const UploadDigest& tagged_digest);
// The key an upload is sealed to: none for the phone's own envelope (stored
// as it came), else the active content key; without one the upload fails
// with Io, logged "sync: {what} seal {who}: this profile has no content
// key". `what` names the upload in the log ("inbox" or "record"), `who` is
// "{session}/{name}" or "{kind}/{name}".
[[nodiscard]] std::expected<std::optional<sealfile::ContentPublicKey>, InboxError> upload_seal_key(
    const PhoneInbox& inbox, std::span<const std::uint8_t> body, std::string_view what,
    std::string_view who);
// Replaces `target` by the body, sealed to `key` under `label` when one is
// given, streamed in 1 MiB pieces into a synced temporary sibling, so the
// body is never held twice. A sealing failure is logged as "sync: {what}
// seal {who}: …", a write failure as "sync: {what} write {who}: …"; both
// give Io and leave the old file whole.
[[nodiscard]] std::expected<void, InboxError> write_upload(
    const std::filesystem::path& target, std::string_view label,
    const std::optional<sealfile::ContentPublicKey>& key, std::span<const std::uint8_t> body,
    std::string_view what, std::string_view who);
// Starts the disk's write of that range of the file without waiting for
// it (sync_file_range), so a later flush finds it written; a failure is
// the flush's to report.
void start_writeback(int fd, std::uint64_t offset = 0, std::uint64_t size = 0);
// The file's bytes, a TSE1 envelope opened under `label`; none when the
// file is missing or does not open (logged "sync: {what} open {who}: ...").
std::optional<sealfile::SecretBytes> open_upload(const PhoneInbox& inbox,
                                                 const std::filesystem::path& path,
                                                 std::string_view label, std::string_view what,
                                                 std::string_view who);
// Replaces `target` by what `fill` writes into a synced temporary sibling,
// the rename under the replace lock, then the folder synced. The sibling
// goes on failure.
using FileFill = std::function<std::expected<void, sealfile::SealError>(syncsafe::File&)>;
[[nodiscard]] std::expected<void, sealfile::SealError> replace_synced(
    const std::filesystem::path& target, const FileFill& fill);
bool starts_sealed(std::span<const std::uint8_t> bytes);
// Folders 0700 with their parents; Io on failure.
[[nodiscard]] std::expected<void, InboxError> make_folders(const std::filesystem::path& folder);
// Removes a folder and all it holds when it is a folder (not a link); a
// missing one is fine.
[[nodiscard]] std::expected<void, InboxError> remove_folder_if_present(
    const std::filesystem::path& folder);
bool is_real_folder(const std::filesystem::path& path);
bool is_regular_no_follow(const std::filesystem::path& path);

}  // namespace detail

}  // namespace tamsu::phone_sync
