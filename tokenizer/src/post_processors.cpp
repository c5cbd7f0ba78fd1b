// Post-processors: the special tokens around one text's ids, and the type
// id each part carries. Only single texts are encoded here, so the pair
// templates are read for their validity but never used.
#include <fmt/format.h>

#include "components.hpp"

namespace tamsu::tokenizer::detail {
namespace {

// One part of a template: the text's own ids, or a special token's ids.
struct TemplatePart {
  // True for the place where the text's ids go; such a part leaves `ids` empty.
  bool is_sequence = false;
  // One special token may stand for several ids, so this is a list.
  std::vector<std::uint32_t> ids;
  std::uint32_t type_id = 0;
};

// Folds a template into two fixed runs of special tokens, one for each side of the text, so that
// encoding a text needs no walk over the parts. For "[CLS] A [SEP]" with ids 101 and 102, before_
// holds 101 and after_ holds 102.
class TemplateProcessor final : public PostProcessor {
 public:
  explicit TemplateProcessor(const std::vector<TemplatePart>& parts) {
    for (const TemplatePart& part : parts) {
      if (part.is_sequence) {
        has_sequence_ = true;
        sequence_type_ = part.type_id;
        continue;
      }
      // The side depends on whether the sequence has been met yet, so the parts must come in
      // template order.
      Side& side = has_sequence_ ? after_ : before_;
      side.ids.insert(side.ids.end(), part.ids.begin(), part.ids.end());
      // One type id for each token id, which keeps the two lists of a Side equally long; process()
      // relies on that to keep type_ids in step with ids.
      side.type_ids.insert(side.type_ids.end(), part.ids.size(), part.type_id);
    }
  }

  // Known from the template alone, so it can be asked before any text is encoded.
  std::size_t added_tokens() const override { return before_.ids.size() + after_.ids.size(); }

  // The text's own tokens stay where they are; the special tokens before
  // them go in front in one move, those after them at the end.
  void process(Encoding& encoding) const override {
    // A template without a sequence part yields its special tokens and nothing of the text.
    if (!has_sequence_) encoding.ids.clear();
    // Taken before the special tokens go in: the assigned lists cover the text alone, and the
    // inserts below add the rest. Text ids 7, 8 with 101 before and 102 after give length 2, then
    // ids 101 7 8 102, an attention mask of 1 1 1 1 and a special tokens mask of 1 0 0 1.
    const std::size_t length = encoding.ids.size();
    encoding.type_ids.assign(length, sequence_type_);
    encoding.attention_mask.assign(length, 1U);
    encoding.special_tokens_mask.assign(length, 0U);
    wrap(encoding.ids, before_.ids, after_.ids);
    wrap(encoding.type_ids, before_.type_ids, after_.type_ids);
    // The masks take the same value for every special token, so a count does and no stored list is
    // needed. The counts come from the id lists, which keeps all four vectors of the encoding
    // equally long.
    encoding.attention_mask.insert(encoding.attention_mask.begin(), before_.ids.size(), 1U);
    encoding.attention_mask.insert(encoding.attention_mask.end(), after_.ids.size(), 1U);
    encoding.special_tokens_mask.insert(encoding.special_tokens_mask.begin(), before_.ids.size(),
                                        1U);
    encoding.special_tokens_mask.insert(encoding.special_tokens_mask.end(), after_.ids.size(), 1U);
  }

 private:
  // Two parallel lists: type_ids[i] belongs to ids[i].
  struct Side {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> type_ids;
  };

  // Inserts each run as a whole, so the text's values are shifted once and not once for each
  // special token.
  static void wrap(std::vector<std::uint32_t>& values, const std::vector<std::uint32_t>& front,
                   const std::vector<std::uint32_t>& back) {
    values.insert(values.begin(), front.begin(), front.end());
    values.insert(values.end(), back.begin(), back.end());
  }

  // Tokens met ahead of the sequence part. A template with no sequence part has all of its tokens
  // here.
  Side before_;
  Side after_;
  bool has_sequence_ = false;
  std::uint32_t sequence_type_ = 0;
};

// Runs several processors over one encoding, in configuration order; each works on what the one
// before it left.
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
  // A missing key, a value that isn't a list and a badly shaped list all end in the same error, so
  // the lookup passes a null pointer on instead of failing by itself.
  const json::JsonValue* pair = member(config, key);
  const json::JsonValue::List* list = pair == nullptr ? nullptr : pair->as_list();
  // The order of these tests matters: the size is known to be 2 before either element is read, and
  // the number is known to exist before it is compared. The token's text must be a string but is
  // not used further; an id of 4294967296 is refused because it doesn't fit 32 bits.
  if (list == nullptr || list->size() != 2 || (*list)[0].as_string() == nullptr ||
      !(*list)[1].as_u64() || *(*list)[1].as_u64() > UINT32_MAX) {
    return std::unexpected(
        parse_error(fmt::format("{}: field `{}` must be a token and its id", context, key)));
  }
  return static_cast<std::uint32_t>(*(*list)[1].as_u64());
}

// Reads one template into parts, in order, stopping at the first bad entry. special_tokens may be
// null, which is an error only once an entry names a special token. With `single` set, sequence B
// is refused.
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
    // An entry is an object with exactly one key, which names its kind, as in {"SpecialToken":
    // {"id": "[SEP]", "type_id": 0}}. The size test is what allows the first member to be taken
    // below.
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
    // A part that gives no type_id carries 0.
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
      // The `id` of a special token is a name, not a number: it is the key into special_tokens,
      // and the numbers come from the `ids` list found there. An entry without such a list is
      // reported like a name that isn't there.
      const json::JsonValue* token =
          special_tokens == nullptr ? nullptr : special_tokens->find(*id);
      const json::JsonValue* ids = token == nullptr ? nullptr : member(*token, "ids");
      if (ids == nullptr || ids->as_list() == nullptr) {
        return std::unexpected(parse_error(
            fmt::format("{}: special token `{}` is not in `special_tokens`", context, *id)));
      }
      // The ids are joined in list order; an empty list is accepted and adds no tokens.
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

// Builds the parts that a template of one token, the text and one token would give, all with type
// id 0, so that TemplateProcessor does the work for the simpler types too.
std::unique_ptr<PostProcessor> around(std::uint32_t first, std::uint32_t last) {
  std::vector<TemplatePart> parts;
  parts.push_back(TemplatePart{false, {first}, 0});
  parts.push_back(TemplatePart{true, {}, 0});
  parts.push_back(TemplatePart{false, {last}, 0});
  return std::make_unique<TemplateProcessor>(parts);
}

}  // namespace

// Builds the post-processor that the configuration names; a missing or null configuration succeeds
// with a null pointer, which stands for no post-processing.
Result<std::unique_ptr<PostProcessor>> make_post_processor(const json::JsonValue* config) {
  using Made = std::unique_ptr<PostProcessor>;
  if (config == nullptr || config->is_null()) return Made();
  auto type = type_of(*config, "post_processor");
  if (!type) return std::unexpected(std::move(type.error()));
  const std::string context = "post_processor " + *type;

  if (*type == "TemplateProcessing") {
    // The field may be absent, since a template made of sequences alone needs no special tokens;
    // if present it has to be an object, because read_template looks names up in it.
    const json::JsonValue* special = member(*config, "special_tokens");
    if (special != nullptr && special->as_object() == nullptr) {
      return std::unexpected(parse_error(context + ": field `special_tokens` must be an object"));
    }
    auto single = read_template(*config, "single", special, true);
    if (!single) return std::unexpected(std::move(single.error()));
    // An error in the pair template fails the whole configuration, although the parts read from it
    // are dropped at the end of this block.
    if (member(*config, "pair") != nullptr) {
      auto pair = read_template(*config, "pair", special, false);
      if (!pair) return std::unexpected(std::move(pair.error()));
    }
    return Made(std::make_unique<TemplateProcessor>(*single));
  }
  if (*type == "BertProcessing" || *type == "RobertaProcessing") {
    auto cls = token_pair_id(*config, "cls", context);
    auto sep = token_pair_id(*config, "sep", context);
    if (!cls) return std::unexpected(std::move(cls.error()));
    if (!sep) return std::unexpected(std::move(sep.error()));
    // The `cls` token goes in front and the `sep` token at the end; swapping the arguments would
    // swap them in every encoding.
    return around(*cls, *sep);
  }
  if (*type == "ByteLevel") return Made(std::make_unique<NoChange>());
  if (*type == "Sequence") {
    // The steps are made by this same function, so sequences can be nested.
    auto steps = make_steps<PostProcessor>(*config, "processors", context, make_post_processor);
    if (!steps) return std::unexpected(std::move(steps.error()));
    return Made(std::make_unique<SequenceProcessor>(std::move(*steps)));
  }
  return std::unexpected(unsupported(fmt::format("unsupported post_processor type `{}`", *type)));
}

}  // namespace tamsu::tokenizer::detail
