// An ordinary value for each argument of a command, built from its
// contract type ("A | (B | C)[]", a record's name, a quoted literal): the
// first alternative that is not null, a list holding one text where it
// holds texts, a record with its members. The probes that call every row
// of the program's table say, through the hooks, what each text, literal
// and number is, which members a record gets, and what they note of each
// value placed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::program {

// The alternatives of a contract type at its top level: "A | (B | C)[]".
inline std::vector<std::string> contract_alternatives(std::string_view type) {
  std::vector<std::string> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (type[i] == '(') ++depth;
    if (type[i] == ')') --depth;
    if (depth == 0 && type.substr(i).starts_with(" | ")) {
      out.emplace_back(type.substr(start, i - start));
      start = i + 3;
    }
  }
  out.emplace_back(type.substr(start));
  return out;
}

class ContractArguments {
 public:
  // What kind of value a placed one is.
  enum class Slot { Text, Number, Boolean, List, Record };

  explicit ContractArguments(std::span<const app::RecordTypeSpec> types) : types_(types) {}
  virtual ~ContractArguments() = default;

  json::JsonValue of(std::string_view type, std::string_view key, int depth = 0) {
    std::string alt;
    for (const std::string& each : contract_alternatives(type)) {
      if (each != "null") {
        alt = each;
        break;
      }
    }
    if (alt.empty()) return json::JsonValue(nullptr);
    if (alt.starts_with('(') && alt.ends_with(')'))
      return of(alt.substr(1, alt.size() - 2), key, depth);
    if (alt.ends_with("[]")) {
      json::JsonValue::List list;
      const std::string item = alt.substr(0, alt.size() - 2);
      if (item == "string") list.push_back(text(key));
      return placed(Slot::List, json::JsonValue(std::move(list)));
    }
    if (alt.starts_with('\'')) return literal(alt.substr(1, alt.size() - 2));
    if (alt == "string") return text(key);
    if (alt == "number") return placed(Slot::Number, json::JsonValue(number(key)));
    if (alt == "boolean") return placed(Slot::Boolean, json::JsonValue(false));
    if (alt == "channel") return json::JsonValue(std::string("__CHANNEL__:1"));
    json::JsonValue::Object object;
    for (const app::RecordTypeSpec& spec : types_) {
      if (spec.name != alt || depth > 3) continue;
      for (const app::FieldSpec& field : spec.fields) {
        if (member_wanted(field))
          object[std::string(field.key)] = of(field.type, field.key, depth + 1);
      }
    }
    return placed(Slot::Record, json::JsonValue(std::move(object)));
  }

 protected:
  // The text an argument or member named `key` gets.
  virtual json::JsonValue text(std::string_view key) = 0;
  // An enumeration's text.
  virtual json::JsonValue literal(std::string value) {
    return placed(Slot::Text, json::JsonValue(std::move(value)));
  }
  virtual std::int64_t number(std::string_view /*key*/) { return 1; }
  virtual bool member_wanted(const app::FieldSpec& /*field*/) { return true; }
  // Every list, number, boolean and record passes here once built.
  virtual json::JsonValue placed(Slot /*kind*/, json::JsonValue ordinary) { return ordinary; }

 private:
  std::span<const app::RecordTypeSpec> types_;
};

}  // namespace tamsu::program
