/*
 * Keeps an opened vault's keys and passphrase in memory and runs the steps other subsystems
 * register for its opening, closing and reset. Keys and passphrase sit behind separate mutexes,
 * and Slots, obtained by presenting a WriterLock, replaces or lends them under those mutexes.
 * Slots also counts openings, and VaultHooks compares that count to tell whether the opened steps
 * have been started for the current one. Hook lists are copied under their own mutex and run after
 * it is released.
 */
#include "tamsu/vault/vault_state.hpp"

#include <exception>
#include <utility>

#include <openssl/crypto.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/session_keys.hpp"

namespace tamsu::vault {
namespace {

constexpr std::string_view kTarget = "tamsu::vault";

// A view into the secret's own memory, not a copy; its callers use it while holding
// passphrase_mutex_.
std::string_view as_text(const sealfile::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void VaultHooks::add_opened_step(std::string name, VaultStep step) {
  std::lock_guard lock(mutex_);
  opened_.push_back({std::move(name), std::move(step)});
}

void VaultHooks::add_closed_step(std::string name, VaultStep step) {
  std::lock_guard lock(mutex_);
  closed_.push_back({std::move(name), std::move(step)});
}

// first_opened_ counts the steps already placed at the front, so they keep their order. With a, b
// registered, adding x and then y inserts at 0 and 1 and gives x, y, a, b.
void VaultHooks::add_first_opened_step(std::string name, VaultStep step) {
  std::lock_guard lock(mutex_);
  opened_.insert(opened_.begin() + static_cast<std::ptrdiff_t>(first_opened_++),
                 {std::move(name), std::move(step)});
}

void VaultHooks::add_first_closed_step(std::string name, VaultStep step) {
  std::lock_guard lock(mutex_);
  closed_.insert(closed_.begin() + static_cast<std::ptrdiff_t>(first_closed_++),
                 {std::move(name), std::move(step)});
}

void VaultHooks::add_reset_file(ResetFile file) {
  std::lock_guard lock(mutex_);
  reset_files_.push_back(std::move(file));
}

void VaultHooks::add_reset_files(std::function<std::vector<ResetFile>()> list) {
  std::lock_guard lock(mutex_);
  reset_listers_.push_back(std::move(list));
}

std::vector<VaultHooks::ResetFile> VaultHooks::reset_files() const {
  std::vector<ResetFile> files;
  std::vector<std::function<std::vector<ResetFile>()>> listers;
  {
    std::lock_guard lock(mutex_);
    files = reset_files_;
    // Copied so that the listers run without the mutex; one that calls back into the hooks does
    // not block on it.
    listers = reset_listers_;
  }
  for (const auto& list : listers) {
    if (!list) continue;
    for (ResetFile& file : list()) files.push_back(std::move(file));
  }
  return files;
}

void VaultHooks::run_opened(const VaultHookContext& context) const {
  std::vector<Named> steps;
  {
    std::lock_guard lock(mutex_);
    steps = opened_;
    // Noted before the steps run, so a run_opened_once made from within a step does not start them
    // again. opening() takes keys_mutex_ while mutex_ is held, so code holding keys_mutex_ must
    // not call into the hooks.
    opened_for_ = context.vault.opening();
  }
  run("opened", steps, context);
}

void VaultHooks::run_opened_once(const VaultHookContext& context) const {
  {
    std::lock_guard lock(mutex_);
    if (opened_for_ == context.vault.opening()) return;
  }
  run_opened(context);
}

void VaultHooks::run_closed(const VaultHookContext& context) const {
  std::vector<Named> steps;
  {
    std::lock_guard lock(mutex_);
    steps = closed_;
  }
  run("closed", steps, context);
}

void VaultHooks::run(std::string_view event, const std::vector<Named>& steps,
                     const VaultHookContext& context) {
  for (const Named& named : steps) {
    // A step belongs to another subsystem; whatever it does, the steps
    // after it still run.
    try {
      if (auto done = named.step(context); !done) {
        TAMSU_WARN(kTarget, "{}: after the vault {}: {}", named.name, event, done.error());
      }
    } catch (const std::exception& e) {
      TAMSU_WARN(kTarget, "{}: after the vault {}: {}", named.name, event, e.what());
    } catch (...) {
      TAMSU_WARN(kTarget, "{}: after the vault {}: unknown failure", named.name, event);
    }
  }
}

VaultState::VaultState() : VaultState(Options{}) {}

VaultState::VaultState(Options options) : options_(std::move(options)) {}

bool VaultState::is_unlocked() const {
  std::lock_guard lock(keys_mutex_);
  return keys_.has_value();
}

std::uint64_t VaultState::opening() const {
  std::lock_guard lock(keys_mutex_);
  return opening_;
}

std::uint64_t VaultState::passphrase_generation() const {
  std::lock_guard lock(passphrase_mutex_);
  return passphrase_generation_;
}

bool VaultState::is_machine_mode() const {
  std::lock_guard lock(passphrase_mutex_);
  if (!passphrase_) return false;
  return as_text(*passphrase_).starts_with(kMachinePrefix);
}

std::expected<sealfile::SecretBytes, VaultError> VaultState::passphrase_bytes() const {
  // Without keys the vault counts as locked, even if a passphrase is still set. is_unlocked() has
  // released its mutex before the next one is taken, so the two are not held together.
  if (!is_unlocked()) return std::unexpected(VaultError::locked());
  std::lock_guard lock(passphrase_mutex_);
  if (!passphrase_) return std::unexpected(VaultError::config("vault passphrase not available"));
  return passphrase_->clone();
}

bool VaultState::passphrase_equals(std::string_view passphrase) const {
  std::lock_guard lock(passphrase_mutex_);
  // CRYPTO_memcmp needs equal lengths, hence the size check first. Its running time does not
  // depend on where the bytes differ.
  if (!passphrase_ || passphrase_->size() != passphrase.size()) return false;
  return CRYPTO_memcmp(passphrase_->data(), passphrase.data(), passphrase.size()) == 0;
}

sealfile::SealingState& VaultState::sealing() const {
  return options_.sealing != nullptr ? *options_.sealing : sealfile::sealing_state();
}

// The lock is not read; demanding it makes the caller show that it holds the writer lock before it
// can change anything.
VaultState::Slots VaultState::slots(const WriterLock& writer) {
  (void)writer;
  return Slots{*this};
}

void VaultState::Slots::set_keys(std::optional<records::DecryptedKeys> keys) {
  std::optional<records::DecryptedKeys> old;
  {
    std::lock_guard lock(vault.keys_mutex_);
    // Counts changes from closed to open. Starting at 0, setting A gives 1, replacing A with B
    // keeps 1, clearing keeps 1, and setting C gives 2.
    if (!vault.keys_ && keys) ++vault.opening_;
    old = std::exchange(vault.keys_, std::move(keys));
  }
  // The old set is wiped as it goes, outside the lock.
}

void VaultState::Slots::set_passphrase(std::optional<std::string_view> passphrase) {
  std::optional<sealfile::SecretBytes> fresh;
  if (passphrase) {
    fresh = sealfile::SecretBytes::copy_of(
        {reinterpret_cast<const std::uint8_t*>(passphrase->data()), passphrase->size()});
  }
  std::lock_guard lock(vault.passphrase_mutex_);
  vault.passphrase_ = std::move(fresh);
  // Moves on for clearing and for setting the same passphrase again, so an equal number means no
  // call came in between.
  ++vault.passphrase_generation_;
}

// fn runs under keys_mutex_, so it must not call is_unlocked() or anything else that takes that
// mutex.
bool VaultState::Slots::with_keys(const std::function<void(records::DecryptedKeys&)>& fn) {
  std::lock_guard lock(vault.keys_mutex_);
  if (!vault.keys_) return false;
  fn(*vault.keys_);
  return true;
}

bool VaultState::Slots::with_passphrase(const std::function<void(std::string_view)>& fn) const {
  std::lock_guard lock(vault.passphrase_mutex_);
  if (!vault.passphrase_) return false;
  fn(as_text(*vault.passphrase_));
  return true;
}

}  // namespace tamsu::vault
