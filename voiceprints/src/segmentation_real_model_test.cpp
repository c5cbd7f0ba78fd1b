// The speaker-segmentation model of the model hub (the test-data tool's
// voice/segmentation-3.0.onnx, models/testing/fetch_test_models.py) on real
// speech: three neural voices (piper, or espeak-ng where a voice is not
// there) take turns with pauses, straight after one another and once over
// one another. The turns the program reads from the model's windows must
// cover the speech and nothing else, and split where the voice changes: a
// window placed at the wrong time, audio scaled wrongly or the powerset
// read wrongly shows here, though the stand-in models cannot show it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/testing/real_voices.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/voiceprints/segmentation.hpp"

namespace tamsu::voiceprints {
namespace {

namespace fs = std::filesystem;

struct Line {
  const char* piper;
  const char* espeak;  // where the piper voice is not there
  const char* text;
  // From the end of the line before to this one's start; below zero the
  // two overlap.
  double gap_before;
};

constexpr Line kLines[] = {
    {"en_US-john-medium", "en-us+m3", "Good morning, thanks for joining the planning call today.",
     0.5},
    {"en_GB-cori-high", "en-gb+f3", "The new office opens in June and the movers are booked.",
     0.05},
    {"en_US-ljspeech-medium", "en-us+f2", "Please send the contract to the lawyer before Friday.",
     1.5},
    {"en_US-john-medium", "en-us+m3",
     "We will review the budget and the hiring plan for next quarter.", 0.05},
    {"en_GB-cori-high", "en-gb+f3", "I will ask the team about the training schedule.", 2.0},
    {"en_US-ljspeech-medium", "en-us+f2", "The quarterly report is due at the end of the month.",
     -1.5},
};

constexpr double kRate = 16000.0;
constexpr double kCollar = 0.25;

struct Placed {
  double start;
  double end;
};

// A line's samples from its first to its last sound (above -40 dBFS).
std::vector<float> trimmed(const std::vector<float>& samples) {
  const auto loud = [](float s) { return std::fabs(s) > 0.01F; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  if (first >= last) return {};
  return {first, last};
}

class RealSegmentation : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path models = tamsu::testing::test_models_dir();
    model_ = models / "voice" / "segmentation-3.0.onnx";
    std::error_code ec;
    if (models.empty() || !fs::is_regular_file(model_, ec)) {
      GTEST_SKIP() << "no real segmentation model (run models/testing/fetch_test_models.py and "
                      "set TAMSU_TEST_MODELS_DIR)";
    }
    fs::create_directories(dir_.path() / "voices");
    fs::create_symlink(model_, dir_.path() / "voices" / "segmentation-3.0.onnx");
  }

  // The lines, each said and placed; the whole track.
  std::vector<float> meeting(std::vector<Placed>& placed) {
    std::vector<tamsu::testing::VoiceLine> asked;
    for (std::size_t i = 0; i < std::size(kLines); ++i)
      asked.push_back(
          {kLines[i].piper, dir_.path() / fmt::format("line{}-raw.wav", i), kLines[i].text});
    const std::vector<bool> by_piper = tamsu::testing::say_with_piper(TAMSU_PIPER_SAY, asked);
    std::vector<float> track;
    double end = 0.0;
    for (std::size_t i = 0; i < std::size(kLines); ++i) {
      const fs::path raw = asked[i].out;
      const fs::path said = dir_.path() / fmt::format("line{}.wav", i);
      if (!by_piper[i]) {
        EXPECT_TRUE(tamsu::testing::run_program(
            {"espeak-ng", "-v", kLines[i].espeak, "-s", "150", "-w", raw.string(), kLines[i].text}))
            << "espeak-ng failed (is it installed?)";
      }
      EXPECT_TRUE(tamsu::testing::run_program(
          {"sox", "-R", raw.string(), "-r", "16000", "-c", "1", "-b", "16", said.string()}))
          << "sox failed (is it installed?)";
      auto samples = tamsu::testing::read_pcm16_wav(said);
      if (!samples) {
        ADD_FAILURE() << samples.error();
        return {};
      }
      const std::vector<float> line = trimmed(*samples);
      const double start = end + kLines[i].gap_before;
      const auto at = static_cast<std::size_t>(std::lround(start * kRate));
      track.resize(std::max(track.size(), at + line.size()), 0.0F);
      for (std::size_t k = 0; k < line.size(); ++k) track[at + k] += line[k];
      placed.push_back({start, start + static_cast<double>(line.size()) / kRate});
      end = placed.back().end;
    }
    track.resize(track.size() + static_cast<std::size_t>(kRate), 0.0F);
    return track;
  }

  TurnSet segment(const std::vector<float>& track) {
    tamsu::testing::ScopedEnv env("TAMSU_VOICEPRINT_DIR", (dir_.path() / "voices").c_str());
    auto model = load_segmentation_model();
    if (!model) {
      ADD_FAILURE() << model.error().display();
      return {};
    }
    StreamingSegmenter segmenter(1.0F);
    constexpr std::size_t kPiece = 4800;  // 0.3 s, as a recording's reads come
    for (std::size_t at = 0; at < track.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, track.size() - at);
      auto pushed = segmenter.push_samples(*model, std::span(track).subspan(at, n));
      if (!pushed) {
        ADD_FAILURE() << pushed.error().display();
        return {};
      }
    }
    auto turns = std::move(segmenter).finish(*model, static_cast<double>(track.size()) / kRate);
    if (!turns) {
      ADD_FAILURE() << turns.error().display();
      return {};
    }
    return std::move(*turns);
  }

  tamsu::testing::TempDir dir_{"tamsu-real-segmentation"};
  fs::path model_;
};

bool inside(const std::vector<std::pair<double, double>>& spans, double t) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const auto& span) { return t >= span.first && t < span.second; });
}

std::string listed(const std::vector<std::pair<double, double>>& spans) {
  std::string out;
  for (const auto& [from, to] : spans) out += fmt::format(" [{:.2f}, {:.2f}]", from, to);
  return out;
}

TEST_F(RealSegmentation, TurnsCoverTheSpeechAndSplitWhereTheVoiceChanges) {
  std::vector<Placed> placed;
  const std::vector<float> track = meeting(placed);
  ASSERT_EQ(placed.size(), std::size(kLines));
  const TurnSet found = segment(track);
  if (HasFailure()) return;
  std::vector<std::pair<double, double>> known;
  for (const Placed& line : placed) known.emplace_back(line.start, line.end);
  std::string said;
  for (const Placed& line : placed) said += fmt::format(" [{:.2f}, {:.2f}]", line.start, line.end);
  const std::string report = fmt::format("said:{}\nturns:{}\noverlaps:{}", said,
                                         listed(found.turns), listed(found.overlaps));

  // Speech missed and speech found where there is none, every 10 ms but
  // within the collar of a line's start or end, over the speech's length.
  double speech = 0.0;
  double missed = 0.0;
  double false_alarm = 0.0;
  const double duration = static_cast<double>(track.size()) / kRate;
  for (double t = 0.005; t < duration; t += 0.01) {
    const bool near_edge = std::any_of(placed.begin(), placed.end(), [&](const Placed& line) {
      return std::fabs(t - line.start) < kCollar || std::fabs(t - line.end) < kCollar;
    });
    if (near_edge) continue;
    const bool spoken = inside(known, t);
    const bool heard = inside(found.turns, t);
    speech += spoken ? 0.01 : 0.0;
    missed += spoken && !heard ? 0.01 : 0.0;
    false_alarm += !spoken && heard ? 0.01 : 0.0;
  }
  ASSERT_GT(speech, 10.0) << report;
  std::cout << fmt::format("speech {:.2f} s, missed {:.1f} %, false alarm {:.1f} %\n", speech,
                           100.0 * missed / speech, 100.0 * false_alarm / speech)
            << report << "\n";
  EXPECT_LE(missed / speech, 0.10) << report;
  EXPECT_LE(false_alarm / speech, 0.05) << report;

  // A line after a pause starts a turn, a line before one ends a turn, and
  // where one voice follows another with no pause a turn ends or starts:
  // each within a few of the model's frames (its windows placed a third of
  // a second late put every edge out of reach).
  std::vector<double> starts;
  std::vector<double> ends;
  for (const auto& [from, to] : found.turns) {
    starts.push_back(from);
    ends.push_back(to);
  }
  const auto near = [](const std::vector<double>& edges, double at, double within) {
    return std::any_of(edges.begin(), edges.end(),
                       [&](double edge) { return std::fabs(edge - at) <= within; });
  };
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const bool after_pause = i == 0 || kLines[i].gap_before >= 0.5;
    const bool before_pause = i + 1 == placed.size() || kLines[i + 1].gap_before >= 0.5;
    if (after_pause) {
      EXPECT_TRUE(near(starts, placed[i].start, 0.2))
          << fmt::format("no turn starts near {:.2f} s\n", placed[i].start) << report;
    }
    if (before_pause) {
      EXPECT_TRUE(near(ends, placed[i].end, 0.2))
          << fmt::format("no turn ends near {:.2f} s\n", placed[i].end) << report;
    }
    if (i > 0 && kLines[i].gap_before >= 0.0 && kLines[i].gap_before <= 0.1) {
      const double change = (placed[i - 1].end + placed[i].start) / 2.0;
      EXPECT_TRUE(near(starts, change, 0.3) || near(ends, change, 0.3))
          << fmt::format("no turn changes near {:.2f} s\n", change) << report;
    }
  }

  // The two voices over one another read as an overlap, and little else
  // does.
  const Placed& over = placed.back();
  const double from = over.start;
  const double to = std::min(over.end, placed[placed.size() - 2].end);
  double overlapped = 0.0;
  double elsewhere = 0.0;
  for (double t = 0.005; t < duration; t += 0.01) {
    if (!inside(found.overlaps, t)) continue;
    const bool within = t >= from - kCollar && t < to + kCollar;
    (within ? overlapped : elsewhere) += 0.01;
  }
  EXPECT_GE(overlapped, 0.3 * (to - from)) << report;
  EXPECT_LE(elsewhere, 1.0) << report;
}

}  // namespace
}  // namespace tamsu::voiceprints
