// Paths and names come from disk listings and phones; the lookups must
// answer for any bytes, and a found folder must be a prefix of the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tamsu/common/utf8.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string first = input.substr(0, split);
  const std::string second = split == std::string::npos ? "" : input.substr(split + 1);

  tamsu::syncsafe::is_conflict_copy_of(first, second);

  tamsu::syncsafe::SessionRoots fallback;
  tamsu::syncsafe::SessionRoots rooted;
  rooted.add("/p/sessions");
  for (const auto* roots : {&fallback, &rooted}) {
    const auto found = roots->folder_of(first);
    if (!found) continue;
    if (found->relative.empty() || !tamsu::common::is_valid_utf8(found->relative)) std::abort();
    std::size_t start = 0;
    while (start <= found->relative.size()) {
      std::size_t end = found->relative.find('/', start);
      if (end == std::string::npos) end = found->relative.size();
      const std::string part = found->relative.substr(start, end - start);
      if (part.empty() || part == "." || part == "..") std::abort();
      start = end + 1;
    }
  }
  return 0;
}
