// A generated live transcript of both tracks for the promotion's passes:
// lines of a small vocabulary taking turns, with the copies the passes look
// for (system lines repeated on the microphone nearby, two system lines
// repeated as one, late system copies of microphone lines), lines a little
// out of time order and lines starting together, from a seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tamsu/transcript/promotion.hpp"

namespace tamsu::transcript::fixture {

class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint32_t below(std::uint32_t n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state_ >> 33) % n);
  }

 private:
  std::uint64_t state_;
};

inline std::vector<LiveLine> live_lines(std::uint32_t session_ms, std::uint64_t seed) {
  static const char* const kWords[] = {
      "we",       "should",  "ship",  "the",   "build",  "before", "friday", "then",
      "review",   "it",      "again", "with",  "team",   "on",     "monday", "thank",
      "you",      "so",      "much",  "yes",   "budget", "plan",   "next",   "quarter",
      "sales",    "numbers", "look",  "good",  "but",    "hiring", "is",     "slow",
      "let",      "us",      "meet",  "later", "today",  "about",  "design", "choices",
      "customer", "asked",   "for",   "a",     "demo",   "of",     "new",    "feature"};
  constexpr std::uint32_t kVocabulary = sizeof(kWords) / sizeof(kWords[0]);
  Lcg random(seed);
  const auto sentence = [&](std::uint32_t words) {
    std::string text;
    for (std::uint32_t i = 0; i < words; ++i) {
      if (i > 0) text += ' ';
      text += kWords[random.below(kVocabulary)];
    }
    if (random.below(4) == 0) text += '.';
    return text;
  };
  const auto line = [](records::Track track, std::uint32_t start, std::string text) {
    return LiveLine{std::move(text), {}, start, start + 1500, track};
  };
  std::vector<LiveLine> lines;
  for (std::uint32_t t = 0; t < session_ms; t += 1000 + random.below(3000)) {
    const auto track = random.below(2) == 0 ? records::Track::Mic : records::Track::System;
    LiveLine made = line(track, t, sentence(1 + random.below(10)));
    lines.push_back(made);
    const std::uint32_t copy = random.below(10);
    if (track == records::Track::System && copy == 0) {
      // Repeated on the microphone, a little before or after.
      lines.push_back(
          line(records::Track::Mic, t + random.below(2500) - std::min(t, 500U), made.text));
    } else if (track == records::Track::System && copy == 1) {
      // Said in two system lines, heard as one on the microphone.
      LiveLine second = line(records::Track::System, t + 1500, sentence(3 + random.below(4)));
      lines.push_back(second);
      lines.push_back(line(records::Track::Mic, t + 800, made.text + " " + second.text));
    } else if (track == records::Track::Mic && copy == 2) {
      // A late system copy, or one at the window's edges.
      const std::uint32_t after[] = {2000, 2001, 8000, 8001, 2500 + random.below(5000)};
      lines.push_back(line(records::Track::System, t + after[random.below(5)], made.text));
    } else if (copy == 3) {
      // Another line starting at the same moment.
      lines.push_back(
          line(track == records::Track::Mic ? records::Track::System : records::Track::Mic, t,
               sentence(1 + random.below(6))));
    }
  }
  // Lines written a little out of order, as two tracks' lines reach the file.
  for (std::size_t i = 1; i < lines.size(); i += 1 + random.below(7)) {
    std::swap(lines[i - 1], lines[i]);
  }
  return lines;
}

// Chunks of `chunk_ms` each over the session, the microphone echo-cancelled.
inline std::vector<LiveChunk> live_chunks(std::uint32_t session_ms, std::uint32_t chunk_ms) {
  std::vector<LiveChunk> chunks;
  for (std::uint32_t start = 0, index = 1; start < session_ms; start += chunk_ms, ++index) {
    chunks.push_back({index, start, "chunks/" + std::to_string(index) + "/mic_aec.wav",
                      "chunks/" + std::to_string(index) + "/system.wav",
                      records::TranscriptTrack::MicAec});
  }
  return chunks;
}

// A pure answer to the echo question, of each kind, from the two times.
inline std::optional<bool> echo_answer(const LiveLine& mic, const LiveLine& system) {
  switch ((mic.start_ms / 100 + system.start_ms / 100) % 3) {
    case 0:
      return true;
    case 1:
      return false;
    default:
      return std::nullopt;
  }
}

}  // namespace tamsu::transcript::fixture
