// For the tests and benchmarks: the llama.cpp tree's tokenizer test vectors
// (texts in NAME.gguf.inp, each ended by "\n__ggml_vocab_test__\n", and one
// line of ids per text in NAME.gguf.out, as the model's own tokenizer gave
// them without special tokens) and the conversion of its GGUF vocabularies
// into tokenizer.json by the tree's gguf-py, several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tamsu/common/child_process.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::tokenizer::testing {

struct VocabVector {
  std::string text;
  std::vector<std::uint32_t> ids;
};

// Through the stream buffer: the tests are built unoptimised, where a copy
// through istreambuf_iterator is a call per byte (a second and more for
// the multi-megabyte tokenizer files under the sanitizers).
inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// A JSON list of token ids, as the golden files write them.
inline std::vector<std::uint32_t> ids_of(const json::JsonValue& list) {
  std::vector<std::uint32_t> ids;
  for (const json::JsonValue& id : *list.as_list())
    ids.push_back(static_cast<std::uint32_t>(*id.as_u64()));
  return ids;
}

inline std::filesystem::path vocab_file(const std::string& name, const std::string& suffix) {
  return std::filesystem::path(TAMSU_LLAMA_VOCAB_TREE) / "models" /
         ("ggml-vocab-" + name + ".gguf" + suffix);
}

// Empty when the files are missing or do not pair up.
inline std::vector<VocabVector> read_vocab_vectors(const std::string& name) {
  const std::string inputs = read_whole(vocab_file(name, ".inp"));
  const std::string outputs = read_whole(vocab_file(name, ".out"));
  const std::string separator = "\n__ggml_vocab_test__\n";
  std::vector<VocabVector> vectors;
  for (std::size_t at = 0; at < inputs.size();) {
    const std::size_t next = inputs.find(separator, at);
    if (next == std::string::npos) return {};
    vectors.push_back({inputs.substr(at, next - at), {}});
    at = next + separator.size();
  }
  std::istringstream lines(outputs);
  std::string line;
  for (VocabVector& vector : vectors) {
    if (!std::getline(lines, line)) return {};
    std::istringstream ids(line);
    std::uint32_t id = 0;
    while (ids >> id) vector.ids.push_back(id);
  }
  return vectors;
}

struct Conversion {
  std::string name;  // bert-bge, gpt-2, llama-bpe, nomic-bert-moe
  std::filesystem::path out;
};

// Runs gguf_to_tokenizer.py for each at the same time (gguf-py takes
// seconds to read a large vocabulary); true when all succeeded.
inline bool convert_vocabularies(const std::vector<Conversion>& conversions) {
  std::vector<common::ChildProcess> children;
  for (const Conversion& conversion : conversions) {
    common::ChildCommand command{
        .program = TAMSU_TOKENIZER_PYTHON,
        .args = {TAMSU_GGUF_TO_TOKENIZER,
                 (std::filesystem::path(TAMSU_LLAMA_VOCAB_TREE) / "gguf-py").string(),
                 vocab_file(conversion.name, "").string(), conversion.name,
                 conversion.out.string()},
        .stdout_mode = common::ChildStream::Inherit,
        .stderr_mode = common::ChildStream::Inherit};
    auto child = common::spawn_child(command);
    if (!child) return false;
    children.push_back(std::move(*child));
  }
  bool all = true;
  for (common::ChildProcess& child : children) {
    auto status = child.wait_for(std::chrono::minutes(5));
    all = all && status && status->success();
  }
  return all;
}

}  // namespace tamsu::tokenizer::testing
