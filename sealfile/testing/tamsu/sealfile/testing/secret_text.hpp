// The bytes of a secret as text, for comparing them in tests.
#pragma once

#include <string>

#include "tamsu/sealfile/secret.hpp"

namespace tamsu::sealfile::testing {

inline std::string secret_text(const SecretBytes& bytes) {
  return std::string(bytes.span().begin(), bytes.span().end());
}

}  // namespace tamsu::sealfile::testing
