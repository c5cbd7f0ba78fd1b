// Encoding English text with real vocabularies: WordPiece (a BERT
// embedding model's) and byte-level BPE (GPT-2's), both from the llama.cpp
// tree, made into tokenizer.json by its gguf-py when the program starts.
// The text is the system's license texts (/usr/share/common-licenses)
// repeated to 1 MB and to 10 MB and encoded as one text, so a cost that
// grows faster than the text shows as a lower byte rate at 10 MB.
// BM_Linear times the two sizes in turn, ten 1 MB texts and one 10 MB
// text a round, and compares the fastest round of each, so that a busy
// machine slows both alike.
//
//   taskset -c 3 build/release/tokenizer/tamsu_tokenizer_bench
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <benchmark/benchmark.h>

#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tokenizer/testing/vocab_vectors.hpp"
#include "tamsu/tokenizer/tokenizer.hpp"

namespace {

namespace fs = std::filesystem;
using tamsu::tokenizer::Tokenizer;

std::string license_text(std::size_t bytes) {
  std::string all;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator("/usr/share/common-licenses")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) all += tamsu::tokenizer::testing::read_whole(file) + "\n";
  std::string text;
  text.reserve(bytes + all.size());
  while (text.size() < bytes) text += all;
  text.resize(bytes);
  // Cut back to a character boundary.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

struct Loaded {
  tamsu::testing::TempDir dir{"tamsu-tokenizer-bench"};
  std::optional<Tokenizer> word_piece;
  std::optional<Tokenizer> byte_level;
};

Loaded& loaded() {
  static Loaded* tokenizers = [] {
    auto* made = new Loaded;
    if (!tamsu::tokenizer::testing::convert_vocabularies(
            {{"bert-bge", made->dir.path() / "bert.json"},
             {"gpt-2", made->dir.path() / "gpt2.json"}})) {
      std::cerr << "gguf-py could not convert the vocabularies\n";
      std::exit(1);
    }
    for (auto [name, slot] :
         {std::pair{"bert.json", &made->word_piece}, {"gpt2.json", &made->byte_level}}) {
      auto tokenizer =
          Tokenizer::from_json(tamsu::tokenizer::testing::read_whole(made->dir.path() / name));
      if (!tokenizer) {
        std::cerr << tokenizer.error().message << "\n";
        std::exit(1);
      }
      slot->emplace(std::move(*tokenizer));
    }
    return made;
  }();
  return *tokenizers;
}

void BM_Encode(benchmark::State& state) {
  const Tokenizer& tokenizer = state.range(0) == 0 ? *loaded().word_piece : *loaded().byte_level;
  const std::string text = license_text(static_cast<std::size_t>(state.range(1)) * 1000 * 1000);
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto encoding = tokenizer.encode(text, true);
    if (!encoding) {
      state.SkipWithError(encoding.error().message.c_str());
      return;
    }
    tokens = encoding->ids.size();
    benchmark::DoNotOptimize(encoding->ids.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.SetLabel(state.range(0) == 0 ? "WordPiece" : "byte-level BPE");
}
BENCHMARK(BM_Encode)->ArgsProduct({{0, 1}, {1, 10}})->Unit(benchmark::kMillisecond)->MinTime(2.0);

double seconds_to_encode(const Tokenizer& tokenizer, const std::string& text, int times) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) {
    auto encoding = tokenizer.encode(text, true);
    benchmark::DoNotOptimize(encoding);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Linear(benchmark::State& state) {
  const Tokenizer& tokenizer = state.range(0) == 0 ? *loaded().word_piece : *loaded().byte_level;
  const std::string small = license_text(1000 * 1000);
  const std::string large = license_text(10 * 1000 * 1000);
  double best_small = 1e9;
  double best_large = 1e9;
  for (auto _ : state) {
    best_small = std::min(best_small, seconds_to_encode(tokenizer, small, 10));
    best_large = std::min(best_large, seconds_to_encode(tokenizer, large, 1));
  }
  state.counters["MB_per_s_1MB"] = 10.0 / best_small;
  state.counters["MB_per_s_10MB"] = 10.0 / best_large;
  state.counters["10MB_per_byte_vs_1MB"] = best_large / best_small;
  state.SetLabel(state.range(0) == 0 ? "WordPiece" : "byte-level BPE");
}
BENCHMARK(BM_Linear)->Arg(0)->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
