// A generated meeting for the engine's benchmarks: a turn every five
// seconds from four speakers, every seventh turn in Japanese, and one pasted
// 20 kB token in the first hour; a 3-hour meeting is about 160 kB and 55,000
// estimated tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tamsu::summarize::bench {

inline constexpr int kTurnsPerHour = 720;

inline std::string generated_transcript(int hours) {
  constexpr std::string_view kSpeakers[] = {"Ana", "Bo", "Chen", "Dana"};
  constexpr std::string_view kWords[] = {
      "budget", "release", "we",    "should", "ship",   "the",  "plan",     "on",
      "Friday", "review",  "risks", "and",    "owners", "next", "quarter",  "hiring",
      "design", "metrics", "look",  "at",     "data",   "so",   "customer", "call"};
  // 来週のリリースについて確認します
  constexpr std::string_view kJapanese =
      "\xE6\x9D\xA5\xE9\x80\xB1\xE3\x81\xAE\xE3\x83\xAA\xE3\x83\xAA\xE3\x83\xBC\xE3\x82\xB9\xE3"
      "\x81\xAB\xE3\x81\xA4\xE3\x81\x84\xE3\x81\xA6\xE7\xA2\xBA\xE8\xAA\x8D\xE3\x81\x97\xE3\x81"
      "\xBE\xE3\x81\x99";
  std::string out = "# Transcript: Quarterly planning\n_Provider: whisper (base)_\n\n## Chunk 1\n";
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  const int turns = hours * kTurnsPerHour;
  for (int i = 0; i < turns; ++i) {
    const int seconds = i * 5;
    fmt::format_to(std::back_inserter(out), "[{:02}:{:02}:{:02}] **{}**: ", seconds / 3600,
                   seconds / 60 % 60, seconds % 60, kSpeakers[next() % 4]);
    if (i % 7 == 3) {
      out.append(kJapanese);
    } else {
      const unsigned words = 6 + next() % 5;
      for (unsigned w = 0; w < words; ++w) {
        if (w > 0) out.push_back(' ');
        out.append(kWords[next() % std::size(kWords)]);
      }
      out.push_back('.');
    }
    if (i == 600) {
      out.append(" pasted: ");
      for (int k = 0; k < 20000; ++k) out.push_back(static_cast<char>('a' + next() % 26));
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace tamsu::summarize::bench
