#include "tamsu/common/lock_order.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tamsu::common {
namespace {

constexpr std::size_t kRanks = static_cast<std::size_t>(LockRank::SyncNonces) + 1;

// Counts, not a stack: a unique_lock may let go of its locks in any order.
thread_local std::array<std::uint32_t, kRanks> held_counts{};

std::size_t slot(LockRank rank) { return static_cast<std::size_t>(rank); }

}  // namespace

std::string_view lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::SyncListener:
      return "sync listener lock";
    case LockRank::SyncPairing:
      return "sync pairing window lock";
    case LockRank::SyncPhoneWork:
      return "sync phone work lock";
    case LockRank::MigrationRunner:
      return "migration runner lock";
    case LockRank::BackgroundPass:
      return "background pass lock";
    case LockRank::Engine:
      return "engine lock";
    case LockRank::SessionLifecycle:
      return "session lifecycle lock";
    case LockRank::SyncInbox:
      return "sync inbox lock";
    case LockRank::SessionMutation:
      return "session mutation lock";
    case LockRank::SessionManifest:
      return "session manifest lock";
    case LockRank::SessionRecords:
      return "session record lock";
    case LockRank::SessionFolder:
      return "session folder lock";
    case LockRank::SyncIdentityLoader:
      return "sync identity loader lock";
    case LockRank::VaultWriter:
      return "vault writer lock";
    case LockRank::VaultPassphrase:
      return "vault passphrase lock";
    case LockRank::SyncIdentityCache:
      return "sync identity cache lock";
    case LockRank::SyncGate:
      return "sync version gate lock";
    case LockRank::SyncHelloTimes:
      return "sync hello times lock";
    case LockRank::SyncNonces:
      return "sync nonce lock";
  }
  return "unknown lock";
}

std::optional<LockRank> held_rank_after(LockRank rank) {
  for (std::size_t i = kRanks - 1; i > slot(rank); --i) {
    if (held_counts[i] > 0) return static_cast<LockRank>(i);
  }
  return std::nullopt;
}

void check_lock_order(LockRank rank) {
#ifdef NDEBUG
  (void)rank;
#else
  if (auto held = held_rank_after(rank)) {
    const std::string_view wanted = lock_rank_name(rank);
    const std::string_view holding = lock_rank_name(*held);
    std::fprintf(stderr, "lock order broken: %.*s requested while the %.*s is held\n",
                 static_cast<int>(wanted.size()), wanted.data(), static_cast<int>(holding.size()),
                 holding.data());
    std::abort();
  }
#endif
}

void note_lock_taken(LockRank rank) { ++held_counts[slot(rank)]; }

void note_lock_released(LockRank rank) {
  std::uint32_t& count = held_counts[slot(rank)];
  if (count > 0) --count;
}

}  // namespace tamsu::common
