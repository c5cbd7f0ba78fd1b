/*
 * Unpairs and renames paired phones by rewriting the sync identity while the pairing window's lock
 * is held. Both operations load the shared identity, change a copy and save it, so a failed save
 * leaves the loaded one untouched. Unpairing also takes the phone work lock exclusively, inside
 * the window's lock, then drops what the profile keeps for that phone. Code that writes for a
 * staged phone takes the shared side of the work lock, so it cannot overlap with that cleanup.
 */
#include "tamsu/phone_sync/phones.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/hello_times.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/nonces.hpp"
#include "tamsu/phone_sync/version_gate.hpp"

namespace tamsu::phone_sync {

namespace {
constexpr std::string_view kTarget = "phone_sync";
}

common::RankedSharedMutex& phone_work_lock() {
  static common::RankedSharedMutex lock{common::LockRank::SyncPhoneWork};
  return lock;
}

std::optional<std::shared_lock<common::RankedSharedMutex>> phone_work_while_staged(
    const std::filesystem::path& staged) {
  // Locking comes before the lookup: the other way round, an unpairing could clear the path
  // between the check and the caller's write. The caller keeps the returned lock until its write
  // is done.
  std::shared_lock work(phone_work_lock());
  std::error_code error;
  // A link counts as staged even when its target is gone, and a failed lookup reads as not staged.
  if (!std::filesystem::exists(std::filesystem::symlink_status(staged, error))) return std::nullopt;
  return work;
}

std::expected<void, vault::VaultError> unpair_phone(PairingWindow& window, const PairingDesk& desk,
                                                    std::string_view device_id) {
  return window.holding_lock([&]() -> std::expected<void, vault::VaultError> {
    auto loaded = desk.load_identity();
    if (!loaded) return std::unexpected(loaded.error());
    const records::SyncIdentity& identity = **loaded;
    if (std::ranges::none_of(identity.paired,
                             [&](const auto& phone) { return phone.device_id == device_id; })) {
      return {};
    }
    // The paired list changes only under the window's lock, held here, so
    // the phone is still paired once the requests in work have ended.
    std::lock_guard alone(phone_work_lock());
    records::SyncIdentity changed = identity;
    std::erase_if(changed.paired, [&](const auto& phone) { return phone.device_id == device_id; });
    // Saving comes before any cleanup, so on failure the phone stays paired with its nonces and
    // inbox intact.
    if (auto saved = desk.save_identity(changed); !saved) return std::unexpected(saved.error());
    // The prune calls take the ids that stay, not the one that goes.
    std::vector<std::string> kept;
    for (const auto& phone : changed.paired) kept.push_back(phone.device_id);
    if (desk.state) {
      prune_request_nonces(*desk.state, kept);
      prune_hello_times(*desk.state, kept);
      retain_gate(*desk.state, kept);
      const auto inbox = PhoneInbox::of_profile(*desk.state);
      clear_phone_refusals(inbox, device_id);
      // The identity is already saved here, so leftover files only cause a warning and the
      // unpairing still succeeds.
      if (auto removed = inbox.remove_phone_inbox(device_id); !removed) {
        TAMSU_WARN(kTarget, "sync: staged files of {} not dropped: {}", device_id,
                   inbox_error_name(removed.error()));
      }
    }
    TAMSU_INFO(kTarget, "sync: unpaired {}", device_id);
    return {};
  });
}

std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError> rename_phone(
    PairingWindow& window, const PairingDesk& desk, std::string_view device_id,
    std::string_view name) {
  using Result = std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError>;
  return window.holding_lock([&]() -> Result {
    auto loaded = desk.load_identity();
    if (!loaded) return std::unexpected(loaded.error());
    records::SyncIdentity changed = **loaded;
    const auto phone =
        std::ranges::find(changed.paired, device_id, &records::PairedPhone::device_id);
    // Unlike unpairing, an unknown phone is an error here.
    if (phone == changed.paired.end()) {
      return std::unexpected(vault::VaultError::config(std::string(kPhoneNoLongerPaired)));
    }
    std::string shown = clean_phone_text(name, kPhoneNameMaxChars);
    // A name that cleans to nothing, or to the phone's own name, removes the display name: "Pixel"
    // given to a phone named Pixel stores none.
    if (shown.empty() || shown == phone->name) {
      phone->display_name.reset();
    } else {
      phone->display_name = std::move(shown);
    }
    if (auto saved = desk.save_identity(changed); !saved) return std::unexpected(saved.error());
    return std::make_shared<const records::SyncIdentity>(std::move(changed));
  });
}

}  // namespace tamsu::phone_sync
