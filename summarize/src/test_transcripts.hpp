// Transcripts for the engine's tests.
#pragma once

#include <string>

#include <fmt/format.h>

namespace tamsu::summarize::testing {

// `count` turns of about 100 estimated tokens, a minute apart from 00:00:00.
inline std::string minute_turns(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += fmt::format("[{:02}:{:02}:00] **Ana**: ", i / 60, i % 60);
    for (int w = 0; w < 58; ++w) out += "word ";
    out += "end\n";
  }
  return out;
}

}  // namespace tamsu::summarize::testing
