// What the BLAS guard calls to change OpenBLAS's thread count
// (`cap_openblas_threads`), replaceable so the library's tests can watch
// the changes without the library.
#pragma once

#include <cstdint>
#include <functional>

namespace tamsu::runtime {

using BlasThreadSetter = std::function<void(std::uint32_t)>;
// Returns the setter it replaced.
BlasThreadSetter set_blas_thread_setter(BlasThreadSetter setter);

}  // namespace tamsu::runtime
