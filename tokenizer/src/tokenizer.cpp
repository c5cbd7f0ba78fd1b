/*
 * Turns text into token ids with a pipeline read from tokenizer.json. Tokenizer::from_json builds
 * the components and the added tokens into one Impl and returns the first error it meets.
 * Impl::encode checks the UTF-8, splits the text at the added tokens that match it as written, and
 * gives each stretch between them to tokenize_text, which normalizes it, splits it again at the
 * tokens that match normalized text, and feeds the rest through the pre-tokenizer to the model.
 * Truncation, the post-processor and padding then work on the collected ids, in that order.
 * Encoding only reads the Impl; set_truncation and clear_truncation change it.
 */
#include "tamsu/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "components.hpp"
#include "tamsu/common/utf8.hpp"
#include "text.hpp"

namespace tamsu::tokenizer {
// Named rather than anonymous: Tokenizer::Impl holds these types.
namespace pipeline {

using detail::member;
using detail::parse_error;
using detail::Piece;

struct AddedToken {
  // The content as the file spells it. token_to_id compares with this, even where the matcher
  // looks for a normalized form.
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  // Chooses the matcher: false looks for the content in the text as written, true for its
  // normalized form in normalized text.
  bool normalized = false;
};

// A part of a text: either text still to tokenize, or an added token.
struct Part {
  // Byte offsets into the text that was split, with end one past the last byte.
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::uint32_t> id;
};

// The added tokens matched in one text, left to right, the longest where
// several begin at the same place.
class TokenMatcher {
 public:
  // Patterns may be added in any order, but finish must run after the last one: until then the
  // lists are not sorted by length.
  void add(std::string pattern, const AddedToken& token) {
    // Normalization can leave nothing of a token's content. An empty pattern has no first byte to
    // file it under, and as a match it would never move the scan forward.
    if (pattern.empty()) return;
    // Through unsigned char, since a plain char may be negative for bytes from 0x80 up and would
    // index outside the table.
    const auto first = static_cast<unsigned char>(pattern[0]);
    // An index, not a pointer, because entries_ may move its elements as it grows.
    by_first_byte_[first].push_back(entries_.size());
    entries_.push_back({std::move(pattern), token});
  }

  // Sorts each list by falling length, so that the first pattern to match is the longest: with
  // "ab" and "abc" added, "abcd" gives "abc". The sort is stable, so of two equal patterns the one
  // added first wins.
  void finish() {
    for (auto& list : by_first_byte_) {
      std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
        return entries_[a].pattern.size() > entries_[b].pattern.size();
      });
    }
  }

  bool empty() const { return entries_.empty(); }

  // Scans once from left to right and returns parts that cover the whole text in order, without
  // gaps or overlaps. `done` is the end of the last token taken and `at` the next byte to try.
  // Text after `done` becomes a part only when a token is taken or the text ends. An empty text
  // gives no parts.
  std::vector<Part> split(std::string_view text) const {
    std::vector<Part> parts;
    std::size_t done = 0;
    for (std::size_t at = 0; at < text.size();) {
      const Entry* hit = longest_at(text, at);
      if (hit == nullptr) {
        ++at;
        continue;
      }
      std::size_t begin = at;
      std::size_t end = at + hit->pattern.size();
      // Set before the single_word test, so a refused match is stepped over whole: no shorter
      // pattern is tried there, nor one that begins inside it.
      at = end;
      const AddedToken& token = hit->token;
      if (token.single_word) {
        const bool word_before =
            begin > 0 &&
            detail::is_word_char(
                detail::char_at(text, begin - detail::char_length_before(text, begin)).code);
        const bool word_after =
            end < text.size() && detail::is_word_char(detail::char_at(text, end).code);
        // `done` stays where it was, so the refused bytes remain in the text around them. With
        // "at" as a single word, "cat,at" refuses the match at 1 and takes the one at 4, giving
        // the parts 0-4 and 4-6.
        if (word_before || word_after) continue;
      }
      if (token.lstrip) {
        // Stops at `done`, so the token cannot take white space that already belongs to the token
        // before it.
        while (begin > done) {
          const std::size_t length = detail::char_length_before(text, begin);
          if (!detail::is_whitespace(detail::char_at(text, begin - length).code)) break;
          begin -= length;
        }
      }
      if (token.rstrip) {
        // The white space joins the token's part and so never reaches the model.
        while (end < text.size()) {
          const detail::Char c = detail::char_at(text, end);
          if (!detail::is_whitespace(c.code)) break;
          end += c.length;
        }
        // The scan must go on behind the white space taken; a pattern that starts with a space
        // could otherwise match inside this part and overlap it.
        at = end;
      }
      // Tokens that touch, or one at the very start, leave no empty text part.
      if (done < begin) parts.push_back({done, begin, std::nullopt});
      parts.push_back({begin, end, token.id});
      done = end;
    }
    if (done < text.size()) parts.push_back({done, text.size(), std::nullopt});
    return parts;
  }

 private:
  struct Entry {
    std::string pattern;
    AddedToken token;
  };

  // Compares only the patterns that share the byte at `at`, so most positions cost a short list or
  // an empty one. Needs `at` inside the text.
  const Entry* longest_at(std::string_view text, std::size_t at) const {
    for (std::size_t index : by_first_byte_[static_cast<unsigned char>(text[at])]) {
      const Entry& entry = entries_[index];
      if (text.substr(at).starts_with(entry.pattern)) return &entry;
    }
    return nullptr;
  }

  std::vector<Entry> entries_;
  std::array<std::vector<std::size_t>, 256> by_first_byte_;
};

struct Padding {
  // Unset pads to the longest encoding, which is also the result when the file names no strategy.
  std::optional<std::size_t> fixed_length;
  Direction direction = Direction::Right;
  // Zero means no rounding.
  std::size_t multiple_of = 0;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

// A missing direction means Right. The names are compared exactly, so "left" is refused as
// unsupported.
Result<Direction> direction_of(const json::JsonValue& config, std::string_view context) {
  auto name = detail::optional_string_member(config, "direction", context);
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name || **name == "Right") return Direction::Right;
  if (**name == "Left") return Direction::Left;
  return std::unexpected(
      detail::unsupported(fmt::format("{}: unsupported direction `{}`", context, **name)));
}

// No padding member gives an empty optional, which turns padding off; that is a success, not an
// error.
Result<std::optional<Padding>> read_padding(const json::JsonValue* config) {
  if (config == nullptr) return std::optional<Padding>();
  constexpr std::string_view kContext = "padding";
  if (config->as_object() == nullptr) {
    return std::unexpected(detail::parse_error("padding must be an object"));
  }
  Padding padding;
  const json::JsonValue* strategy = member(*config, "strategy");
  if (strategy != nullptr && strategy->as_string() != nullptr) {
    if (*strategy->as_string() != "BatchLongest") {
      return std::unexpected(detail::unsupported(
          fmt::format("padding: unsupported strategy `{}`", *strategy->as_string())));
    }
  } else if (strategy != nullptr) {
    // A strategy that is not a string must be an object such as {"Fixed": 128}, with an unsigned
    // whole number.
    const json::JsonValue* fixed = strategy->find("Fixed");
    if (fixed == nullptr || !fixed->as_u64()) {
      return std::unexpected(
          parse_error("padding: strategy must be `BatchLongest` or {\"Fixed\": length}"));
    }
    padding.fixed_length = static_cast<std::size_t>(*fixed->as_u64());
  }
  auto direction = direction_of(*config, kContext);
  auto multiple = detail::optional_u64_member(*config, "pad_to_multiple_of", kContext);
  auto pad_id = detail::optional_u64_member(*config, "pad_id", kContext);
  auto pad_type = detail::optional_u64_member(*config, "pad_type_id", kContext);
  if (!direction) return std::unexpected(std::move(direction.error()));
  if (!multiple) return std::unexpected(std::move(multiple.error()));
  if (!pad_id) return std::unexpected(std::move(pad_id.error()));
  if (!pad_type) return std::unexpected(std::move(pad_type.error()));
  padding.direction = *direction;
  padding.multiple_of = static_cast<std::size_t>(multiple->value_or(0));
  padding.pad_id = static_cast<std::uint32_t>(pad_id->value_or(0));
  padding.pad_type_id = static_cast<std::uint32_t>(pad_type->value_or(0));
  return std::optional<Padding>(padding);
}

struct TruncationSetting {
  Truncation truncation;
  // A strategy that cuts only a second text, which a single text lacks.
  bool only_second = false;
};

// Only max_length is required. Without a stride it is 0, and without a direction the end of the
// text is cut.
Result<std::optional<TruncationSetting>> read_truncation(const json::JsonValue* config) {
  if (config == nullptr) return std::optional<TruncationSetting>();
  constexpr std::string_view kContext = "truncation";
  if (config->as_object() == nullptr) {
    return std::unexpected(detail::parse_error("truncation must be an object"));
  }
  TruncationSetting setting;
  auto max_length = detail::u64_member(*config, "max_length", kContext);
  auto stride = detail::optional_u64_member(*config, "stride", kContext);
  auto direction = direction_of(*config, kContext);
  auto strategy = detail::optional_string_member(*config, "strategy", kContext);
  if (!max_length) return std::unexpected(std::move(max_length.error()));
  if (!stride) return std::unexpected(std::move(stride.error()));
  if (!direction) return std::unexpected(std::move(direction.error()));
  if (!strategy) return std::unexpected(std::move(strategy.error()));
  setting.truncation.max_length = static_cast<std::size_t>(*max_length);
  setting.truncation.stride = static_cast<std::size_t>(stride->value_or(0));
  setting.truncation.direction = *direction;
  // With a single text, LongestFirst and OnlyFirst both cut that text, so they need no setting of
  // their own.
  if (*strategy && **strategy != "LongestFirst" && **strategy != "OnlyFirst") {
    if (**strategy != "OnlySecond") {
      return std::unexpected(
          detail::unsupported(fmt::format("truncation: unsupported strategy `{}`", **strategy)));
    }
    setting.only_second = true;
  }
  return std::optional<TruncationSetting>(setting);
}

// Keeps the file's order, which matters later: token_to_id and the matchers both prefer the
// earlier of two equal tokens.
Result<std::vector<AddedToken>> read_added_tokens(const json::JsonValue* config) {
  std::vector<AddedToken> tokens;
  if (config == nullptr) return tokens;
  if (config->as_list() == nullptr) {
    return std::unexpected(detail::parse_error("added_tokens must be a list"));
  }
  constexpr std::string_view kContext = "added token";
  for (const json::JsonValue& entry : *config->as_list()) {
    AddedToken token;
    auto content = detail::string_member(entry, "content", kContext);
    auto id = detail::u64_member(entry, "id", kContext);
    auto single_word = detail::bool_member(entry, "single_word", kContext, false);
    auto lstrip = detail::bool_member(entry, "lstrip", kContext, false);
    auto rstrip = detail::bool_member(entry, "rstrip", kContext, false);
    auto special = detail::bool_member(entry, "special", kContext, false);
    // `special` must be known to hold a value before it is read for the default of `normalized`
    // below.
    if (!content) return std::unexpected(std::move(content.error()));
    if (!id) return std::unexpected(std::move(id.error()));
    if (!single_word) return std::unexpected(std::move(single_word.error()));
    if (!lstrip) return std::unexpected(std::move(lstrip.error()));
    if (!rstrip) return std::unexpected(std::move(rstrip.error()));
    if (!special) return std::unexpected(std::move(special.error()));
    // Special tokens are matched in the text as written unless they say
    // otherwise; other tokens after normalization.
    auto normalized = detail::bool_member(entry, "normalized", kContext, !*special);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    // Checked before the cast, which would silently turn 4294967296 into id 0.
    if (*id > UINT32_MAX) {
      return std::unexpected(detail::parse_error(fmt::format(
          "added token {}: id {} is not 32-bit", json::quote_for_message(*content), *id)));
    }
    token.content = std::move(*content);
    token.id = static_cast<std::uint32_t>(*id);
    token.single_word = *single_word;
    token.lstrip = *lstrip;
    token.rstrip = *rstrip;
    token.normalized = *normalized;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Lengthens the four lists together so that they stay parallel; an encoding that is already long
// enough is left alone, never cut. Three ids padded to five on the left get the attention mask 0 0
// 1 1 1.
void pad_to(Encoding& encoding, std::size_t length, const Padding& padding) {
  if (encoding.ids.size() >= length) return;
  // Worked out once, before the first list grows, since it depends on the size of ids.
  const std::size_t missing = length - encoding.ids.size();
  auto extend = [&](std::vector<std::uint32_t>& values, std::uint32_t value) {
    if (padding.direction == Direction::Right) {
      values.insert(values.end(), missing, value);
    } else {
      values.insert(values.begin(), missing, value);
    }
  };
  extend(encoding.ids, padding.pad_id);
  extend(encoding.type_ids, padding.pad_type_id);
  extend(encoding.attention_mask, 0);
  extend(encoding.special_tokens_mask, 1);
}

// Rounds the fixed or longest length up to the multiple: 5 with a multiple of 4 has a remainder of
// 1, so 3 are added to make 8. A length that is already a multiple, 0 included, stays.
std::size_t padded_length(std::size_t longest, const Padding& padding) {
  std::size_t length = padding.fixed_length.value_or(longest);
  if (padding.multiple_of > 0 && length % padding.multiple_of != 0) {
    length += padding.multiple_of - length % padding.multiple_of;
  }
  return length;
}

}  // namespace pipeline

struct Tokenizer::Impl {
  // The normalizer, pre-tokenizer and post-processor may be null, and their steps are then
  // skipped. The model is used without a check, so from_json refuses a document that has none.
  std::unique_ptr<detail::Normalizer> normalizer;
  std::unique_ptr<detail::PreTokenizer> pre_tokenizer;
  std::unique_ptr<detail::Model> model;
  std::unique_ptr<detail::PostProcessor> post_processor;
  std::vector<pipeline::AddedToken> added_tokens;
  // Added tokens matched in the text as written, and those matched after
  // normalization (by their normalized form).
  pipeline::TokenMatcher raw_tokens;
  pipeline::TokenMatcher normalized_tokens;
  std::optional<pipeline::TruncationSetting> truncation;
  std::optional<pipeline::Padding> padding;

  // How many places the post-processor will take in an encoding. Truncation has to leave these
  // free, because it runs first.
  std::size_t special_count(bool add_special_tokens) const {
    return add_special_tokens && post_processor ? post_processor->added_tokens() : 0;
  }

  // The text's own tokens need room beside the special tokens, and the
  // stride needs as much again.
  Result<void> check_truncation(const Truncation& wanted) const {
    // Counts the special tokens even though a later call may encode without them, so a setting
    // that is accepted fits both kinds of call.
    const std::size_t special = special_count(true);
    // The first test keeps the unsigned subtraction from wrapping. With two special tokens, a
    // length of 3 and a stride of 2 is refused since 3 - 2 = 1 is under 2, while a length of 2 and
    // a stride of 0 passes and leaves the text no room.
    if (wanted.max_length < special || wanted.max_length - special < wanted.stride) {
      return std::unexpected(TokenizerError{
          TokenizerErrorKind::Truncation,
          fmt::format("truncation to {} tokens leaves less room than the stride of {} beside the "
                      "{} special tokens",
                      wanted.max_length, wanted.stride, special)});
    }
    return {};
  }

  Result<void> tokenize_text(std::string text, bool at_start,
                             std::vector<std::uint32_t>& ids) const;
  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
};

// Appends the ids of one stretch of text to `ids`. `at_start` says that the stretch opens the
// whole text. On an error `ids` may already hold part of the result, so the caller must drop it.
Result<void> Tokenizer::Impl::tokenize_text(std::string text, bool at_start,
                                            std::vector<std::uint32_t>& ids) const {
  if (normalizer) {
    if (auto done = normalizer->normalize(text); !done) return done;
  }
  std::vector<detail::Piece> pieces;
  auto add_text = [&](std::size_t begin, std::size_t end, bool first) {
    if (begin < end) pieces.push_back(detail::Piece{text.substr(begin, end - begin), first});
  };
  // Tokens found here sit between pieces, which must keep their order.
  struct Slot {
    // The number of pieces that come before the token.
    std::size_t piece_end;
    std::uint32_t id;
  };
  std::vector<Slot> tokens;
  if (normalized_tokens.empty()) {
    add_text(0, text.size(), at_start);
  } else {
    for (const pipeline::Part& part : normalized_tokens.split(text)) {
      if (part.id) {
        tokens.push_back({pieces.size(), *part.id});
        continue;
      }
      // Only a piece at the very start of the whole text is marked first; one that follows an
      // added token is not.
      add_text(part.begin, part.end, at_start && part.begin == 0);
    }
  }
  // Each piece goes through the pre-tokenizer on its own, so words never
  // cross an added token.
  const detail::WordSink to_model = [&](detail::Piece&& word) {
    return model->tokenize(word.text, ids);
  };
  std::size_t next_token = 0;
  // Runs one step past the last piece, so that tokens at the end of the text are written too. For
  // text, token, text the token has piece_end 1: step 0 handles the first piece, step 1 writes the
  // token and then handles the second. The slots were filled from left to right, so one index
  // walks through them.
  for (std::size_t p = 0; p <= pieces.size(); ++p) {
    while (next_token < tokens.size() && tokens[next_token].piece_end == p) {
      ids.push_back(tokens[next_token++].id);
    }
    if (p == pieces.size()) break;
    auto done = pre_tokenizer ? pre_tokenizer->pre_tokenize(std::move(pieces[p]), to_model)
                              : to_model(std::move(pieces[p]));
    if (!done) return done;
  }
  return {};
}

Result<Encoding> Tokenizer::Impl::encode(std::string_view text, bool add_special_tokens) const {
  // Comes first because the matchers step through the text by whole characters.
  if (!common::is_valid_utf8(text)) {
    return std::unexpected(detail::encode_error("text is not valid UTF-8"));
  }
  Encoding encoding;
  // Roughly the tokens of English text; spares the copies of growing.
  encoding.ids.reserve(text.size() / 4 + 8);
  if (raw_tokens.empty()) {
    if (auto done = tokenize_text(std::string(text), true, encoding.ids); !done) {
      return std::unexpected(std::move(done.error()));
    }
  } else {
    // An added token's id goes straight to the result; neither the normalizer nor the model sees
    // its text.
    for (const pipeline::Part& part : raw_tokens.split(text)) {
      if (part.id) {
        encoding.ids.push_back(*part.id);
        continue;
      }
      auto done = tokenize_text(std::string(text.substr(part.begin, part.end - part.begin)),
                                part.begin == 0, encoding.ids);
      if (!done) return std::unexpected(std::move(done.error()));
    }
  }

  if (truncation) {
    // Fails for every text, even one short enough to need no cut, until set_truncation or
    // clear_truncation replaces the setting.
    if (truncation->only_second) {
      return std::unexpected(TokenizerError{TokenizerErrorKind::Truncation,
                                            "truncation cuts a second text, and there is none"});
    }
    // The places left for the text's own ids: 2048 with two special tokens leaves 2046, and
    // without special tokens all 2048. The min keeps the subtraction from going below zero.
    const std::size_t room =
        truncation->truncation.max_length -
        std::min(truncation->truncation.max_length, special_count(add_special_tokens));
    if (encoding.ids.size() > room) {
      const std::size_t cut = encoding.ids.size() - room;
      // Right drops ids from the end, Left from the beginning. The special tokens are not there
      // yet, so neither can cut them.
      if (truncation->truncation.direction == Direction::Right) {
        encoding.ids.resize(room);
      } else {
        encoding.ids.erase(encoding.ids.begin(),
                           encoding.ids.begin() + static_cast<std::ptrdiff_t>(cut));
      }
    }
  }
  // Sized after the cut, so all the lists match ids before the post-processor and the padding
  // extend them. Added tokens found in the text start with 0 in the special tokens mask as well.
  encoding.type_ids.assign(encoding.ids.size(), 0);
  encoding.attention_mask.assign(encoding.ids.size(), 1);
  encoding.special_tokens_mask.assign(encoding.ids.size(), 0);
  if (add_special_tokens && post_processor) post_processor->process(encoding);
  if (padding)
    pipeline::pad_to(encoding, pipeline::padded_length(encoding.ids.size(), *padding), *padding);
  return encoding;
}

// Defined here, with the moves and the destructor, because Impl is a complete type only in this
// source file.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// The order of the steps matters: the normalizer must exist before the added tokens are read, as
// it also normalizes their patterns, and the post-processor before the truncation check, which
// counts its tokens.
Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  auto document = json::parse_json(json_text);
  if (!document) {
    return std::unexpected(detail::parse_error("tokenizer.json: " + document.error().to_string()));
  }
  if (document->as_object() == nullptr) {
    return std::unexpected(detail::parse_error("tokenizer.json: the file must hold one object"));
  }
  auto impl = std::make_unique<Impl>();
  const json::JsonValue& root = *document;

  auto normalizer = detail::make_normalizer(detail::member(root, "normalizer"));
  if (!normalizer) return std::unexpected(std::move(normalizer.error()));
  impl->normalizer = std::move(*normalizer);
  auto pre_tokenizer = detail::make_pre_tokenizer(detail::member(root, "pre_tokenizer"));
  if (!pre_tokenizer) return std::unexpected(std::move(pre_tokenizer.error()));
  impl->pre_tokenizer = std::move(*pre_tokenizer);
  const json::JsonValue* model = detail::member(root, "model");
  if (model == nullptr)
    return std::unexpected(detail::parse_error("tokenizer.json: missing field `model`"));
  auto made_model = detail::make_model(*model);
  if (!made_model) return std::unexpected(std::move(made_model.error()));
  impl->model = std::move(*made_model);
  auto post_processor = detail::make_post_processor(detail::member(root, "post_processor"));
  if (!post_processor) return std::unexpected(std::move(post_processor.error()));
  impl->post_processor = std::move(*post_processor);
  auto truncation = pipeline::read_truncation(detail::member(root, "truncation"));
  if (!truncation) return std::unexpected(std::move(truncation.error()));
  impl->truncation = *truncation;
  auto padding = pipeline::read_padding(detail::member(root, "padding"));
  if (!padding) return std::unexpected(std::move(padding.error()));
  impl->padding = *padding;

  auto added = pipeline::read_added_tokens(detail::member(root, "added_tokens"));
  if (!added) return std::unexpected(std::move(added.error()));
  impl->added_tokens = std::move(*added);
  for (const pipeline::AddedToken& token : impl->added_tokens) {
    if (!token.normalized) {
      impl->raw_tokens.add(token.content, token);
      continue;
    }
    // Put through the same normalizer as the text, or it would not match there: under a Lowercase
    // normalizer the content "ABC" has to be looked for as "abc".
    std::string pattern = token.content;
    if (impl->normalizer) {
      if (auto done = impl->normalizer->normalize(pattern); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    impl->normalized_tokens.add(std::move(pattern), token);
  }
  // Both matchers need this before the first encode, or a shorter token could win over a longer
  // one.
  impl->raw_tokens.finish();
  impl->normalized_tokens.finish();

  if (impl->truncation) {
    if (auto fits = impl->check_truncation(impl->truncation->truncation); !fits) {
      return std::unexpected(std::move(fits.error()));
    }
  }
  return Tokenizer(std::move(impl));
}

Result<void> Tokenizer::set_truncation(const Truncation& truncation) {
  // Checked before anything is stored, so a refused setting leaves the former one in force.
  if (auto fits = impl_->check_truncation(truncation); !fits) return fits;
  impl_->truncation = pipeline::TruncationSetting{truncation, false};
  return {};
}

void Tokenizer::clear_truncation() { impl_->truncation.reset(); }

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, add_special_tokens);
}

// One text that fails makes the whole batch fail, and the encodings made so far are dropped.
Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                      bool add_special_tokens) const {
  std::vector<Encoding> encodings;
  encodings.reserve(texts.size());
  for (const std::string& text : texts) {
    auto encoding = impl_->encode(text, add_special_tokens);
    if (!encoding) return std::unexpected(std::move(encoding.error()));
    encodings.push_back(std::move(*encoding));
  }
  // Each encode has already padded its own result. With a multiple of 4, texts of 5 and 9 ids
  // arrive as 8 and 12, and this brings both to 12, the same as rounding the longest once.
  pad_batch(encodings);
  return encodings;
}

// Does nothing when no padding is set, so the lengths then stay uneven. With a fixed length,
// longer encodings keep their size.
void Tokenizer::pad_batch(std::span<Encoding> encodings) const {
  if (!impl_->padding) return;
  std::size_t longest = 0;
  for (const Encoding& encoding : encodings) longest = std::max(longest, encoding.ids.size());
  const std::size_t length = pipeline::padded_length(longest, *impl_->padding);
  for (Encoding& encoding : encodings) pipeline::pad_to(encoding, length, *impl_->padding);
}

// Added tokens come before the model's vocabulary, so one with the same content hides the model's
// id.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const pipeline::AddedToken& added : impl_->added_tokens) {
    if (added.content == token) return added.id;
  }
  return impl_->model->token_to_id(token);
}

}  // namespace tamsu::tokenizer
