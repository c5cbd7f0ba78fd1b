/*
 * Creates, checks, stores and applies tombstones, the signed records that a session was deleted. A
 * local deletion goes through sign_local_tombstone and then store_local_tombstone, while one sent
 * by a phone goes through apply_tombstone, which verifies it, removes the session folder if it
 * came from that phone, and only then writes the tombstone. Both paths store under the same pair
 * of session and phone device id, so the signature is what tells them apart later.
 */
#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/sync_events.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/sealfile/ed25519.hpp"
#include "tamsu/sessions/session_removal.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kTombstoneLog = "phone_sync::exchange";

}  // namespace

records::TombstoneRecord sign_tombstone(std::string_view session, std::uint64_t seq,
                                        std::string_view origin_device,
                                        const IdentitySigningKey& key) {
  records::TombstoneRecord record;
  record.v = 1;
  record.session = std::string(session);
  record.seq = seq;
  record.origin = std::string(origin_device);
  // The signed text is built from session and seq, so both must be final before this point;
  // changing either one afterwards makes verification fail.
  record.sig_b64 = common::base64_encode(
      std::span<const std::uint8_t>(key.sign(records::tombstone_signed_text(session, seq))));
  return record;
}

bool verify_tombstone(const records::TombstoneRecord& record, std::string_view phone_key_b64) {
  // The version and the id format are checked before the key is decoded. A key that is not valid
  // base64 also gives false.
  if (record.v != 1 || !records::is_phone_session_id(record.session)) return false;
  auto key = common::base64_decode(phone_key_b64);
  return key && records::tombstone_signature_verifies(*key, record);
}

// False covers three cases: no stored tombstone, one that does not decode, and one signed with
// another key, such as a phone's own tombstone stored by apply_tombstone.
bool tombstone_issued_here(const PhoneInbox& inbox, std::string_view session,
                           std::string_view phone_device_id, const IdentitySigningKey& own_key) {
  const std::optional<std::string> bytes = read_tombstone_file(inbox, session, phone_device_id);
  if (!bytes) return false;
  auto record = records::decode_tombstone_body(*bytes);
  return record && records::tombstone_signature_verifies(own_key.public_key, *record);
}

std::expected<records::TombstoneRecord, InboxError> sign_local_tombstone(
    const PhoneInbox& inbox, std::string_view phone_session, std::string_view own_device_id,
    const IdentitySigningKey& key) {
  // If no sequence number can be had, the error is passed on and nothing is signed. The signed
  // record is only returned; storing it is a separate step for the caller.
  auto seq = next_tombstone_seq(inbox, own_device_id);
  if (!seq) return std::unexpected(seq.error());
  return sign_tombstone(phone_session, *seq, own_device_id, key);
}

// The file is keyed by the phone the session belongs to, while record.origin still names the
// device that signed it.
std::expected<void, InboxError> store_local_tombstone(const PhoneInbox& inbox,
                                                      const records::TombstoneRecord& record,
                                                      std::string_view phone_device_id) {
  const std::string bytes = records::serialize_tombstone_record(record);
  return write_tombstone_file(inbox, record.session, phone_device_id, bytes);
}

TombstoneOutcome apply_tombstone(const ExchangeContext& context, const OriginIndex& index,
                                 const records::TombstoneRecord& record) {
  TombstoneOutcome outcome;
  if (!verify_tombstone(record, context.phone_key_b64)) return outcome;
  // From here on every early return reports NotSettled; only a stored tombstone turns it into
  // Applied.
  outcome.kind = TombstoneOutcome::Kind::NotSettled;
  const std::string bytes = records::serialize_tombstone_record(record);
  // Held until the function returns, so the origin check, the removal and the tombstone write
  // happen under one lock.
  auto lifecycle = sessions::lock_session_lifecycle();
  const std::string local = local_id_for(index, context.device_id, record.session);
  outcome.library_session = local;
  const std::string shown_local = quoted_peer_text(local, 32);
  bool removed = false;
  // Without the manifest probe nothing can tell whether the session came
  // from this phone: the tombstone waits for a delivery that can.
  if (!context.origins.folder_origin) return outcome;
  // An id the index gives that names no folder of the library is left alone.
  FolderOrigin origin{FolderOrigin::Kind::Origin, {}};
  // Only a valid id is joined to the path and probed. For any other, origin keeps its default and
  // the switch goes on to remove_folder_of_phone.
  if (sessions::is_valid_session_id(local))
    origin = context.origins.folder_origin(context.sessions_dir / local);
  switch (origin.kind) {
    // A folder already gone counts as done, but outcome.removed stays false. This is also how a
    // retry completes: a first pass deletes the folder and fails to store the tombstone, and the
    // next finds it Absent and stores it.
    case FolderOrigin::Kind::Absent:
      removed = true;
      break;
    case FolderOrigin::Kind::Unreadable:
      TAMSU_WARN(kTombstoneLog, "sync: tombstone {} waits: {} cannot be read", record.session,
                 shown_local);
      return outcome;
    case FolderOrigin::Kind::Origin:
      switch (remove_folder_of_phone(context.sessions_dir, context.device_id, local, origin)) {
        // Returns before the tombstone is written, so a failed removal is not recorded as
        // finished.
        case FolderRemoval::Failed:
          return outcome;
        case FolderRemoval::Removed:
          removed = true;
          outcome.removed = true;
          break;
        case FolderRemoval::Kept:
          TAMSU_INFO(kTombstoneLog, "sync: {} stays: its manifest does not name {}", shown_local,
                     quoted_peer_text(context.device_id));
          break;
      }
      break;
  }
  // Also reached when the folder was kept, so that tombstone is stored and reported as Applied
  // too.
  if (auto stored = write_tombstone_file(context.inbox, record.session, context.device_id, bytes);
      !stored) {
    TAMSU_WARN(kTombstoneLog, "sync: tombstone {} not recorded: {}", record.session,
               inbox_error_name(stored.error()));
    return outcome;
  }
  // Cleared only once the tombstone is on disk and the folder is gone; a kept folder keeps its
  // marker.
  if (removed) clear_imported_marker(context.inbox, context.device_id, local);
  outcome.kind = TombstoneOutcome::Kind::Applied;
  return outcome;
}

}  // namespace tamsu::phone_sync
