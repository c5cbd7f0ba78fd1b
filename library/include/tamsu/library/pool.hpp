// The library's fixed pool: the index build, the search and the phone
// import's origin index read session folders on it, at most eight at a time.
#pragma once

#include <cstddef>
#include <functional>

namespace tamsu::library {

// Calls `work(i)` for every i below `count`, spread over the pool's
// threads, and returns when all are done. `work` must not throw. Called
// from a thread of the pool itself it runs inline.
void for_each_on_library_pool(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace tamsu::library
