// The inbox's bookkeeping per phone session: the phone's claim (the file
// itself is records' `serialize_claim` / `deserialize_claim` at
// `records::claim_file_path`), the desktop's refusal, the import record of
// an imported session and the signed tombstones, with the counter that
// numbers the desktop's own deletions.
//
//   claims/P/<session>.json, refused/P/<session>.json,
//   imported/P/<library session>.json,
//   tombstones/<session>.P (one phone), tombstones/<session> (every phone;
//   honoured when read, never written), tombstone_seq
//
// Reads never fail loudly: a missing or undecodable file reads as absent.
// Sequences that read one of these files and then change another of the
// same session hold `inbox_lock`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/common/lock_order.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/records/sync_hello.hpp"
#include "tamsu/records/sync_status.hpp"

namespace tamsu::phone_sync {

// The phone-side inputs of an imported session and their digests.
using ImportRecord = records::TextMap;

// Held by the bookkeeping of an import (inside the session lifecycle lock)
// and by the hello exchange.
common::RankedMutex& inbox_lock();

// Claims ---------------------------------------------------------------
// True for a phone session id whose staged folder or claim file is there;
// the claim is not read.
bool read_claim_file(const PhoneInbox& inbox, std::string_view phone, std::string_view session);
[[nodiscard]] std::expected<void, InboxError> remove_claim_file(const PhoneInbox& inbox,
                                                                std::string_view phone,
                                                                std::string_view session);
// Whether the claim was last changed more than `age` before the clock's
// now; false for a missing claim or one dated in the future.
bool claim_is_older_than(const PhoneInbox& inbox, std::string_view phone, std::string_view session,
                         std::chrono::nanoseconds age,
                         const common::Clock& clock = common::real_clock());
// The claim file, then the staged folder (BadName unless a session name).
[[nodiscard]] std::expected<void, InboxError> drop_staged_session(const PhoneInbox& inbox,
                                                                  std::string_view phone,
                                                                  std::string_view session);

// Refusals -------------------------------------------------------------
std::filesystem::path refusal_file_path(const PhoneInbox& inbox, std::string_view phone,
                                        std::string_view session);
// Files the refusal under its own `device_id`'s folder as
// {"device_id":…,"reason":…,"inputs":{…}}, then drops that phone's staging
// of the session.
[[nodiscard]] std::expected<void, InboxError> write_refusal(const PhoneInbox& inbox,
                                                            std::string_view session,
                                                            const records::Refusal& refusal);
std::optional<records::Refusal> read_refusal(const PhoneInbox& inbox, std::string_view phone,
                                             std::string_view session);
[[nodiscard]] std::expected<void, InboxError> remove_refusal_file(const PhoneInbox& inbox,
                                                                  std::string_view phone,
                                                                  std::string_view session);
// Every readable refusal of every phone, by session (stable).
std::vector<std::pair<std::string, records::Refusal>> list_refusals(const PhoneInbox& inbox);
// Removes refused/P; a failure is logged.
void clear_phone_refusals(const PhoneInbox& inbox, std::string_view phone);

// Import records -------------------------------------------------------
std::filesystem::path imported_marker_path(const PhoneInbox& inbox, std::string_view phone,
                                           std::string_view library_session);
[[nodiscard]] std::expected<void, InboxError> write_imported_marker(
    const PhoneInbox& inbox, std::string_view phone, std::string_view library_session,
    const ImportRecord& record);
std::optional<ImportRecord> read_imported_marker(const PhoneInbox& inbox, std::string_view phone,
                                                 std::string_view library_session);
[[nodiscard]] std::expected<void, InboxError> remove_imported_marker(
    const PhoneInbox& inbox, std::string_view phone, std::string_view library_session);
// The library ids with an import record under any phone, sorted, each once.
std::vector<std::string> list_imported_sessions(const PhoneInbox& inbox);

// Tombstones -----------------------------------------------------------
std::filesystem::path phone_tombstone_path(const PhoneInbox& inbox, std::string_view phone,
                                           std::string_view session);
// Drops the phone's staging, refusal and staged meta record of the session,
// then stores the tombstone bytes for that phone only.
[[nodiscard]] std::expected<void, InboxError> write_tombstone_file(const PhoneInbox& inbox,
                                                                   std::string_view session,
                                                                   std::string_view phone,
                                                                   std::string_view bytes);
bool is_session_tombstoned(const PhoneInbox& inbox, std::string_view session,
                           std::string_view phone);
std::optional<std::string> read_tombstone_file(const PhoneInbox& inbox, std::string_view session,
                                               std::string_view phone);
// The next number of a tombstone this desktop issues: above the counter
// file, above every number this process gave and above the `seq` of every
// stored tombstone whose origin is `own_device_id`, so numbers never repeat
// even when the counter is lost. Io when the counter exists but cannot be
// read. A malformed counter is set aside through `syncsafe::keep_aside` as
// "tombstone_seq.corrupt-<unix s>" ("-2"… when taken); one that cannot be
// set aside is not written over.
[[nodiscard]] std::expected<std::uint64_t, InboxError> next_tombstone_seq(
    const PhoneInbox& inbox, std::string_view own_device_id,
    const common::Clock& clock = common::real_clock());

}  // namespace tamsu::phone_sync
