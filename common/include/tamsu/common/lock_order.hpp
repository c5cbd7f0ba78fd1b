// The program's one lock order, outermost first, and a mutex that knows its
// place in it:
//
//   sync listener handle → sync pairing window → sync phone work → migration runner → background
//   pass → engine (transcription, voice model) → session lifecycle → session mutation → session
//   manifest → session records → session folder → sync identity loader → vault writer → vault
//   passphrase → sync identity cache → (each alone) sync version gate, sync hello times, sync
//   nonces
//
// A lock is never requested while a later one is held. Every `RankedMutex`
// (and the session folder lock, which keeps its own table) tells this
// module when its thread takes and lets go of it; a debug build aborts at
// the request that breaks the order, naming both locks, where a release
// build would one day deadlock. Locks of one rank may nest (two sessions'
// manifest locks): their order among themselves is the holder's business.
//
//   constinit common::RankedMutex manifest_mutex{common::LockRank::SessionManifest};
//   std::lock_guard held(manifest_mutex);
//
// Which subsystem owns which lock: recording/session_locks.hpp.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace tamsu::common {

enum class LockRank : std::uint8_t {
  // The phone link's listener for a whole restart, then its pairing window
  // (held by the pairing handlers around the identity's load and save).
  SyncListener = 1,
  SyncPairing,
  // A paired phone's request work (shared), and its unpairing (alone).
  SyncPhoneWork,
  // The library migrations' runs, which take the locks of every layer.
  MigrationRunner,
  BackgroundPass,
  Engine,
  SessionLifecycle,
  // Phone sync's inbox bookkeeping, taken inside the lifecycle lock.
  SyncInbox,
  SessionMutation,
  SessionManifest,
  SessionRecords,
  SessionFolder,
  // Every load and save of the sync identity, around the vault's writer.
  SyncIdentityLoader,
  VaultWriter,
  VaultPassphrase,
  SyncIdentityCache,
  // Phone sync's state files, each lock taken alone.
  SyncGate,
  SyncHelloTimes,
  SyncNonces,
};

std::string_view lock_rank_name(LockRank rank);

// Before blocking on a lock of `rank`: aborts a debug build when this
// thread holds a later lock, and does nothing otherwise.
void check_lock_order(LockRank rank);
// This thread now holds, or no longer holds, one lock of `rank`. A lock is
// let go of on the thread that took it.
void note_lock_taken(LockRank rank);
void note_lock_released(LockRank rank);

// The latest rank this thread holds that comes after `rank`, if any: what
// `check_lock_order` objects to. Kept in every build.
std::optional<LockRank> held_rank_after(LockRank rank);

// A std::mutex with a rank: `lock` checks the order before it waits.
class RankedMutex {
 public:
  explicit constexpr RankedMutex(LockRank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    check_lock_order(rank_);
    mutex_.lock();
    note_lock_taken(rank_);
  }
  // Never waits, so it cannot deadlock whatever is held.
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    note_lock_taken(rank_);
    return true;
  }
  void unlock() {
    note_lock_released(rank_);
    mutex_.unlock();
  }
  LockRank rank() const { return rank_; }

 private:
  std::mutex mutex_;
  LockRank rank_;
};

// A std::shared_mutex with a rank: its shared and its sole locks both check
// the order and are counted as held.
class RankedSharedMutex {
 public:
  explicit RankedSharedMutex(LockRank rank) : rank_(rank) {}
  RankedSharedMutex(const RankedSharedMutex&) = delete;
  RankedSharedMutex& operator=(const RankedSharedMutex&) = delete;

  void lock() {
    check_lock_order(rank_);
    mutex_.lock();
    note_lock_taken(rank_);
  }
  void unlock() {
    note_lock_released(rank_);
    mutex_.unlock();
  }
  void lock_shared() {
    check_lock_order(rank_);
    mutex_.lock_shared();
    note_lock_taken(rank_);
  }
  void unlock_shared() {
    note_lock_released(rank_);
    mutex_.unlock_shared();
  }

 private:
  std::shared_mutex mutex_;
  LockRank rank_;
};

}  // namespace tamsu::common
