// Building session indexes: a generated encoder of the real model's size
// (12 layers, width 384, 6 heads, feed-forward 1536, 180,000-token
// vocabulary, random weights; testing/make_embed_models.py) behind a real
// WordPiece vocabulary (a BERT embedding model's, from the llama.cpp tree),
// on the embedder's own threads (min(4, processors / 2)).
//
//   BM_EmbedBatch        16 chunks of 300 English words in one run
//   BM_IndexSessions     20 and 200 sessions of three 60-word paragraphs:
//                        chunked, embedded 16 at a time and written to
//                        their folders
//
//   build/release/embeddings/tamsu_embeddings_bench
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "tamsu/embeddings/chunker.hpp"
#include "tamsu/embeddings/embedder.hpp"
#include "tamsu/embeddings/index.hpp"
#include "tamsu/embeddings/testing/real_size_model.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu::embeddings;
using tamsu::embeddings::testing::english;

constexpr std::size_t kBatch = 16;

TextEmbedder& embedder() { return tamsu::embeddings::testing::real_size_embedder(); }

void BM_EmbedBatch(benchmark::State& state) {
  TextEmbedder& model = embedder();
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < kBatch; ++i) chunks.push_back(english(300, i * 300));
  for (auto _ : state) {
    auto vectors = embed_texts(model, chunks);
    if (!vectors) {
      state.SkipWithError(vectors.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(vectors->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
BENCHMARK(BM_EmbedBatch)->Unit(benchmark::kMillisecond)->MinTime(10.0)->UseRealTime();

std::string session_text(std::size_t session) {
  std::string text = "# Meeting " + std::to_string(session) + "\n\n";
  for (std::size_t p = 0; p < 3; ++p) {
    text += "[00:0" + std::to_string(p) + ":00] Speaker " + std::to_string(p) + ": " +
            english(60, session * 180 + p * 60) + "\n\n";
  }
  return text;
}

// Indexes sessions 0..count-1 into their folders under `root`; the number
// of chunks, or none when a step failed.
std::optional<std::size_t> index_sessions(TextEmbedder& model, const fs::path& root,
                                          std::size_t count) {
  std::size_t chunks = 0;
  for (std::size_t s = 0; s < count; ++s) {
    SessionIndex index;
    index.session_id = std::to_string(s);
    index.transcript_hash = "bench";
    index.chunks = chunk_text(session_text(s));
    std::vector<std::vector<float>> vectors;
    for (std::size_t from = 0; from < index.chunks.size(); from += kBatch) {
      std::vector<std::string> batch;
      for (std::size_t c = from; c < std::min(from + kBatch, index.chunks.size()); ++c) {
        batch.push_back(index.chunks[c].text);
      }
      auto embedded = embed_texts(model, batch);
      if (!embedded) return std::nullopt;
      for (auto& vector : *embedded) vectors.push_back(std::move(vector));
    }
    const fs::path folder = root / std::to_string(s);
    fs::create_directories(folder);
    if (!write_embedding_index(folder, index, vectors)) return std::nullopt;
    chunks += index.chunks.size();
  }
  return chunks;
}

// 20 sessions and 200 in turn, each round; the fastest round of each is
// compared, so that a busy machine slows both alike.
void BM_IndexSessions(benchmark::State& state) {
  TextEmbedder& model = embedder();
  tamsu::testing::TempDir root("tamsu-index-sessions");
  double best_20 = 1e9;
  double best_200 = 1e9;
  std::size_t chunks_200 = 0;
  for (auto _ : state) {
    for (std::size_t count : {std::size_t{20}, std::size_t{200}}) {
      const auto start = std::chrono::steady_clock::now();
      auto chunks = index_sessions(model, root.path(), count);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!chunks) {
        state.SkipWithError("indexing failed");
        return;
      }
      if (count == 20) {
        best_20 = std::min(best_20, seconds);
      } else {
        best_200 = std::min(best_200, seconds);
        chunks_200 = *chunks;
      }
    }
  }
  state.counters["s_20_sessions"] = best_20;
  state.counters["s_200_sessions"] = best_200;
  state.counters["200_vs_20"] = best_200 / best_20;
  state.counters["chunks_per_s"] = static_cast<double>(chunks_200) / best_200;
}
BENCHMARK(BM_IndexSessions)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
