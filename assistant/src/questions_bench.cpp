// Questions over a library of sealed one-hour meetings, everything of a
// question but the provider call: the indexes checked (a stat of each
// session's files), the question embedded by a search model of the real
// one's size (embeddings/testing/real_size_model.hpp), every passage
// scored and the prompt built.
//
//   BM_Question        20 and 200 sessions in turn, each round: p50 and p95
//                      of a question, and 200 against 20
//   BM_NotesChanged    one session's notes.json rewritten before each
//                      question: its time and the texts the model embedded
//
//   build/release/assistant/tamsu_questions_bench
//
// The sessions are 9,000 words each in transcript.md's layout (a section
// per five minutes, a line per turn). Their indexes are built before the
// timing by a stand-in model that hashes each text to a vector: the real-
// size encoder takes about 20 chunks a second, and the 9,600 chunks of the
// library would take eight minutes (the index build is the embeddings
// benchmark's). The vectors' values do not change what a question costs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/assistant/questions.hpp"
#include "tamsu/assistant/testing/assistant_profile.hpp"
#include "tamsu/embeddings/index.hpp"
#include "tamsu/embeddings/testing/real_size_model.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu;
using assistant::EmbeddingModelSlot;
using assistant::EmbedTexts;
using embeddings::EmbedError;
using embeddings::testing::english;

constexpr std::size_t kSessions = 200;
constexpr std::size_t kSmallLibrary = 20;
constexpr std::size_t kWordsPerSession = 9000;
constexpr std::size_t kQuestionsPerRound = 40;

const char* const kQuestions[] = {
    "When do we ship the release?",
    "Who owns the migration of the billing service?",
    "What did we decide about the license terms?",
    "Which risks did Sam raise about the launch?",
    "What are the next steps for the hiring plan?",
    "Did anyone object to moving the deadline?",
    "What was said about warranty and liability?",
    "How much budget is left for the contractors?",
};

std::string session_id(std::size_t n) { return fmt::format("tamsu-{}", 1700000000 + n * 3600); }

// One hour of meeting: a "## Chunk" section per five minutes, a turn of 25
// words every 10 seconds, four speakers.
std::string transcript(std::size_t n) {
  static const char* const kSpeakers[] = {"Me", "Person A", "Person B", "Person C"};
  constexpr std::size_t kWordsPerTurn = 25;
  std::string text =
      fmt::format("# Transcript: {}\n_Provider: whisper_local (ggml-base.en)_\n", session_id(n));
  const std::size_t turns = kWordsPerSession / kWordsPerTurn;
  for (std::size_t t = 0; t < turns; ++t) {
    const std::size_t seconds = t * 10;
    if (seconds % 300 == 0) text += fmt::format("\n## Chunk {}\n\n", seconds / 300);
    text += fmt::format("[{:02}:{:02}:{:02}] **{}**: {}\n", seconds / 3600, seconds / 60 % 60,
                        seconds % 60, kSpeakers[(t + n) % 4],
                        english(kWordsPerTurn, n * kWordsPerSession + t * kWordsPerTurn));
  }
  return text;
}

// A unit vector drawn from the text's hash.
EmbedTexts stand_in_model() {
  return [](std::span<const std::string> texts)
             -> std::expected<std::vector<std::vector<float>>, EmbedError> {
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) {
      std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string>{}(text)));
      std::normal_distribution<float> normal;
      std::vector<float> v(embeddings::kEmbeddingDimensions);
      float norm = 0;
      for (float& x : v) {
        x = normal(random);
        norm += x * x;
      }
      for (float& x : v) x /= std::sqrt(norm);
      out.push_back(std::move(v));
    }
    return out;
  };
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// The library: 200 sealed sessions with their indexes built, and the slot
// of the real-size model, its cache filled by one question. Sessions 20 and
// on can be moved aside to make a library of 20.
struct Library {
  assistant::testing::AssistantProfile profile;
  std::size_t embedded_texts = 0;
  EmbeddingModelSlot slot{[this]() -> std::expected<EmbedTexts, EmbedError> {
    return [this](std::span<const std::string> texts) {
      embedded_texts += texts.size();
      return embeddings::embed_texts(embeddings::testing::real_size_embedder(), texts);
    };
  }};
  double cold_ms = 0;
  std::size_t chunks = 0;

  Library() {
    const auto made = std::chrono::steady_clock::now();
    for (std::size_t n = 0; n < kSessions; ++n) {
      profile.session(session_id(n), assistant::testing::with_transcript(transcript(n)));
    }
    EmbeddingModelSlot build{[] { return stand_in_model(); }};
    auto built = assistant::search_transcript_index(context(), build, "build", 8);
    if (!built || built->indexed_sessions != kSessions) {
      std::cerr << "indexing the library failed\n";
      std::exit(1);
    }
    chunks = built->total_chunks;
    std::cerr << kSessions << " sessions, " << chunks << " chunks, made and indexed in "
              << ms_since(made) / 1000 << " s\n";
    embeddings::testing::real_size_embedder();
    const auto cold = std::chrono::steady_clock::now();
    if (!ask(kQuestions[0])) std::exit(1);
    cold_ms = ms_since(cold);
  }

  assistant::AssistantContext context() { return profile.context(); }
  fs::path sessions() const { return profile.root() / "sessions"; }
  fs::path aside() const { return profile.root() / "aside"; }

  // A question as the command asks it, short of the provider: the passages
  // found and the prompt built from them.
  bool ask(std::string_view question) {
    auto found = assistant::search_transcript_index(context(), slot, question, assistant::kQaTopK);
    if (!found || found->citations.size() != assistant::kQaTopK) {
      std::cerr << "the search failed\n";
      return false;
    }
    benchmark::DoNotOptimize(assistant::build_qa_prompt(question, found->citations));
    return true;
  }

  // Renaming a folder leaves its files' identities as they were, so the
  // sessions come back with their cached indexes still current.
  void set_size(std::size_t count) {
    fs::create_directories(aside());
    for (std::size_t n = kSmallLibrary; n < kSessions; ++n) {
      const fs::path in = sessions() / session_id(n);
      const fs::path out = aside() / session_id(n);
      if (count == kSessions && fs::exists(out)) fs::rename(out, in);
      if (count == kSmallLibrary && fs::exists(in)) fs::rename(in, out);
    }
  }
};

Library& library() {
  static Library* made = new Library();
  return *made;
}

void BM_Question(benchmark::State& state) {
  Library& lib = library();
  std::vector<double> small;
  std::vector<double> large;
  std::vector<double> embed_only;
  std::size_t asked = 0;
  for (auto _ : state) {
    for (std::size_t count : {kSmallLibrary, kSessions}) {
      lib.set_size(count);
      for (std::size_t q = 0; q < kQuestionsPerRound; ++q) {
        const std::string question = kQuestions[asked++ % std::size(kQuestions)];
        const auto start = std::chrono::steady_clock::now();
        if (!lib.ask(question)) {
          state.SkipWithError("the search failed");
          return;
        }
        (count == kSessions ? large : small).push_back(ms_since(start));
      }
    }
    for (const char* question : kQuestions) {
      const auto start = std::chrono::steady_clock::now();
      auto vector = embeddings::embed_one(embeddings::testing::real_size_embedder(), question);
      benchmark::DoNotOptimize(vector);
      embed_only.push_back(ms_since(start));
    }
  }
  lib.set_size(kSessions);
  state.counters["cold_200_ms"] = lib.cold_ms;
  state.counters["p50_20_ms"] = percentile(small, 0.5);
  state.counters["p95_20_ms"] = percentile(small, 0.95);
  state.counters["p50_200_ms"] = percentile(large, 0.5);
  state.counters["p95_200_ms"] = percentile(large, 0.95);
  state.counters["200_vs_20"] = percentile(large, 0.5) / percentile(small, 0.5);
  state.counters["embed_query_p50_ms"] = percentile(embed_only, 0.5);
  state.counters["chunks_200"] = static_cast<double>(lib.chunks);
}
BENCHMARK(BM_Question)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// Each round writes new notes into one session, asks, and counts what the
// model embedded: that session's chunks and the question, nothing else.
void BM_NotesChanged(benchmark::State& state) {
  Library& lib = library();
  lib.set_size(kSessions);
  const fs::path folder = lib.sessions() / session_id(7);
  std::vector<double> times;
  long long extra_texts = 0;
  std::size_t session_chunks = 0;
  int round = 0;
  for (auto _ : state) {
    assistant::testing::AssistantProfile::write(
        folder / "notes.json",
        fmt::format(R"({{"runs":[{{"text":"Follow up on the contract, round {}.","stamp_ms":{}}}],)"
                    R"("annotations":[]}})",
                    round, 60000 + round));
    ++round;
    const std::size_t before = lib.embedded_texts;
    const auto start = std::chrono::steady_clock::now();
    if (!lib.ask(kQuestions[1])) {
      state.SkipWithError("the search failed");
      return;
    }
    times.push_back(ms_since(start));
    auto stored = embeddings::read_embedding_index(folder);
    session_chunks = stored && *stored ? (*stored)->index.chunks.size() : 0;
    const auto embedded = static_cast<long long>(lib.embedded_texts - before);
    extra_texts = std::max(extra_texts, embedded - 1 - static_cast<long long>(session_chunks));
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["session_chunks"] = static_cast<double>(session_chunks);
  // Texts embedded beyond that session's chunks and the question: 0.
  state.counters["other_texts"] = static_cast<double>(extra_texts);
}
BENCHMARK(BM_NotesChanged)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
