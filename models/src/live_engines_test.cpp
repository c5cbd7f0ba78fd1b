/*
 * Pins down how choose_live_engines turns an ordered list of installed speech models, tuning
 * values, hint terms and a CPU count into a primary engine with an optional fallback. A table of
 * model lists checks the resulting label, the fallback and the log line together; the later tests
 * look at fields of the primary choice alone. The tests share nothing but the constant rows below.
 */
#include "tamsu/models/live_engines.hpp"

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"

namespace tamsu::models {
namespace {

const SpeechModelRow kWhisper{LiveEngineKind::Whisper, "whisper-small", "Whisper Small",
                              "/m/small.bin"};
const SpeechModelRow kTransducer{LiveEngineKind::Transducer, "nemotron-stream",
                                 "Nemotron Speech Streaming 0.6B (int8)", "/m/nemo"};
const SpeechModelRow kOs{LiveEngineKind::OsManaged, "os", "OS", ""};

TEST(LiveEngines, ChoiceByInstalledModels) {
  struct Case {
    std::vector<SpeechModelRow> rows;
    const char* label;
    const char* fallback;  // nullptr: none
    const char* log;
  };
  // Order in the list decides: Whisper before the transducer makes Whisper primary, and the
  // reverse swaps both roles. Behind the OS engine the order does not decide: with the transducer
  // listed before Whisper, Whisper is still the fallback, and the transducer takes that place only
  // when Whisper is absent.
  const Case cases[] = {
      {{}, "off", nullptr, "live transcription: no engine available — record-only"},
      {{kWhisper}, "whisper (CPU)", nullptr, "live transcription: whisper (CPU) (fallback: none)"},
      {{kWhisper, kTransducer},
       "whisper (CPU)",
       "Nemotron Speech Streaming 0.6B (int8)",
       "live transcription: whisper (CPU) (fallback: Nemotron Speech Streaming 0.6B (int8))"},
      {{kTransducer, kWhisper},
       "Nemotron Speech Streaming 0.6B (int8)",
       "whisper (CPU)",
       "live transcription: Nemotron Speech Streaming 0.6B (int8) (fallback: whisper (CPU))"},
      {{kOs, kTransducer, kWhisper},
       "Apple SpeechAnalyzer",
       "whisper (CPU)",
       "live transcription: Apple SpeechAnalyzer (fallback: whisper (CPU))"},
      {{kOs, kTransducer},
       "Apple SpeechAnalyzer",
       "Nemotron Speech Streaming 0.6B (int8)",
       "live transcription: Apple SpeechAnalyzer (fallback: Nemotron Speech Streaming 0.6B "
       "(int8))"},
  };
  for (const Case& c : cases) {
    // Made anew for each case and before the call, so the count of one concerns this choice alone.
    log::Capture logs;
    auto choice = choose_live_engines(c.rows, {}, {}, 8);
    SCOPED_TRACE(c.label);
    // Also covers the empty choice, whose label is "off".
    EXPECT_EQ(live_label_for(choice), c.label);
    if (choice) {
      if (c.fallback) {
        ASSERT_TRUE(choice->fallback);
        EXPECT_EQ(choice->fallback->label, c.fallback);
      } else {
        EXPECT_FALSE(choice->fallback);
      }
    }
    EXPECT_EQ(logs.count(c.log), 1);
  }
}

TEST(LiveEngines, TransducerLinesCarryTheCatalogueId) {
  auto choice = choose_live_engines({kTransducer}, {}, {}, 8);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->primary.model, "nemotron-stream");
  EXPECT_EQ(choice->primary.label, "Nemotron Speech Streaming 0.6B (int8)");
}

TEST(LiveEngines, WhisperTuningIsBounded) {
  struct Case {
    std::uint32_t window_cap_s, threads;
    std::optional<std::uint32_t> cpus;
    std::uint32_t window_ms, threads_out;
  };
  // A window of 0 s gives 15000 ms, and 1000 s is cut to 300000 ms. With 0 threads asked, 8 CPUs
  // give 4, 16 give 6, 1 gives 1 and an unknown count gives 2. Asking for 12 on 8 CPUs gives 8,
  // and 9 on an unknown count gives 4.
  for (const Case& c : {Case{0, 0, 8, 15000, 4}, Case{1000, 12, 8, 300000, 8},
                        Case{16, 0, 16, 16000, 6}, Case{30, 0, 1, 30000, 1},
                        Case{30, 0, std::nullopt, 30000, 2}, Case{30, 9, std::nullopt, 30000, 4}}) {
    records::WhisperTune tune;
    tune.window_cap_s = c.window_cap_s;
    tune.threads = c.threads;
    auto choice = choose_live_engines({kWhisper}, tune, {}, c.cpus);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->primary.window_cap_ms, c.window_ms);
    EXPECT_EQ(choice->primary.threads, c.threads_out);
    EXPECT_FALSE(choice->primary.initial_prompt);
    EXPECT_EQ(choice->primary.hop_ladder_ms,
              (std::vector<std::uint64_t>{1000, 1500, 2000, 3000, 4000, 5000}));
  }
}

TEST(LiveEngines, HintTermsFillThePrompt) {
  auto choice = choose_live_engines({kWhisper}, {}, {"Alice", "Bob", "Q3 roadmap"}, 8);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->primary.initial_prompt, "Meeting context — Alice, Bob, Q3 roadmap.");
}

}  // namespace
}  // namespace tamsu::models
