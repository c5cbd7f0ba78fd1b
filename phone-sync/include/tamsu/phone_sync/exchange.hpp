// What the desktop makes of a paired phone's hello and of its tombstones,
// and the tombstones it makes itself when the user deletes an imported
// session.
//
//   ExchangeContext context{inbox, sessions_dir, device_id, phone_key, key, secret, origins};
//   HelloOutcome outcome = apply_hello_exchange(context, body, voices_bytes);
//
// The exchange keeps no state: every hello decides again from what the
// inbox and the sessions folder hold. Tombstones are verified before any
// file is touched and applied under the session lifecycle lock; each
// announced session is decided under `inbox_lock`, one at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/origins.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/records/sync_hello.hpp"
#include "tamsu/records/sync_tombstone.hpp"

namespace tamsu::phone_sync {

// What the exchange asks of the import of phone sessions.
struct OriginPorts {
  // Reads the origin index of the sessions folder as it is now; the local
  // id of a phone's session is `local_id_for` of it.
  std::function<OriginIndex()> index;
  std::function<FolderOrigin(const std::filesystem::path& folder)> folder_origin;
  // Re-homes a local session whose audio is this announced session's; true
  // when some manifest changed.
  std::function<bool(const OriginIndex& index, std::string_view device_id,
                     std::string_view phone_session, std::string_view audio)>
      adopt;
  // The chunk audio files the staged manifest names and the inbox lacks;
  // none when the claim just written holds audio.
  std::function<std::vector<std::string>(std::string_view device_id, std::string_view phone_session,
                                         bool holds_audio)>
      missing_audio;
};

// The profile and meta record steps of a hello, and the staged meta merge.
struct RecordPorts {
  std::function<void(const records::HelloRequest& request, records::HelloReply& reply)> profile;
  std::function<void(const OriginIndex& index)> merge_staged_metas;
  std::function<void(const records::HelloSession& session, const OriginIndex& index,
                     records::HelloReply& reply)>
      session_meta;
};

// The record steps over the profile merge's decisions and this phone's
// staged records, offers signed with `key` (which must outlive the ports).
RecordPorts profile_and_meta_ports(const PhoneInbox& inbox,
                                   const std::filesystem::path& sessions_dir, std::string device_id,
                                   std::optional<std::string> voices_bytes,
                                   const IdentitySigningKey& key);

struct ExchangeContext {
  const PhoneInbox& inbox;
  std::filesystem::path sessions_dir;
  std::string device_id;
  // The phone's registered `ed25519_pub_b64`.
  std::string phone_key_b64;
  const IdentitySigningKey& signing_key;
  OriginPorts origins{};
  RecordPorts records{};
};

// Tombstones -----------------------------------------------------------

records::TombstoneRecord sign_tombstone(std::string_view session, std::uint64_t seq,
                                        std::string_view origin_device,
                                        const IdentitySigningKey& key);
// `v` 1, a phone session id and a strict signature by the phone's key over
// "tombstone\n{session}\n{seq}"; `origin` is not bound.
bool verify_tombstone(const records::TombstoneRecord& record, std::string_view phone_key_b64);

// Applies a phone's tombstone: Refused when it does not verify (nothing
// touched, nothing logged); NotSettled when the session's manifest cannot
// be read or the removal or the store failed (nothing stored); otherwise
// Applied, the session removed when its manifest names that phone, the
// tombstone stored and, for a removed session, its import record cleared.
// `library_session` is the local id the index gave; `removed` says its folder
// went (a store that then fails leaves NotSettled with it set); `held` is
// the caller's.
TombstoneOutcome apply_tombstone(const ExchangeContext& context, const OriginIndex& index,
                                 const records::TombstoneRecord& record);

// Whether the tombstone the inbox holds for the phone's session is this
// desktop's own (a deletion in its library), by its signature under this
// desktop's key; false for a phone's, or when there is none or it does
// not read.
bool tombstone_issued_here(const PhoneInbox& inbox, std::string_view session,
                           std::string_view phone_device_id, const IdentitySigningKey& own_key);

// The desktop's tombstone of an imported session about to be deleted,
// numbered by the inbox counter and signed in this desktop's name; the
// counter's failure when it cannot be read.
[[nodiscard]] std::expected<records::TombstoneRecord, InboxError> sign_local_tombstone(
    const PhoneInbox& inbox, std::string_view phone_session, std::string_view own_device_id,
    const IdentitySigningKey& key);
// Before the removal: the tombstone stored for its phone (dropping what the
// phone staged, claimed or refused of it), so the deletion never goes on
// without it. The caller holds the session lifecycle lock, refuses the
// deletion on a failure and clears the session's import record once the
// folder is gone.
[[nodiscard]] std::expected<void, InboxError> store_local_tombstone(
    const PhoneInbox& inbox, const records::TombstoneRecord& record,
    std::string_view phone_device_id);

// Announced sessions ------------------------------------------------------

// One announced session decided against the index, with `inbox_lock` held
// by the caller: its tombstone handed back, its refusal honoured, a
// settled session's record refreshed and its artifacts offered, or a claim
// written and the files still needed wanted.
void decide_announced_session(const ExchangeContext& context, const OriginIndex& index,
                              const records::HelloSession& session, records::HelloReply& reply);

// The hello ----------------------------------------------------------------

// The whole hello after the listener's checks: Malformed or OutOfDate with
// nothing read or written, else the reply, with the sessions the phone's
// tombstones removed.
HelloOutcome apply_hello_exchange(const ExchangeContext& context, std::string_view body);

// The listener's ports ---------------------------------------------------

// What the listener's exchange ports need of the program.
struct ExchangeEntry {
  std::filesystem::path inbox_dir;
  std::filesystem::path sessions_dir;
  std::function<std::expected<std::shared_ptr<const records::SyncIdentity>, std::string>()>
      load_identity;
  OriginPorts origins{};
  // The compact voices file for sync; none while it cannot be had.
  std::function<std::optional<std::string>()> voices_bytes;
};

// The hello, the tombstone route, the artifact route and the tombstone
// check of uploads over the exchange; the upload and the import worker's
// ports are left as they were.
void put_exchange_ports(ExchangePorts& ports, std::shared_ptr<const ExchangeEntry> entry);

}  // namespace tamsu::phone_sync
