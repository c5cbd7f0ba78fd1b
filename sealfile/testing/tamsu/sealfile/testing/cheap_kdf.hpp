// For tests that seal many passphrase envelopes: while one of these lives,
// new envelopes are sealed with Argon2id at 256 KiB, one pass and one lane
// (the costs are stored in each envelope, so they open as any other). The
// shipped program never links this.
#pragma once

#include "tamsu/sealfile/envelope.hpp"

namespace tamsu::sealfile::detail {
// Defined in the library; null restores the default costs.
void set_sealing_kdf_params(const KdfParams* params);
}  // namespace tamsu::sealfile::detail

namespace tamsu::sealfile::testing {

class CheapKdf {
 public:
  CheapKdf() { detail::set_sealing_kdf_params(&params_); }
  ~CheapKdf() { detail::set_sealing_kdf_params(nullptr); }
  CheapKdf(const CheapKdf&) = delete;
  CheapKdf& operator=(const CheapKdf&) = delete;

 private:
  KdfParams params_{256, 1, 1};
};

}  // namespace tamsu::sealfile::testing
