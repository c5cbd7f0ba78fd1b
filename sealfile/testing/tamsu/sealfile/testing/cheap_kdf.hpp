// For tests that seal many passphrase envelopes or create content keys:
// while one of these lives, new envelopes are sealed with Argon2id at
// 256 KiB, one pass and one lane (the costs are stored in each envelope, so
// they open as any other), and recovery files are written and opened with
// 1,000 PBKDF2 rounds (a recovery file opens only with the count in force,
// so one written meanwhile does not open after). The shipped program never
// links this.
#pragma once

#include <cstdint>

#include "tamsu/sealfile/envelope.hpp"

namespace tamsu::sealfile::detail {
// Defined in the library; null and zero restore the default costs.
void set_sealing_kdf_params(const KdfParams* params);
void set_recovery_iterations(std::uint32_t iterations);
// How many Argon2id derivations this process has run (sealing and opening).
std::uint64_t argon2id_runs();
}  // namespace tamsu::sealfile::detail

namespace tamsu::sealfile::testing {

// The process's Argon2id derivations so far: a test takes the difference
// around the work it watches.
inline std::uint64_t argon2id_derivations() { return detail::argon2id_runs(); }

class CheapKdf {
 public:
  static constexpr KdfParams kParams{256, 1, 1};

  CheapKdf() {
    detail::set_sealing_kdf_params(&kParams);
    detail::set_recovery_iterations(1000);
  }
  ~CheapKdf() {
    detail::set_sealing_kdf_params(nullptr);
    detail::set_recovery_iterations(0);
  }
  CheapKdf(const CheapKdf&) = delete;
  CheapKdf& operator=(const CheapKdf&) = delete;
};

// Inside a program that seals cheaply: while one of these lives, envelopes
// are sealed at 32 MiB and one pass instead, so that opening one takes a
// while (some tens of milliseconds), long enough for another thread to act
// in the middle of the derivation. The cheap costs come back after.
class CostlyKdf {
 public:
  CostlyKdf() { detail::set_sealing_kdf_params(&kParams); }
  ~CostlyKdf() { detail::set_sealing_kdf_params(&CheapKdf::kParams); }
  CostlyKdf(const CostlyKdf&) = delete;
  CostlyKdf& operator=(const CostlyKdf&) = delete;

 private:
  static constexpr KdfParams kParams{32 * 1024, 1, 1};
};

}  // namespace tamsu::sealfile::testing
