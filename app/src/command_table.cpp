/*
 * Writes the command, record and event tables out as JSON, and checks those tables and single JSON
 * values against a small type language. command_table_json copies the tables without judging them.
 * contract_problems and contract_value_problems both parse type text into TypeNode trees with
 * TypeText; the first then looks up the names found in the tree, the second walks tree and value
 * side by side through ValueCheck. Problems are collected as text, and an empty vector means none
 * were found.
 */
#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

// Keeps the number kinds apart and marks optional ones with "?", which TypeText cannot read, so
// these tokens are not contract types. A null record gives "record:?".
std::string arg_type_token(const ArgSpec& arg) {
  switch (arg.type) {
    case ArgType::Text:
      return "text";
    case ArgType::OptionalText:
      return "text?";
    case ArgType::Path:
      return "path";
    case ArgType::Bool:
      return "bool";
    case ArgType::U32:
      return "u32";
    case ArgType::U64:
      return "u64";
    case ArgType::Integer:
      return "integer";
    case ArgType::OptionalInteger:
      return "integer?";
    case ArgType::Number:
      return "number";
    case ArgType::OptionalNumber:
      return "number?";
    case ArgType::TextList:
      return "texts";
    case ArgType::Channel:
      return "channel";
    case ArgType::Json:
      return "json";
    case ArgType::Record:
      return "record:" + std::string(arg.record ? arg.record->name : "?");
    case ArgType::OptionalRecord:
      return "record?:" + std::string(arg.record ? arg.record->name : "?");
  }
  return "?";
}

// The result must stay within the grammar TypeText reads, because contract_problems parses it.
// Detail is lost on the way: U32, U64, Integer and Number all become "number", and Path becomes
// "string".
std::string arg_contract_type(const ArgSpec& arg) {
  const std::string record_name(arg.record ? arg.record->name : "unknown");
  switch (arg.type) {
    case ArgType::Text:
    case ArgType::Path:
      return "string";
    case ArgType::OptionalText:
      return "string | null";
    case ArgType::Bool:
      return "boolean";
    case ArgType::U32:
    case ArgType::U64:
    case ArgType::Integer:
    case ArgType::Number:
      return "number";
    case ArgType::OptionalInteger:
    case ArgType::OptionalNumber:
      return "number | null";
    case ArgType::TextList:
      return "string[]";
    case ArgType::Channel:
      return "channel";
    case ArgType::Json:
      // An explicit shape wins over the general answer, so a Json argument with shape "unknown[]"
      // is described as "unknown[]" and one without as "unknown".
      return arg.shape.empty() ? "unknown" : std::string(arg.shape);
    case ArgType::Record:
      return arg.shape.empty() ? record_name : std::string(arg.shape);
    case ArgType::OptionalRecord:
      // The parentheses let " | null" follow either choice. As | binds loosest, appending it also
      // suits a shape that has alternatives: "A | B" becomes "A | B | null".
      return (arg.shape.empty() ? record_name : std::string(arg.shape)) + " | null";
  }
  return "unknown";
}

// Rows keep their table order, and members appear in the order of the calls below, so reordering
// calls changes the text. Each begin needs its matching end before the enclosing level goes on.
JsonText command_table_json(std::span<const CommandDef> commands,
                            std::span<const RecordTypeSpec> types,
                            std::span<const EventSpec> events) {
  json::Writer w(json::WriterOptions{json::Layout::Pretty, false});
  w.begin_object();
  w.key("commands");
  w.begin_list();
  for (const CommandDef& def : commands) {
    w.begin_object();
    w.member("name", def.name);
    w.member("mode", std::string_view(def.mode == CommandMode::Sync ? "sync" : "async"));
    w.key("args");
    w.begin_list();
    for (const ArgSpec& arg : def.args) {
      w.begin_object();
      w.member("key", arg.key);
      w.member("type", arg_type_token(arg));
      w.member("ts", arg_contract_type(arg));
      w.end_object();
    }
    w.end_list();
    w.member("reply", def.reply);
    w.end_object();
  }
  w.end_list();
  w.key("types");
  w.begin_list();
  for (const RecordTypeSpec& type : types) {
    w.begin_object();
    w.member("name", type.name);
    w.member("open", type.open);
    w.key("fields");
    w.begin_list();
    for (const FieldSpec& field : type.fields) {
      w.begin_object();
      w.member("key", field.key);
      w.member("type", field.type);
      w.member("optional", field.optional);
      w.end_object();
    }
    w.end_list();
    w.end_object();
  }
  w.end_list();
  w.key("events");
  w.begin_list();
  for (const EventSpec& event : events) {
    w.begin_object();
    w.member("name", event.name);
    w.member("payload", event.payload);
    w.end_object();
  }
  w.end_list();
  w.end_object();
  auto text = std::move(w).finish();
  // If the writer gives no text, the caller receives the JSON text null and no error.
  return JsonText{text ? std::move(*text) : std::string("null")};
}

namespace {

// One type of the contract's vocabulary: a name (built-in or a record
// type), a quoted literal, a list of one type or alternatives.
struct TypeNode {
  enum class Kind : std::uint8_t { Name, Literal, List, Union };
  Kind kind = Kind::Name;
  std::string text;             // Name and Literal
  std::vector<TypeNode> items;  // List: one; Union: the alternatives
};

// Reads one type text; fails with where it stopped.
class TypeText {
 public:
  // Only a view is kept, so the characters must outlive the parser. at_ and error_ are not reset,
  // so one object reads one text.
  explicit TypeText(std::string_view text) : text_(text) {}

  std::expected<TypeNode, std::string> parse() {
    std::optional<TypeNode> type = alternatives();
    if (!type) return std::unexpected(error_);
    skip_blanks();
    // The grammar can stop early without failing. "string number" yields the name string and
    // leaves at_ at 7 of 13, which becomes an error here.
    if (at_ != text_.size()) return std::unexpected(fail("unexpected text"));
    return std::move(*type);
  }

 private:
  // The loosest level of the grammar: "A | B[]" is A or a list of B, while "(A | B)[]" is a list
  // of either.
  std::optional<TypeNode> alternatives() {
    std::optional<TypeNode> first = postfix();
    if (!first) return std::nullopt;
    TypeNode either{TypeNode::Kind::Union, {}, {std::move(*first)}};
    while (take('|')) {
      std::optional<TypeNode> next = postfix();
      if (!next) return std::nullopt;
      either.items.push_back(std::move(*next));
    }
    // A lone alternative is unwrapped, so "string" gives a Name node and not a Union of one.
    if (either.items.size() == 1) return std::move(either.items.front());
    return either;
  }

  std::optional<TypeNode> postfix() {
    std::optional<TypeNode> type = atom();
    if (!type) return std::nullopt;
    while (take('[')) {
      if (!take(']')) return failed("expected ]");
      // Wraps whatever has been read so far, so "string[][]" becomes a list of lists of strings. A
      // List node therefore has exactly one item, which ValueCheck relies on when it takes the
      // front.
      type = TypeNode{TypeNode::Kind::List, {}, {std::move(*type)}};
    }
    return type;
  }

  std::optional<TypeNode> atom() {
    skip_blanks();
    if (at_ >= text_.size()) return failed("expected a type");
    const char c = text_[at_];
    if (c == '(') {
      ++at_;
      std::optional<TypeNode> inner = alternatives();
      if (!inner) return std::nullopt;
      if (!take(')')) return failed("expected )");
      return inner;
    }
    if (c == '\'') {
      const std::size_t end = text_.find('\'', at_ + 1);
      // An empty literal is refused as well. at_ still stands on the opening quote, so the message
      // points to where the literal begins.
      if (end == std::string_view::npos || end == at_ + 1) return failed("unclosed literal");
      TypeNode literal{
          TypeNode::Kind::Literal, std::string(text_.substr(at_ + 1, end - at_ - 1)), {}};
      at_ = end + 1;
      return literal;
    }
    const std::size_t start = at_;
    // The cast to unsigned char is needed because isalnum is undefined for negative values other
    // than EOF, and a plain char may be negative.
    while (at_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '_')) {
      ++at_;
    }
    if (at_ == start) return failed("expected a type");
    return TypeNode{TypeNode::Kind::Name, std::string(text_.substr(start, at_ - start)), {}};
  }

  // Blanks are skipped even when the character does not match, so a following error points at the
  // next visible character: "Known[ | null" fails at 7, not at 6.
  bool take(char c) {
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void skip_blanks() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }

  std::string fail(std::string_view what) const {
    return fmt::format("{} at {} of \"{}\"", what, at_, text_);
  }
  // Returns the empty optional so that a rule can record its message and give up in one statement.
  // Outer rules pass the empty result on without touching error_, which keeps the innermost
  // message for parse.
  std::optional<TypeNode> failed(std::string_view what) {
    error_ = fail(what);
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

// Literals are left out, so 'a' is never looked up as a type. The set merges repeats, and a name
// used twice in one text is reported once.
void collect_names(const TypeNode& type, std::set<std::string>& names) {
  if (type.kind == TypeNode::Kind::Name) names.insert(type.text);
  for (const TypeNode& item : type.items) collect_names(item, names);
}

bool is_builtin(const std::string& name) {
  // ArrayBuffer: the bytes of a raw answer, as the page receives them.
  return name == "string" || name == "number" || name == "boolean" || name == "null" ||
         name == "unknown" || name == "ArrayBuffer";
}

// The scalar words must stay spelled like the built-in type names, since fits compares the two
// directly.
std::string_view kind_word(const json::JsonValue& value) {
  if (value.is_null()) return "null";
  if (value.as_bool()) return "boolean";
  if (value.as_f64()) return "number";
  if (value.as_string() != nullptr) return "string";
  if (value.as_list() != nullptr) return "a list";
  return "an object";
}

class ValueCheck {
 public:
  explicit ValueCheck(std::span<const RecordTypeSpec> types) : types_(types) {}

  // Appends to `out` and extends `where` on the way down, as in value.items[2].id. A record that
  // refers to itself still ends, because following a record name always steps into a member of the
  // value.
  void fits(const TypeNode& type, const json::JsonValue& value, const std::string& where,
            std::vector<std::string>& out) const {
    switch (type.kind) {
      case TypeNode::Kind::Literal:
        if (value.as_string() == nullptr || *value.as_string() != type.text)
          out.push_back(fmt::format("{}: expected '{}'", where, type.text));
        return;
      case TypeNode::Kind::List: {
        const json::JsonValue::List* list = value.as_list();
        if (list == nullptr) {
          out.push_back(fmt::format("{}: expected a list, got {}", where, kind_word(value)));
          return;
        }
        for (std::size_t i = 0; i < list->size(); ++i)
          fits(type.items.front(), (*list)[i], fmt::format("{}[{}]", where, i), out);
        return;
      }
      case TypeNode::Kind::Union: {
        std::vector<std::string> fewest;
        bool first = true;
        for (const TypeNode& option : type.items) {
          std::vector<std::string> faults;
          fits(option, value, where, faults);
          if (faults.empty()) return;
          // Keeps the alternative that came closest; on a tie the earlier one stays. For 'added' |
          // 'deleted' and the value "removed" both have one fault, so the message asks for
          // 'added'. `first` is needed because an empty `fewest` could never be beaten.
          if (first || faults.size() < fewest.size()) fewest = std::move(faults);
          first = false;
        }
        out.insert(out.end(), fewest.begin(), fewest.end());
        return;
      }
      case TypeNode::Kind::Name:
        break;
    }
    const std::string& name = type.text;
    // Must come before the built-in comparison: kind_word never answers "unknown", so every value
    // would be rejected there.
    if (name == "unknown") return;
    if (is_builtin(name)) {
      if (kind_word(value) != name)
        out.push_back(fmt::format("{}: expected {}, got {}", where, name, kind_word(value)));
      return;
    }
    const RecordTypeSpec* record = nullptr;
    for (const RecordTypeSpec& candidate : types_) {
      if (candidate.name == name) record = &candidate;
    }
    const json::JsonValue::Object* object = value.as_object();
    if (record == nullptr || object == nullptr) {
      out.push_back(fmt::format("{}: expected {}, got {}", where, name, kind_word(value)));
      return;
    }
    for (const FieldSpec& field : record->fields) {
      const std::string at = fmt::format("{}.{}", where, field.key);
      const json::JsonValue* member = value.find(field.key);
      if (member == nullptr) {
        // Optional means the member may be absent. Once present, it has to fit its type like any
        // other.
        if (!field.optional) out.push_back(at + ": missing");
        continue;
      }
      auto member_type = TypeText(field.type).parse();
      if (!member_type) {
        out.push_back(fmt::format("{}: {}", at, member_type.error()));
        continue;
      }
      fits(*member_type, *member, at, out);
    }
    // An open record tolerates extra members; its listed fields have been checked above all the
    // same.
    if (record->open) return;
    for (const auto& [key, member] : *object) {
      const bool named = std::any_of(record->fields.begin(), record->fields.end(),
                                     [&](const FieldSpec& field) { return field.key == key; });
      if (!named) out.push_back(fmt::format("{}.{}: not a member of {}", where, key, name));
    }
  }

 private:
  std::span<const RecordTypeSpec> types_;
};

}  // namespace

// Problems come in a fixed order: repeated types, then each command's reply and arguments, record
// fields, reader keys and events.
std::vector<std::string> contract_problems(std::span<const CommandDef> commands,
                                           std::span<const RecordTypeSpec> types,
                                           std::span<const EventSpec> events) {
  std::vector<std::string> problems;
  std::set<std::string> described;
  // All names are gathered before any text is checked, so a type may refer to itself or to one
  // listed later.
  for (const RecordTypeSpec& type : types) {
    if (!described.emplace(type.name).second)
      problems.push_back(fmt::format("type {} is described twice", type.name));
  }
  // Checks one type text; `where` names its place in the contract.
  auto check = [&](const std::string& where, std::string_view text, bool unknown_allowed) {
    if (text.empty()) {
      problems.push_back(fmt::format("{} has no type", where));
      return;
    }
    auto type = TypeText(text).parse();
    if (!type) {
      problems.push_back(fmt::format("{}: {}", where, type.error()));
      return;
    }
    std::set<std::string> names;
    collect_names(*type, names);
    for (const std::string& name : names) {
      // Replies pass false here and so may not contain "unknown" at any depth; arguments, fields
      // and events may.
      if (name == "unknown" && !unknown_allowed)
        problems.push_back(fmt::format("{} is unknown", where));
      if (!is_builtin(name) && !described.contains(name))
        problems.push_back(fmt::format("{} names {}, which no type describes", where, name));
    }
  };
  for (const CommandDef& def : commands) {
    const std::string row(def.name);
    check(row + " reply", def.reply, false);
    for (const ArgSpec& arg : def.args) {
      // "channel" is neither built-in nor described, so checking it would report every channel
      // argument.
      if (arg.type == ArgType::Channel) continue;
      // Caught here because arg_contract_type would turn the missing shape into "unknown", which
      // arguments are allowed to be.
      if (arg.type == ArgType::Json && arg.shape.empty()) {
        problems.push_back(fmt::format("{} argument {} has no type", row, arg.key));
        continue;
      }
      check(fmt::format("{} argument {}", row, arg.key), arg_contract_type(arg), true);
    }
  }
  for (const RecordTypeSpec& type : types) {
    for (const FieldSpec& field : type.fields)
      check(fmt::format("{}.{}", type.name, field.key), field.type, true);
  }
  // A member a request's reader looks at but its type leaves out is one the
  // interface cannot know it may send.
  for (const CommandDef& def : commands) {
    for (const ArgSpec& arg : def.args) {
      if (arg.record == nullptr) continue;
      const auto type = std::ranges::find(types, arg.record->name, &RecordTypeSpec::name);
      // Without a description there are no fields to compare, and `type` must not be dereferenced.
      if (type == types.end()) continue;
      for (std::string_view key : arg.record->keys) {
        if (std::ranges::find(type->fields, key, &FieldSpec::key) == type->fields.end())
          problems.push_back(fmt::format("{} argument {} reads {}.{}, which its type leaves out",
                                         def.name, arg.key, arg.record->name, key));
      }
    }
  }
  for (const EventSpec& event : events)
    check(fmt::format("event {}", event.name), event.payload, true);
  return problems;
}

// The first matching row wins, so a wide pattern hides narrower rows after it. The pointer refers
// into `events` and is valid only as long as that storage.
const EventSpec* find_event(std::span<const EventSpec> events, std::string_view name) {
  for (const EventSpec& event : events) {
    // Dropping the star leaves the prefix: "mic-level:*" matches "mic-level:m1" but not
    // "mic-level", which lacks the colon.
    if (event.name.ends_with('*') ? name.starts_with(event.name.substr(0, event.name.size() - 1))
                                  : name == event.name) {
      return &event;
    }
  }
  return nullptr;
}

std::vector<std::string> contract_value_problems(std::string_view type,
                                                 const json::JsonValue& value,
                                                 std::span<const RecordTypeSpec> types) {
  auto parsed = TypeText(type).parse();
  // A type text that does not parse is the only problem returned, and the value is not looked at.
  if (!parsed) return {parsed.error()};
  std::vector<std::string> problems;
  ValueCheck(types).fits(*parsed, value, "value", problems);
  return problems;
}

}  // namespace tamsu::app
