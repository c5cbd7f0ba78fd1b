// A reader of the `tokenizer.json` files that text models ship: the
// normalizer, the pre-tokenizer, the model (WordPiece, BPE, Unigram,
// WordLevel), the post-processor with its special tokens, the added tokens,
// padding and truncation, so text is turned into the same token ids the
// model was trained on.
//
//   auto tokenizer = tokenizer::Tokenizer::from_json(file_text);
//   if (!tokenizer) fail(tokenizer.error().message);       // "unsupported pre_tokenizer type `X`"
//   auto set = tokenizer->set_truncation({.max_length = 2048});
//   auto batch = tokenizer->encode_batch(texts, /*add_special_tokens=*/true);
//   for (const tokenizer::Encoding& e : *batch) use(e.ids, e.attention_mask, e.type_ids);
//
// A component of a type this reader does not know fails loading with its
// name: a model must never run on ids guessed from a file read only in part.
// Decoding ids back to text is not offered; the decoder member is ignored.
// Encoding keeps no state a caller could see, and a `Tokenizer` may encode
// from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tokenizer {

enum class TokenizerErrorKind {
  // The file is not JSON, or a member is missing or of the wrong type.
  Parse,
  // A component type, an option or a pattern this reader does not support.
  Unsupported,
  // A truncation setting the tokenizer cannot keep.
  Truncation,
  // A text could not be encoded (not UTF-8, a missing unknown token).
  Encode,
};

struct TokenizerError {
  TokenizerErrorKind kind = TokenizerErrorKind::Parse;
  // Complete on its own: "model: missing field `vocab`".
  std::string message;
};

template <typename T>
using Result = std::expected<T, TokenizerError>;

enum class Direction { Right, Left };

// Longest-first: with one text per encoding, the text's own tokens are cut
// to what is left of `max_length` after the post-processor's special
// tokens. Right cuts the end, Left the beginning. The stride only shapes
// the overflowing parts, which are not kept.
struct Truncation {
  std::size_t max_length = 512;
  std::size_t stride = 0;
  Direction direction = Direction::Right;
};

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  // 1 for a token of the text or a special token, 0 for padding.
  std::vector<std::uint32_t> attention_mask;
  // 1 for a special token the post-processor added and for padding.
  std::vector<std::uint32_t> special_tokens_mask;
};

class Tokenizer {
 public:
  // The file's content; the truncation and padding it names apply until
  // they are replaced.
  [[nodiscard]] static Result<Tokenizer> from_json(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Refused (Truncation) when the post-processor's special tokens and the
  // stride leave no room for the text's own tokens.
  [[nodiscard]] Result<void> set_truncation(const Truncation& truncation);
  void clear_truncation();

  // One text; padding to a fixed length applies, padding to the longest
  // text of a batch has nothing to do.
  [[nodiscard]] Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  // Each text as `encode` gives it, then padded together as the file's
  // padding says. Fails as a whole at the first text that fails.
  [[nodiscard]] Result<std::vector<Encoding>> encode_batch(std::span<const std::string> texts,
                                                           bool add_special_tokens) const;
  // Encodings of `encode` padded together as the file's padding says, as
  // `encode_batch` pads its texts; nothing changes without padding.
  void pad_batch(std::span<Encoding> encodings) const;

  // The id of a token of the model's vocabulary or of the added tokens.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::tokenizer
