// Gives a held permit back however the holder leaves, including a task
// destroyed while it waits on the decode.
#pragma once

#include "tamsu/providers-local/whisper_streaming.hpp"

namespace tamsu::providers_local {

class PermitGuard {
 public:
  explicit PermitGuard(DecodePermit& permit) : permit_(&permit) {}
  ~PermitGuard() { release(); }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

  void release() {
    if (permit_ != nullptr) {
      permit_->release();
      permit_ = nullptr;
    }
  }

 private:
  DecodePermit* permit_;
};

}  // namespace tamsu::providers_local
