/*
 * Decides which I/O errors deserve another attempt and logs a success that needed retries.
 */
#include "tamsu/syncsafe/retry.hpp"

#include <cerrno>

#include "tamsu/logging/log.hpp"

namespace tamsu::syncsafe {

bool is_transient_io_error(const IoError& error) {
  if (error.kind() == IoErrorKind::PermissionDenied) return true;
  if (error.kind() == IoErrorKind::Interrupted) return true;
  const std::optional<int> code = error.raw_os_error();
  // Without a number, EIO and EDOM could not be told from other errors of kind Other.
  if (!code) return false;
  return *code == EIO || *code == EPIPE || *code == EDOM;
}

namespace detail {

void log_retried_success(int retries) {
  TAMSU_DEBUG("tamsu::syncsafe", "syncsafe: succeeded after {} retr{}", retries,
              retries == 1 ? "y" : "ies");
}

}  // namespace detail

}  // namespace tamsu::syncsafe
