// Reading the members of the file's component objects, and the patterns.
#include <fmt/format.h>

#include "components.hpp"
#include "regex.hpp"
#include "text.hpp"

namespace tamsu::tokenizer::detail {

// Reads typed fields from parsed JSON for the tokenizer's components and builds the text patterns
// they search with. The field readers rest on member, which treats null like a missing field, and
// they return failures as values whose message starts with the caller's context. The error kinds
// separate malformed config, config that is not handled, and failures while text is being encoded.
// A Pattern settles on a literal or a regex in from_config, and for_each_match then hands its
// matches to a sink until the sink fails.
TokenizerError parse_error(std::string message) {
  return TokenizerError{TokenizerErrorKind::Parse, std::move(message)};
}

// For config that is well formed but asks for something not handled, such as a pattern kind other
// than String or Regex. A regex that does not compile is reported this way too.
TokenizerError unsupported(std::string message) {
  return TokenizerError{TokenizerErrorKind::Unsupported, std::move(message)};
}

TokenizerError encode_error(std::string message) {
  return TokenizerError{TokenizerErrorKind::Encode, std::move(message)};
}

// The pointer refers into object, so it must not outlive it.
const json::JsonValue* member(const json::JsonValue& object, std::string_view key) {
  const json::JsonValue* found = object.find(key);
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

// Absent and wrongly typed fields get different messages. The text is copied out, so the result
// does not depend on the JSON value.
Result<std::string> string_member(const json::JsonValue& object, std::string_view key,
                                  std::string_view context) {
  const json::JsonValue* found = member(object, key);
  if (found == nullptr) {
    return std::unexpected(parse_error(fmt::format("{}: missing field `{}`", context, key)));
  }
  const std::string* text = found->as_string();
  if (text == nullptr) {
    return std::unexpected(
        parse_error(fmt::format("{}: field `{}` must be a string", context, key)));
  }
  return *text;
}

Result<std::optional<std::string>> optional_string_member(const json::JsonValue& object,
                                                          std::string_view key,
                                                          std::string_view context) {
  // Only absence or null gives an empty optional; a field of the wrong type still fails in
  // string_member.
  if (member(object, key) == nullptr) return std::optional<std::string>();
  auto text = string_member(object, key, context);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The fallback covers an absent or null field only. A value such as the string "true" is an error,
// not the fallback.
Result<bool> bool_member(const json::JsonValue& object, std::string_view key,
                         std::string_view context, bool fallback) {
  const json::JsonValue* found = member(object, key);
  if (found == nullptr) return fallback;
  auto value = found->as_bool();
  if (!value) {
    return std::unexpected(
        parse_error(fmt::format("{}: field `{}` must be a boolean", context, key)));
  }
  return *value;
}

Result<std::optional<std::uint64_t>> optional_u64_member(const json::JsonValue& object,
                                                         std::string_view key,
                                                         std::string_view context) {
  const json::JsonValue* found = member(object, key);
  if (found == nullptr) return std::optional<std::uint64_t>();
  auto value = found->as_u64();
  if (!value) {
    return std::unexpected(
        parse_error(fmt::format("{}: field `{}` must be a non-negative integer", context, key)));
  }
  return std::optional<std::uint64_t>(*value);
}

Result<std::uint64_t> u64_member(const json::JsonValue& object, std::string_view key,
                                 std::string_view context) {
  // Two layers are checked in turn: the outer Result for a bad value, then the inner optional for
  // a missing one.
  auto value = optional_u64_member(object, key, context);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) {
    return std::unexpected(parse_error(fmt::format("{}: missing field `{}`", context, key)));
  }
  return **value;
}

// Checks for an object first, so that a string or list in its place is reported as such and not as
// a missing type.
Result<std::string> type_of(const json::JsonValue& object, std::string_view context) {
  if (object.as_object() == nullptr) {
    return std::unexpected(parse_error(fmt::format("{} must be an object", context)));
  }
  return string_member(object, "type", context);
}

Result<char32_t> char_member(const json::JsonValue& object, std::string_view key,
                             std::string_view context) {
  auto text = string_member(object, key, context);
  if (!text) return std::unexpected(std::move(text.error()));
  // The first character must span the whole text: "é" has 2 bytes and a first character of length
  // 2, so it passes, while "ab" has length 1 against 2 bytes. The empty test comes first because
  // char_at needs a character to read.
  if (text->empty() || char_at(*text, 0).length != text->size()) {
    return std::unexpected(
        parse_error(fmt::format("{}: field `{}` must be a single character", context, key)));
  }
  return char_at(*text, 0).code;
}

// A set regex selects regex search; otherwise literal is used, and from_config has made sure it is
// not empty.
struct Pattern::Impl {
  std::string literal;
  std::optional<Regex> regex;
};

// The special members are defined below Impl because unique_ptr needs the complete type to destroy
// it. A moved-from Pattern holds a null impl_ and must not be searched with.
Pattern::Pattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Result<Pattern> Pattern::from_config(const json::JsonValue& value, std::string_view context) {
  const json::JsonValue::Object* object = value.as_object();
  // Exactly one member is required, which is what makes begin() below valid and the kind
  // unambiguous.
  if (object == nullptr || object->size() != 1) {
    return std::unexpected(parse_error(
        fmt::format("{}: pattern must be an object holding `String` or `Regex`", context)));
  }
  auto impl = std::make_unique<Impl>();
  const auto& [kind, body] = *object->begin();
  const std::string* text = body.as_string();
  if (text == nullptr) {
    return std::unexpected(
        parse_error(fmt::format("{}: pattern `{}` must be a string", context, kind)));
  }
  if (kind == "String") {
    // An empty text would match between every two characters.
    if (text->empty())
      return std::unexpected(unsupported(fmt::format("{}: empty pattern", context)));
    impl->literal = *text;
  } else if (kind == "Regex") {
    auto regex = Regex::compile(*text);
    if (!regex) {
      return std::unexpected(unsupported(fmt::format("{}: {}", context, regex.error())));
    }
    impl->regex = std::move(*regex);
  } else {
    return std::unexpected(unsupported(fmt::format("{}: unsupported pattern `{}`", context, kind)));
  }
  return Pattern(std::move(impl));
}

Status Pattern::for_each_match(std::string_view text, const SpanSink& found) const {
  if (impl_->regex) {
    // Starts as success and keeps the sink's last answer, because the search callback itself can
    // only return a bool.
    Status failed;
    auto searched = impl_->regex->for_each_match(text, [&](Span span) {
      failed = found(span.begin, span.end);
      return failed.has_value();
    });
    // An error of the regex search itself takes precedence over the sink's status and is turned
    // into an encode error.
    if (!searched) return std::unexpected(encode_error(searched.error()));
    return failed;
  }
  // Resumes after the whole match, so matches do not overlap: "aa" in "aaaa" gives 0 to 2 and 2 to
  // 4. An empty literal would never advance here.
  for (std::size_t at = text.find(impl_->literal); at != std::string_view::npos;
       at = text.find(impl_->literal, at + impl_->literal.size())) {
    if (auto done = found(at, at + impl_->literal.size()); !done) return done;
  }
  return {};
}

}  // namespace tamsu::tokenizer::detail
