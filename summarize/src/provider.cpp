/*
 * Builds the errors that a summary request can end with and words them for display. Each named
 * factory fixes the kind and fills in just the fields that kind uses; with_text does the shared
 * work for the kinds that carry a text. to_string then picks the sentence by kind, so the stored
 * text is the bare detail without a prefix.
 */
#include "tamsu/summarize/provider.hpp"

#include <utility>

namespace tamsu::summarize {

ProviderError ProviderError::with_text(Kind kind, std::string text) {
  ProviderError error;
  error.kind_ = kind;
  error.text_ = std::move(text);
  return error;
}

ProviderError ProviderError::missing_env_var(std::string variable) {
  return with_text(Kind::MissingEnvVar, std::move(variable));
}

ProviderError ProviderError::http(std::string client_error) {
  return with_text(Kind::Http, std::move(client_error));
}

// The one factory that records a status; for the other kinds status_ keeps its default.
ProviderError ProviderError::failed(std::string message, std::uint16_t status) {
  ProviderError error = with_text(Kind::Failed, std::move(message));
  error.status_ = status;
  return error;
}

ProviderError ProviderError::parse(std::string description) {
  return with_text(Kind::Parse, std::move(description));
}

ProviderError ProviderError::validation(std::string description) {
  return with_text(Kind::Validation, std::move(description));
}

// Carries two token counts in place of a text: the context length the model has and the length a
// request would need.
ProviderError ProviderError::context_too_small(std::uint32_t context, std::uint64_t needed) {
  ProviderError error;
  error.kind_ = Kind::ContextTooSmall;
  error.context_ = context;
  error.needed_ = needed;
  return error;
}

ProviderError ProviderError::built_in(std::string description) {
  return with_text(Kind::BuiltIn, std::move(description));
}

std::string ProviderError::to_string() const {
  // A new kind needs a case here; without one its bare text is returned by the line after the
  // switch.
  switch (kind_) {
    case Kind::MissingEnvVar:
      return fmt::format("missing env var {}", text_);
    case Kind::Http:
      return fmt::format("http error: {}", text_);
    case Kind::Failed:
      // The message is already a full sentence, so it gets no prefix, and the status is not shown.
      return text_;
    case Kind::Parse:
      return fmt::format("could not parse provider response: {}", text_);
    case Kind::Validation:
      return fmt::format("model output failed validation after retries: {}", text_);
    case Kind::ContextTooSmall:
      return fmt::format(
          "the model's context length ({} tokens) is too small for a summary request: about {} "
          "tokens are needed. Raise the context length in the provider's settings.",
          context_, needed_);
    case Kind::BuiltIn:
      return fmt::format("Built-in model failed: {}", text_);
  }
  return text_;
}

}  // namespace tamsu::summarize
