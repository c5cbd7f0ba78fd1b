#pragma once

#include <cstddef>

namespace tamsu::sealfile::detail {

// The standard's English word list as its 13116-byte text: one word a line,
// each line ended by a line feed.
extern const char kBip39English[];
extern const std::size_t kBip39EnglishSize;

}  // namespace tamsu::sealfile::detail
