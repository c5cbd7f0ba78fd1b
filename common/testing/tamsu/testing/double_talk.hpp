// A two-way call for the echo tests: the far end's and the user's voices on
// their own tracks, turns overlapping, and the far end as a microphone
// across a small room hears it from the speakers.
//
//   auto talk = double_talk_conversation(dir);
//   std::vector<std::int16_t> mic = talk->user;   // plus room_echo(talk->far)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tamsu/testing/quieter_stretches.hpp"
#include "tamsu/testing/real_voices.hpp"
#include "tamsu/testing/speech_audio.hpp"

namespace tamsu::testing {

// Every turn starts over the end of the one before: the user starts 0.5 s
// before the far end's line ends, the far end 1 s before the user's ends.
// Each voice's track as 16-bit samples at 16 kHz.
struct Conversation {
  std::vector<std::int16_t> far;
  std::vector<std::int16_t> user;
};

// Said by espeak-ng, or, given the path of piper_say.py, by the piper voices
// that are there (espeak-ng says the lines of those that are not).
inline std::expected<Conversation, std::string> double_talk_conversation(
    const std::filesystem::path& dir, const std::filesystem::path& piper_say = {}) {
  struct Line {
    bool user;
    const char* voice;
    const char* piper;
    const char* text;
  };
  constexpr Line kLines[] = {
      {false, "en-us+m3", "en_GB-cori-high",
       "Good morning, thanks for joining the planning call today."},
      {true, "en-us", "en_US-john-medium",
       "We will review the budget and the hiring plan for next quarter."},
      {false, "en-gb+f3", "en_US-ljspeech-medium",
       "The new office opens in June and the movers are booked."},
      {true, "en-us", "en_US-john-medium", "I will ask the team about the training schedule."},
      {false, "en-us+m7", "en_GB-cori-high",
       "Please send the contract to the lawyer before Friday."},
  };
  std::vector<bool> by_piper(std::size(kLines), false);
  if (!piper_say.empty()) {
    std::vector<VoiceLine> asked;
    for (std::size_t i = 0; i < std::size(kLines); ++i)
      asked.push_back(
          {kLines[i].piper, dir / ("piper" + std::to_string(i) + ".wav"), kLines[i].text});
    by_piper = say_with_piper(piper_say, asked);
  }
  Conversation talk;
  std::size_t at = 8000;
  for (std::size_t n = 0; n < std::size(kLines); ++n) {
    const Line& line = kLines[n];
    std::expected<std::vector<float>, std::string> said;
    if (by_piper[n]) {
      const std::filesystem::path resampled = dir / ("piper" + std::to_string(n) + "-16k.wav");
      if (!run_program({"sox", (dir / ("piper" + std::to_string(n) + ".wav")).string(), "-r",
                        "16000", "-c", "1", "-b", "16", resampled.string()}))
        return std::unexpected("sox failed (is it installed?)");
      said = read_pcm16_wav(resampled);
    } else {
      said = synthesize_speech(dir, line.text, 0.0, line.voice);
    }
    if (!said) return std::unexpected(said.error());
    std::vector<std::int16_t>& track = line.user ? talk.user : talk.far;
    track.resize(std::max(track.size(), at + said->size()), 0);
    for (std::size_t i = 0; i < said->size(); ++i)
      track[at + i] = static_cast<std::int16_t>((*said)[i] * 32767.0f);
    at += said->size() - (line.user ? 16000 : 8000);
  }
  const std::size_t length = at + 48000;
  talk.far.resize(length, 0);
  talk.user.resize(length, 0);
  return talk;
}

// The direct sound `direct` samples late (30 ms at 16 kHz unless told) at a
// quarter of the level, and 40 reflections over the next 120 ms, fading.
inline std::vector<std::int16_t> room_echo(const std::vector<std::int16_t>& far,
                                           std::size_t direct = 480) {
  std::vector<std::pair<std::size_t, double>> taps = {{direct, 0.25}};
  std::uint32_t seed = 7;
  for (int k = 0; k < 40; ++k) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t delay = direct + 32 + (seed >> 8) % 1920;
    const double sign = (seed >> 4) & 1 ? 1.0 : -1.0;
    taps.emplace_back(delay, sign * 0.12 * std::exp(-static_cast<double>(delay - direct) / 800.0));
  }
  std::vector<double> echo(far.size(), 0.0);
  for (const auto& [delay, gain] : taps)
    for (std::size_t i = 0; i + delay < far.size(); ++i) echo[i + delay] += gain * far[i];
  std::vector<std::int16_t> out(far.size());
  for (std::size_t i = 0; i < far.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::clamp(echo[i], -32768.0, 32767.0));
  return out;
}

// The energy of samples [from, to).
inline double energy_of(const std::vector<std::int16_t>& samples, std::size_t from,
                        std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < std::min(to, samples.size()); ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

// Whether the far end speaks in the 100 ms from sample `at`.
inline bool far_speaks(const Conversation& talk, std::size_t at) {
  return energy_of(talk.far, at, at + 1600) > 1600 * 32768.0 * 32768.0 * 1e-5;
}

// How far the echo came down in `out`, in dB, where the user is silent,
// from sample `from` on.
inline double echo_reduction_db(const Conversation& talk, const std::vector<std::int16_t>& echo,
                                const std::vector<std::int16_t>& out, std::size_t from) {
  double echo_in = 0;
  double echo_out = 0;
  for (std::size_t f = from; f + 160 <= out.size(); f += 160) {
    if (energy_of(talk.user, f, f + 160) > 160 * 32768.0 * 32768.0 * 1e-6) continue;
    echo_in += energy_of(echo, f, f + 160);
    echo_out += energy_of(out, f, f + 160);
  }
  return 10.0 * std::log10(std::max(echo_in, 1.0) / std::max(echo_out, 1.0));
}

// " 3.85 s (25 dB) …" for the stretches, " none" without any.
inline std::string stretches_text(const std::vector<QuieterStretch>& stretches) {
  if (stretches.empty()) return " none";
  std::string text;
  for (const auto& stretch : stretches)
    text += fmt::format(" {:.2f} s ({:.0f} dB)", stretch.at_seconds, stretch.down_db);
  return text;
}

}  // namespace tamsu::testing
