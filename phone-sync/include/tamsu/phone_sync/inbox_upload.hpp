// An uploaded file of a phone session stored as it arrives, so the
// listener never holds a large body whole: each piece is hashed and, unless
// the body may be the phone's own envelope, sealed (as `store_staged_file`
// seals) and written into a temporary file in the inbox's "incoming"
// folder. `keep` then makes the same checks as `store_uploaded_file` (size,
// then digest) and moves the file into place, synced with its folder, so a
// success means the inbox holds the file. Dropped without a successful
// `keep`, it removes its temporary file and the inbox is as it was.
//
// A body whose first byte past white space is "{" or "[" (it may be an
// envelope, which is stored as it came) and the live transcript (whose
// content digest is noted beside it) are held in memory instead and stored
// by `store_uploaded_file` at `keep`.
//
//   auto upload = StagedUpload::begin(inbox, device, session, name, length);
//   for (each piece read) upload->write(piece);
//   if (signature and nonce pass) stored = upload->keep(digest, keys);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/phone_sync/inbox.hpp"

namespace tamsu::phone_sync {

class StagedUpload {
 public:
  // BadName for a session or name the inbox refuses, TooLarge for an
  // announced length above `kMaxInboxUpload`; nothing is written then.
  [[nodiscard]] static std::expected<StagedUpload, InboxError> begin(const PhoneInbox& inbox,
                                                                     std::string_view phone,
                                                                     std::string_view session,
                                                                     std::string_view name,
                                                                     std::uint64_t announced);
  ~StagedUpload();
  StagedUpload(StagedUpload&&) noexcept;
  StagedUpload& operator=(StagedUpload&&) noexcept;

  // The next piece of the body. A failure to seal or write is kept for
  // `keep` (logged once); the digest goes on, so the request can still be
  // checked and answered.
  void write(std::span<const std::uint8_t> piece);
  // The tagged SHA-256 of every byte written.
  std::string digest() const;
  std::uint64_t size() const;
  // The bytes it holds in memory: the body so far while it may be an
  // envelope or is the live transcript, else none.
  std::uint64_t held() const;

  // TooLarge past `kMaxInboxUpload`, HashMismatch unless `digest` is the
  // body's, Io for a failed write; otherwise the file is in place.
  [[nodiscard]] std::expected<void, InboxError> keep(std::string_view digest,
                                                     const EnvelopeKeys& keys);

  struct State;

 private:
  explicit StagedUpload(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// "incoming" in the inbox: where uploads are written until they are kept.
std::filesystem::path incoming_uploads_dir(const PhoneInbox& inbox);

// Removes the temporary files of uploads a stopped process left in
// "incoming" that have not changed for `age` (a live upload writes each
// megabyte as it comes). Returns how many went.
std::size_t remove_stale_uploads(const PhoneInbox& inbox, std::chrono::seconds age);

}  // namespace tamsu::phone_sync
