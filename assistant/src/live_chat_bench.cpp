// The in-meeting chat on a finished two-hour meeting: what a turn pays for
// the session's transcript, against the whole turn short of the model.
//
//   BM_ReadTranscript   transcript.md read and opened (sealed), as a turn
//                       with no new transcript reads it
//   BM_ChatTurn         one turn with no new transcript on a chat that has
//                       had the whole transcript once, its reply from a fake
//                       provider on 127.0.0.1 that answers at once
//
//   cmake --build build/release --target tamsu_live_chat_bench
//   build/release/assistant/tamsu_live_chat_bench
//
// The meeting is 18,000 words in transcript.md's layout (a section per five
// minutes, a turn of 25 words every 10 seconds, four speakers).
#include <array>
#include <iostream>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/assistant/call_chat.hpp"
#include "tamsu/assistant/live_chat.hpp"
#include "tamsu/assistant/testing/assistant_profile.hpp"
#include "tamsu/sessions/store.hpp"

namespace {

using namespace tamsu;

constexpr std::size_t kWords = 18000;
constexpr std::size_t kWordsPerTurn = 25;
const std::string kId = "tamsu-1700000000";

// Two hours of meeting in transcript.md's layout.
std::string two_hours() {
  static constexpr std::array<std::string_view, 16> kVocabulary = {
      "release", "we",       "should", "ship",     "the",    "migration", "on",    "friday",
      "budget",  "contract", "owner",  "deadline", "review", "customer",  "risks", "agreed"};
  static constexpr std::array<std::string_view, 4> kSpeakers = {"Me", "Person A", "Person B",
                                                                "Person C"};
  std::string text = fmt::format("# Transcript: {}\n_Provider: whisper_local_\n", kId);
  for (std::size_t t = 0; t < kWords / kWordsPerTurn; ++t) {
    const std::size_t seconds = t * 10;
    if (seconds % 300 == 0) text += fmt::format("\n## Chunk {}\n\n", seconds / 300);
    text += fmt::format("[{:02}:{:02}:{:02}] **{}**:", seconds / 3600, seconds / 60 % 60,
                        seconds % 60, kSpeakers[t % 4]);
    for (std::size_t w = 0; w < kWordsPerTurn; ++w)
      text += fmt::format(" {}", kVocabulary[(t * 7 + w * 3) % kVocabulary.size()]);
    text += '\n';
  }
  return text;
}

struct Meeting {
  assistant::testing::AssistantProfile profile;
  providers_http::testing::FakeProviderServer fake;
  std::filesystem::path folder;
  std::size_t bytes = 0;

  Meeting() {
    const std::string text = two_hours();
    bytes = text.size();
    folder = profile.session(kId, assistant::testing::with_transcript(text));
    fake.set_chat_content("They agreed to ship on Friday.");
    profile.select_local_server(fake);
  }
};

Meeting& meeting() {
  static Meeting* m = new Meeting();
  return *m;
}

void BM_ReadTranscript(benchmark::State& state) {
  Meeting& m = meeting();
  for (auto _ : state) {
    auto text = sessions::read_session_markdown(m.folder, sessions::MarkdownMode::NonBlank);
    if (!text) state.SkipWithError("transcript.md did not read");
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(m.bytes);
}
BENCHMARK(BM_ReadTranscript)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ChatTurn(benchmark::State& state) {
  Meeting& m = meeting();
  const assistant::AssistantContext ctx = m.profile.context();
  for (auto _ : state) {
    state.PauseTiming();
    records::CallChat seeded;
    seeded.transcript_seeded = true;
    if (!assistant::save_call_chat(m.profile.state(), kId, seeded))
      state.SkipWithError("the chat was not saved");
    state.ResumeTiming();
    auto turn = assistant::send_chat_turn(ctx, {kId, "When do we ship?", "", 0, {}},
                                          [](std::string_view) {});
    if (!turn) state.SkipWithError(turn.error().text.c_str());
  }
}
BENCHMARK(BM_ChatTurn)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
