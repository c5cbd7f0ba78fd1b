/*
 * Tests the JSON description, the contract checks, the value checks and the event lookup on small
 * tables built in place. The problem tests compare whole vectors, so an extra, missing or
 * reordered message fails as surely as a wrong one. Most of them run a list of cases through one
 * loop and print the case on failure.
 */
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {
namespace {

// Compared as exact text, so indentation, member order and the empty list for a row without
// arguments are all part of what is held fixed. The second row shows both notations side by side:
// "text?" as the token and "string | null" as the contract type.
TEST(CommandTable, DescriptionListsEveryRowWithItsTypes) {
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{.name = "first",
                            .mode = CommandMode::Async,
                            .args = {},
                            .states = {},
                            .plain_errors = false,
                            .handler = {},
                            .reply = "Pair[]"});
  rows.push_back(
      CommandDef{.name = "second",
                 .mode = CommandMode::Sync,
                 .args = {{"sessionId", ArgType::OptionalText}, {"onToken", ArgType::Channel}},
                 .states = {},
                 .plain_errors = false,
                 .handler = {},
                 .reply = "null"});
  // The true inside the second field makes b optional; the one after the field list makes Pair
  // open.
  const RecordTypeSpec types[] = {{"Pair", {{"a", "number"}, {"b", "string", true}}, true}};
  const EventSpec events[] = {{"pair:changed", "Pair | null"}};
  EXPECT_EQ(command_table_json(rows, types, events).text,
            R"({
  "commands": [
    {
      "name": "first",
      "mode": "async",
      "args": [],
      "reply": "Pair[]"
    },
    {
      "name": "second",
      "mode": "sync",
      "args": [
        {
          "key": "sessionId",
          "type": "text?",
          "ts": "string | null"
        },
        {
          "key": "onToken",
          "type": "channel",
          "ts": "channel"
        }
      ],
      "reply": "null"
    }
  ],
  "types": [
    {
      "name": "Pair",
      "open": true,
      "fields": [
        {
          "key": "a",
          "type": "number",
          "optional": false
        },
        {
          "key": "b",
          "type": "string",
          "optional": true
        }
      ]
    }
  ],
  "events": [
    {
      "name": "pair:changed",
      "payload": "Pair | null"
    }
  ]
})");
}

TEST(CommandTable, ArgumentTypesInTheContractVocabulary) {
  // The cases keep a pointer to this reader, so it has to live until the loop below is done. Its
  // name is what the two record cases expect, as they set no shape.
  const RecordReader reader{"Req", nullptr};
  const std::pair<ArgSpec, const char*> cases[] = {
      {{"a", ArgType::Text}, "string"},
      {{"a", ArgType::Path}, "string"},
      {{"a", ArgType::OptionalText}, "string | null"},
      {{"a", ArgType::Bool}, "boolean"},
      {{"a", ArgType::U32}, "number"},
      {{"a", ArgType::U64}, "number"},
      {{"a", ArgType::Integer}, "number"},
      {{"a", ArgType::OptionalInteger}, "number | null"},
      {{"a", ArgType::OptionalNumber}, "number | null"},
      {{"a", ArgType::TextList}, "string[]"},
      {{"a", ArgType::Channel}, "channel"},
      {{"a", ArgType::Json, nullptr, "unknown[]"}, "unknown[]"},
      {{"a", ArgType::Record, &reader}, "Req"},
      {{"a", ArgType::OptionalRecord, &reader}, "Req | null"},
  };
  for (const auto& [arg, expected] : cases) {
    // Every case uses the key "a", so the type token is printed to tell which one failed.
    EXPECT_EQ(arg_contract_type(arg), expected) << arg_type_token(arg);
  }
}

// One row of a given reply and argument, checked against one named type.
std::vector<std::string> problems_of(std::string_view reply, ArgSpec arg = {"x", ArgType::Text},
                                     std::string_view event_payload = "null") {
  // Both types are sound, and Known refers to itself to show that this is allowed. With the
  // defaults for argument and event, a problem can then come only from the reply a case passes in.
  const RecordTypeSpec types[] = {{"Known", {{"a", "number | Known[]"}}},
                                  {"Loose", {{"b", "unknown"}}, true}};
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{.name = "row",
                            .mode = CommandMode::Sync,
                            .args = {arg},
                            .states = {},
                            .plain_errors = false,
                            .handler = {},
                            .reply = reply});
  const EventSpec events[] = {{"thing:changed", event_payload}};
  return contract_problems(rows, types, events);
}

TEST(CommandTable, ContractProblemsNameWhatIsUntypedOrUndescribed) {
  struct Case {
    const char* what;
    std::vector<std::string> problems;
    std::vector<std::string> expected;
  };
  const RecordReader unknown_reader{"Missing", nullptr};
  // Known has a field a but no calendar_link, so exactly one of the two keys is reported.
  static constexpr std::string_view kKnownKeys[] = {"a", "calendar_link"};
  const RecordReader known_reader{"Known", nullptr, kKnownKeys};
  // The first case mixes a group, a literal, a list and two described types and expects no
  // problems. In the syntax cases the number is the offset where reading stopped: 7 is the | after
  // "Known[ ", and 0 is the opening quote that is never closed. The Missing record yields a single
  // message, because the comparison of reader keys passes over records that have no description.
  const Case cases[] = {
      {"sound", problems_of("(Known | 'a' | null)[] | Loose"), {}},
      {"no reply", problems_of(""), {"row reply has no type"}},
      {"unknown reply", problems_of("Known | unknown"), {"row reply is unknown"}},
      {"undescribed reply",
       problems_of("Other[]"),
       {"row reply names Other, which no type describes"}},
      {"bad syntax",
       problems_of("Known[ | null"),
       {"row reply: expected ] at 7 of \"Known[ | null\""}},
      {"unclosed literal", problems_of("'a"), {"row reply: unclosed literal at 0 of \"'a\""}},
      {"json argument without its type",
       problems_of("null", {"patch", ArgType::Json}),
       {"row argument patch has no type"}},
      {"record argument without a description",
       problems_of("null", {"req", ArgType::Record, &unknown_reader}),
       {"row argument req names Missing, which no type describes"}},
      {"record argument read beyond its type",
       problems_of("null", {"req", ArgType::Record, &known_reader}),
       {"row argument req reads Known.calendar_link, which its type leaves out"}},
      {"event without payload type",
       problems_of("null", {"x", ArgType::Text}, ""),
       {"event thing:changed has no type"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.problems, c.expected) << c.what;

  // The first A enters the set and only the second is refused, so two equal names give one
  // message. Neither has fields, so nothing else is reported.
  const RecordTypeSpec twice[] = {{"A", {}}, {"A", {}}};
  EXPECT_EQ(contract_problems({}, twice, {}),
            std::vector<std::string>{"type A is described twice"});
}

TEST(CommandTable, ValuesAreCheckedAgainstTheirContractTypes) {
  // Change is closed and Loose is open, so the same member "extra" is a problem for one and
  // accepted for the other.
  const RecordTypeSpec types[] = {
      {"Change", {{"kind", "'added' | 'deleted'"}, {"id", "string"}, {"at", "number", true}}},
      {"Loose", {{"n", "number"}}, true},
  };
  struct Case {
    const char* type;
    const char* value;
    std::vector<std::string> problems;
  };
  // Where no alternative fits, the message comes from the one with the fewest faults. The value 3
  // misses both string and null by one fault, and the earlier string is named. The path in a
  // message shows the depth: "value[1]" is the second list item, while the first, a number, passes
  // silently.
  const Case cases[] = {
      {"Change", R"({"kind":"added","id":"s1"})", {}},
      {"Change[] | null", "null", {}},
      {"Change", R"({"kind":"removed","id":"s1"})", {"value.kind: expected 'added'"}},
      {"Change", R"({"kind":"added"})", {"value.id: missing"}},
      {"Change", R"({"kind":"added","id":"s","extra":1})", {"value.extra: not a member of Change"}},
      {"Loose", R"({"n":1,"extra":true})", {}},
      {"Change",
       R"({"kind":"added","id":"s","at":"now"})",
       {"value.at: expected number, got string"}},
      {"number[]", "[1,\"2\"]", {"value[1]: expected number, got string"}},
      {"string | null", "3", {"value: expected string, got number"}},
      {"boolean", "{}", {"value: expected boolean, got an object"}},
      {"unknown", "[{}]", {}},
  };
  for (const Case& c : cases) {
    auto value = json::parse_json(c.value);
    // Has to be an ASSERT: it leaves the test on a failed parse, before the next statement
    // dereferences the value.
    ASSERT_TRUE(value) << c.value;
    EXPECT_EQ(contract_value_problems(c.type, *value, types), c.problems)
        << c.type << " " << c.value;
  }
}

// Compares addresses, so the lookup must return the row of the table itself and not an equal copy.
// "library:change" shows that a name without a star has to match in full, and "mic-level" that the
// colon belongs to the prefix.
TEST(CommandTable, EventsAreFoundByNameOrPrefix) {
  const EventSpec events[] = {{"library:changed", "null"}, {"mic-level:*", "MicLevel"}};
  EXPECT_EQ(find_event(events, "library:changed"), &events[0]);
  EXPECT_EQ(find_event(events, "mic-level:m1"), &events[1]);
  EXPECT_EQ(find_event(events, "library:change"), nullptr);
  EXPECT_EQ(find_event(events, "mic-level"), nullptr);
}

}  // namespace
}  // namespace tamsu::app
