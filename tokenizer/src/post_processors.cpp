// Post-processors: the special tokens around one text's ids, and the type
// id each part carries. Only single texts are encoded here, so the pair
// templates are read for their validity but never used.
#include <fmt/format.h>

#include "components.hpp"

namespace tamsu::tokenizer::detail {
namespace {

// One part of a template: the text's own ids, or a special token's ids.
struct TemplatePart {
  bool is_sequence = false;
  std::vector<std::uint32_t> ids;
  std::uint32_t type_id = 0;
};

class TemplateProcessor final : public PostProcessor {
 public:
  explicit TemplateProcessor(std::vector<TemplatePart> parts) : parts_(std::move(parts)) {
    for (const TemplatePart& part : parts_) {
      if (!part.is_sequence) added_ += part.ids.size();
    }
  }

  std::size_t added_tokens() const override { return added_; }

  void process(Encoding& encoding) const override {
    Encoding out;
    const std::size_t size = encoding.ids.size() + added_;
    out.ids.reserve(size);
    out.type_ids.reserve(size);
    out.attention_mask.reserve(size);
    out.special_tokens_mask.reserve(size);
    for (const TemplatePart& part : parts_) {
      const bool special = !part.is_sequence;
      const std::vector<std::uint32_t>& ids = special ? part.ids : encoding.ids;
      out.ids.insert(out.ids.end(), ids.begin(), ids.end());
      out.type_ids.insert(out.type_ids.end(), ids.size(), part.type_id);
      out.attention_mask.insert(out.attention_mask.end(), ids.size(), 1U);
      out.special_tokens_mask.insert(out.special_tokens_mask.end(), ids.size(), special ? 1U : 0U);
    }
    encoding = std::move(out);
  }

 private:
  std::vector<TemplatePart> parts_;
  std::size_t added_ = 0;
};

class SequenceProcessor final : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> steps)
      : steps_(std::move(steps)) {}
  std::size_t added_tokens() const override {
    std::size_t added = 0;
    for (const auto& step : steps_) added += step->added_tokens();
    return added;
  }
  void process(Encoding& encoding) const override {
    for (const auto& step : steps_) step->process(encoding);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

// Only offsets change, and offsets are not kept.
class NoChange final : public PostProcessor {
 public:
  std::size_t added_tokens() const override { return 0; }
  void process(Encoding&) const override {}
};

// ["[CLS]", 101]: a token and its id.
Result<std::uint32_t> token_pair_id(const json::JsonValue& config, std::string_view key,
                                    std::string_view context) {
  const json::JsonValue* pair = member(config, key);
  const json::JsonValue::List* list = pair == nullptr ? nullptr : pair->as_list();
  if (list == nullptr || list->size() != 2 || (*list)[0].as_string() == nullptr ||
      !(*list)[1].as_u64() || *(*list)[1].as_u64() > UINT32_MAX) {
    return std::unexpected(
        parse_error(fmt::format("{}: field `{}` must be a token and its id", context, key)));
  }
  return static_cast<std::uint32_t>(*(*list)[1].as_u64());
}

Result<std::vector<TemplatePart>> read_template(const json::JsonValue& config, std::string_view key,
                                                const json::JsonValue* special_tokens,
                                                bool single) {
  const std::string context = fmt::format("post_processor TemplateProcessing `{}`", key);
  const json::JsonValue* list = member(config, key);
  if (list == nullptr || list->as_list() == nullptr) {
    return std::unexpected(parse_error(context + " must be a list"));
  }
  std::vector<TemplatePart> parts;
  for (const json::JsonValue& entry : *list->as_list()) {
    const json::JsonValue::Object* object = entry.as_object();
    if (object == nullptr || object->size() != 1) {
      return std::unexpected(
          parse_error(context + ": each part must be a `Sequence` or a `SpecialToken`"));
    }
    const auto& [kind, body] = *object->begin();
    auto id = string_member(body, "id", context);
    if (!id) return std::unexpected(std::move(id.error()));
    auto type_id = optional_u64_member(body, "type_id", context);
    if (!type_id) return std::unexpected(std::move(type_id.error()));
    TemplatePart part;
    part.type_id = static_cast<std::uint32_t>(type_id->value_or(0));
    if (kind == "Sequence") {
      if (*id != "A" && *id != "B") {
        return std::unexpected(parse_error(fmt::format("{}: unknown sequence `{}`", context, *id)));
      }
      if (single && *id != "A") {
        return std::unexpected(parse_error(context + ": a single text has no sequence B"));
      }
      part.is_sequence = true;
    } else if (kind == "SpecialToken") {
      const json::JsonValue* token =
          special_tokens == nullptr ? nullptr : special_tokens->find(*id);
      const json::JsonValue* ids = token == nullptr ? nullptr : member(*token, "ids");
      if (ids == nullptr || ids->as_list() == nullptr) {
        return std::unexpected(parse_error(
            fmt::format("{}: special token `{}` is not in `special_tokens`", context, *id)));
      }
      for (const json::JsonValue& value : *ids->as_list()) {
        auto number = value.as_u64();
        if (!number || *number > UINT32_MAX) {
          return std::unexpected(parse_error(
              fmt::format("{}: special token `{}` has an id that is not 32-bit", context, *id)));
        }
        part.ids.push_back(static_cast<std::uint32_t>(*number));
      }
    } else {
      return std::unexpected(
          unsupported(fmt::format("{}: unsupported template part `{}`", context, kind)));
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

std::unique_ptr<PostProcessor> around(std::uint32_t first, std::uint32_t last) {
  std::vector<TemplatePart> parts;
  parts.push_back(TemplatePart{false, {first}, 0});
  parts.push_back(TemplatePart{true, {}, 0});
  parts.push_back(TemplatePart{false, {last}, 0});
  return std::make_unique<TemplateProcessor>(std::move(parts));
}

}  // namespace

Result<std::unique_ptr<PostProcessor>> make_post_processor(const json::JsonValue* config) {
  using Made = std::unique_ptr<PostProcessor>;
  if (config == nullptr || config->is_null()) return Made();
  auto type = type_of(*config, "post_processor");
  if (!type) return std::unexpected(std::move(type.error()));
  const std::string context = "post_processor " + *type;

  if (*type == "TemplateProcessing") {
    const json::JsonValue* special = member(*config, "special_tokens");
    if (special != nullptr && special->as_object() == nullptr) {
      return std::unexpected(parse_error(context + ": field `special_tokens` must be an object"));
    }
    auto single = read_template(*config, "single", special, true);
    if (!single) return std::unexpected(std::move(single.error()));
    if (member(*config, "pair") != nullptr) {
      auto pair = read_template(*config, "pair", special, false);
      if (!pair) return std::unexpected(std::move(pair.error()));
    }
    return Made(std::make_unique<TemplateProcessor>(std::move(*single)));
  }
  if (*type == "BertProcessing" || *type == "RobertaProcessing") {
    auto cls = token_pair_id(*config, "cls", context);
    auto sep = token_pair_id(*config, "sep", context);
    if (!cls) return std::unexpected(std::move(cls.error()));
    if (!sep) return std::unexpected(std::move(sep.error()));
    return around(*cls, *sep);
  }
  if (*type == "ByteLevel") return Made(std::make_unique<NoChange>());
  if (*type == "Sequence") {
    const json::JsonValue* list = member(*config, "processors");
    if (list == nullptr || list->as_list() == nullptr) {
      return std::unexpected(parse_error(context + ": field `processors` must be a list"));
    }
    std::vector<Made> steps;
    for (const json::JsonValue& step : *list->as_list()) {
      auto made = make_post_processor(&step);
      if (!made) return std::unexpected(std::move(made.error()));
      if (*made) steps.push_back(std::move(*made));
    }
    return Made(std::make_unique<SequenceProcessor>(std::move(steps)));
  }
  return std::unexpected(unsupported(fmt::format("unsupported post_processor type `{}`", *type)));
}

}  // namespace tamsu::tokenizer::detail
