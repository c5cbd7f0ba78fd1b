// The stages of the tokenizer pipeline as the file describes them, each
// built from its JSON object: normalizers rewrite a text, pre-tokenizers cut
// it into words, a model turns each word into ids, a post-processor adds the
// special tokens around the text's ids.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/tokenizer/tokenizer.hpp"

namespace tamsu::tokenizer::detail {

using Status = std::expected<void, TokenizerError>;

TokenizerError parse_error(std::string message);
TokenizerError unsupported(std::string message);
TokenizerError encode_error(std::string message);

// ------------------------------------------------------------ reading JSON

// The member, or nullptr when absent. Null members count as absent.
const json::JsonValue* member(const json::JsonValue& object, std::string_view key);
[[nodiscard]] Result<std::string> string_member(const json::JsonValue& object, std::string_view key,
                                                std::string_view context);
[[nodiscard]] Result<std::optional<std::string>> optional_string_member(
    const json::JsonValue& object, std::string_view key, std::string_view context);
[[nodiscard]] Result<bool> bool_member(const json::JsonValue& object, std::string_view key,
                                       std::string_view context, bool fallback);
[[nodiscard]] Result<std::uint64_t> u64_member(const json::JsonValue& object, std::string_view key,
                                               std::string_view context);
[[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64_member(
    const json::JsonValue& object, std::string_view key, std::string_view context);
// The object's "type"; `context` names the component in messages.
[[nodiscard]] Result<std::string> type_of(const json::JsonValue& object, std::string_view context);
// A single character given as a string.
[[nodiscard]] Result<char32_t> char_member(const json::JsonValue& object, std::string_view key,
                                           std::string_view context);

// ------------------------------------------------------------ patterns

using SpanSink = std::function<Status(std::size_t begin, std::size_t end)>;

// A split or replace pattern: {"String": text} or {"Regex": pattern}.
class Pattern {
 public:
  [[nodiscard]] static Result<Pattern> from_config(const json::JsonValue& value,
                                                   std::string_view context);
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // Calls `found(begin, end)` for each match, left to right, without
  // overlaps; the first failure it answers ends the search.
  [[nodiscard]] Status for_each_match(std::string_view text, const SpanSink& found) const;

  struct Impl;

 private:
  explicit Pattern(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ------------------------------------------------------------ stages

// A piece of text between added tokens, and later one word of it.
struct Piece {
  std::string text;
  // Whether the piece begins where the whole input began.
  bool at_start = false;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  [[nodiscard]] virtual Status normalize(std::string& text) const = 0;
};

// Takes each word as it is cut, so a long text never has all its words
// in memory at once.
using WordSink = std::function<Status(Piece&& word)>;

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Hands the piece's words to `emit` in order; empty words are dropped.
  [[nodiscard]] virtual Status pre_tokenize(Piece&& piece, const WordSink& emit) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one word.
  [[nodiscard]] virtual Status tokenize(std::string_view word,
                                        std::vector<std::uint32_t>& ids) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many special tokens `process` adds to one text.
  virtual std::size_t added_tokens() const = 0;
  virtual void process(Encoding& encoding) const = 0;
};

// A null or absent member gives nullptr.
[[nodiscard]] Result<std::unique_ptr<Normalizer>> make_normalizer(const json::JsonValue* config);
[[nodiscard]] Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(
    const json::JsonValue* config);
[[nodiscard]] Result<std::unique_ptr<Model>> make_model(const json::JsonValue& config);
[[nodiscard]] Result<std::unique_ptr<PostProcessor>> make_post_processor(
    const json::JsonValue* config);

// The steps of a Sequence component: each element of the list `key` made by
// `make` (the component's own factory); null elements are left out.
template <typename Step, typename Make>
Result<std::vector<std::unique_ptr<Step>>> make_steps(const json::JsonValue& config,
                                                      std::string_view key,
                                                      std::string_view context, Make make) {
  const json::JsonValue* list = member(config, key);
  if (list == nullptr || list->as_list() == nullptr) {
    return std::unexpected(
        parse_error(std::string(context) + ": field `" + std::string(key) + "` must be a list"));
  }
  std::vector<std::unique_ptr<Step>> steps;
  for (const json::JsonValue& step : *list->as_list()) {
    auto made = make(&step);
    if (!made) return std::unexpected(std::move(made.error()));
    if (*made) steps.push_back(std::move(*made));
  }
  return steps;
}

// A sentencepiece character map (the Precompiled normalizer's data).
[[nodiscard]] Result<std::unique_ptr<Normalizer>> make_precompiled(std::string_view charsmap);

}  // namespace tamsu::tokenizer::detail
