/*
 * Pins the JSON shapes of the prompt, analysis, call chat and chapters-request records from both
 * sides: exact bytes on writing, and accepted forms, defaults and error texts on reading. Stored
 * records are read straight from text, so their errors end in a line and column; requests are read
 * from a parsed value built by value_of, so theirs carry no position. Several tests run a table of
 * inputs, each paired with the record or the error text it must give. The tests share no state.
 */
#include <gtest/gtest.h>

#include "tamsu/records/analysis.hpp"
#include "tamsu/records/call_chat.hpp"
#include "tamsu/records/chapters.hpp"
#include "tamsu/records/prompts.hpp"

namespace tamsu::records {
namespace {

// ASSERT_TRUE needs a void function, so a helper that returns a value records the parse failure
// with EXPECT_TRUE and hands on a default JsonValue, with which the test carries on.
json::JsonValue value_of(std::string_view text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::JsonValue();
}

TEST(PromptRecords, AStoredPromptReadsItsDefaultsAndWritesAllFiveMembers) {
  // The missing schema_version becomes 1, and the unknown keys x and pinned neither stop the read
  // nor come back in the bytes expected below.
  auto file = deserialize_prompts_file(
      R"({"x":1,"prompts":[{"id":"p","name":"P","output":"sectioned","pinned":true}]})");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->schema_version, 1u);
  ASSERT_EQ(file->prompts.size(), 1u);
  EXPECT_EQ(file->prompts[0], (Prompt{"p", "P", PromptOutput::Sectioned, "", false}));
  EXPECT_EQ(serialize_prompts_file(*file),
            "{\n  \"schema_version\": 1,\n  \"prompts\": [\n    {\n      \"id\": \"p\",\n"
            "      \"name\": \"P\",\n      \"output\": \"sectioned\",\n"
            "      \"directive_md\": \"\",\n      \"builtin\": false\n    }\n  ]\n}");
  EXPECT_EQ(serialize_prompts_file({}), "{\n  \"schema_version\": 1,\n  \"prompts\": []\n}");
  EXPECT_EQ(serialize_prompt(file->prompts[0]),
            R"({"id":"p","name":"P","output":"sectioned","directive_md":"","builtin":false})");

  // Space around the document is allowed, and an object with no keys reads as version 1 with no
  // prompts.
  auto empty = deserialize_prompts_file(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (PromptsFile{1, {}}));
}

TEST(PromptRecords, AFileThatDoesNotReadIsRefusedWhole) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  // Columns count from 1 and show when an error is found. The value "Classic" ends at column 51,
  // and variant names match by exact case. A missing field is noticed at the closing brace of its
  // prompt, column 41 in the second case. A duplicate is noticed once the second key is read,
  // before its value.
  const Case cases[] = {
      {R"({"prompts":[{"id":"a","name":"A","output":"Classic"}]})",
       "unknown variant `Classic`, expected one of `classic`, `sectioned` at line 1 column 51"},
      {R"({"prompts":[{"id":"a","output":"classic"}]})",
       "missing field `name` at line 1 column 41"},
      {R"({"prompts":[{"name":"A"}]})", "missing field `id` at line 1 column 24"},
      {R"({"prompts":[{"id":"a","id":"b","name":"A","output":"classic"}]})",
       "duplicate field `id` at line 1 column 26"},
      // A prompt is an object, never the list of its values.
      {R"({"prompts":[["a","A","classic"]]})",
       "invalid type: sequence, expected struct Prompt at line 1 column 12"},
      {R"({"prompts":[]} x)", "trailing characters at line 1 column 16"},
  };
  for (const Case& c : cases) {
    auto file = deserialize_prompts_file(c.bytes);
    ASSERT_FALSE(file) << c.bytes;
    EXPECT_EQ(file.error().to_string(), c.error) << c.bytes;
  }
  // An enum also reads as an object with the variant as its single key and null as the value; the
  // plain string is the form that gets written.
  auto output = deserialize_prompt_output(R"({"sectioned":null})");
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, PromptOutput::Sectioned);
}

TEST(PromptRecords, TheSaveRequestTakesTheOutputInItsTwoForms) {
  struct Case {
    const char* req;
    std::optional<SavePromptRequest> read;
    const char* error;
  };
  // When several fields are missing, the first in the order name, directive_md, output is named:
  // {"name":"N"} lacks two, and the error speaks of directive_md. A null id counts the same as no
  // id, and builtin is no part of the request, so sending it changes nothing.
  const Case cases[] = {
      {R"({"name":"N","directive_md":"d","output":"sectioned"})",
       SavePromptRequest{std::nullopt, "N", "d", PromptOutput::Sectioned}, ""},
      {R"({"id":null,"name":"N","directive_md":"d","output":{"classic":null},"builtin":true})",
       SavePromptRequest{std::nullopt, "N", "d", PromptOutput::Classic}, ""},
      {R"({"id":"x","name":"N","directive_md":"d","output":"classic"})",
       SavePromptRequest{"x", "N", "d", PromptOutput::Classic}, ""},
      {R"({"name":"N","directive_md":"d","output":{"classic":null,"sectioned":null}})",
       std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"name":"N","directive_md":"d","output":3})", std::nullopt,
       "invalid type: integer `3`, expected string or map"},
      {R"({"directive_md":"d"})", std::nullopt, "missing field `name`"},
      {R"({"name":"N"})", std::nullopt, "missing field `directive_md`"},
      {R"({"name":"N","directive_md":"d"})", std::nullopt, "missing field `output`"},
  };
  for (const Case& c : cases) {
    auto request = save_prompt_request_from_value(value_of(c.req));
    if (c.read) {
      // ASSERT leaves the whole test at the first failed case, which keeps the dereference below
      // from touching an empty result.
      ASSERT_TRUE(request) << c.req << ": " << request.error().to_string();
      EXPECT_EQ(*request, *c.read) << c.req;
    } else {
      ASSERT_FALSE(request) << c.req;
      EXPECT_EQ(request.error().to_string(), c.error) << c.req;
    }
  }
}

TEST(AnalysisRecords, TheFileIsSixLinesAndReadsBack) {
  const AnalysisResult result{"builtin:pm", "Project Manager coaching", "# A\n\"b\"", -5};
  const std::string file = serialize_analysis_file_entry(result);
  // The line break and quotes inside the markdown are written as escapes, so that text stays on
  // one line of the file. No line break follows the closing brace.
  EXPECT_EQ(
      file,
      "{\n  \"prompt_id\": \"builtin:pm\",\n  \"prompt_name\": \"Project Manager coaching\",\n"
      "  \"markdown\": \"# A\\n\\\"b\\\"\",\n  \"generated_at_unix_seconds\": -5\n}");
  EXPECT_EQ(serialize_analysis_result(result),
            R"({"prompt_id":"builtin:pm","prompt_name":"Project Manager coaching",)"
            R"("markdown":"# A\n\"b\"","generated_at_unix_seconds":-5})");
  auto back = deserialize_analysis_result(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, result);
  EXPECT_TRUE(deserialize_analysis_result(R"(["a","b","c",1])"));
  // The time has no default, so an object with just the other three members is refused.
  EXPECT_FALSE(
      deserialize_analysis_result(R"({"prompt_id":"a","prompt_name":"b","markdown":"c"})"));

  auto request = run_analysis_request_from_value(
      value_of(R"({"session_id":"s","prompt_id":null,"directive_md":"d","x":1})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (RunAnalysisRequest{"s", std::nullopt, "d"}));
  EXPECT_FALSE(run_analysis_request_from_value(value_of(R"({"prompt_id":"p"})")));
}

TEST(CallChatRecords, MessagesReadInBothFormsAndWriteContextOnlyWhenThere) {
  struct Case {
    const char* bytes;
    std::optional<ChatMsg> read;
    const char* error;
  };
  // A list needs only its first two values, since ts falls back to 0 and context to none. One
  // value is too short, and the length error still speaks of all 4. A fifth value is reported at
  // column 21, where it stands.
  const Case cases[] = {
      {R"(["user","hi"])", ChatMsg{"user", "hi", 0, std::nullopt}, ""},
      {R"(["user","hi",7])", ChatMsg{"user", "hi", 7, std::nullopt}, ""},
      {R"({"role":"assistant","content":"ok","context":null,"pinned":1})",
       ChatMsg{"assistant", "ok", 0, std::nullopt}, ""},
      {R"(["user"])", std::nullopt,
       "invalid length 1, expected struct ChatMsg with 4 elements at line 1 column 8"},
      {R"({})", std::nullopt, "missing field `role` at line 1 column 2"},
      {R"({"role":"user","content":"x","ts":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"role":"user","content":"x","ts":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 37"},
      {R"(["user","hi",1,null,5])", std::nullopt, "trailing characters at line 1 column 21"},
  };
  for (const Case& c : cases) {
    auto message = deserialize_chat_msg(c.bytes);
    if (c.read) {
      ASSERT_TRUE(message) << c.bytes << ": " << message.error().to_string();
      EXPECT_EQ(*message, *c.read) << c.bytes;
    } else {
      ASSERT_FALSE(message) << c.bytes;
      EXPECT_EQ(message.error().to_string(), c.error) << c.bytes;
    }
  }

  // The microphone and system cursors are not given here and stay unset, so their keys do not
  // appear in the expected bytes.
  const CallChat chat{
      {{"user", "q", 5, std::string("ctx")}, {"assistant", "a", 6, std::nullopt}}, 1200, true};
  EXPECT_EQ(serialize_call_chat(chat),
            R"({"messages":[{"role":"user","content":"q","ts":5,"context":"ctx"},)"
            R"({"role":"assistant","content":"a","ts":6}],)"
            R"("transcript_cursor_ms":1200,"transcript_seeded":true})");
  EXPECT_EQ(serialize_call_chat({}),
            R"({"messages":[],"transcript_cursor_ms":0,"transcript_seeded":false})");
  auto back = deserialize_call_chat_bytes(serialize_call_chat_pretty(chat));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, chat);
}

TEST(ChaptersRequestRecord, ReadsTheProviderAndModelAsOptional) {
  auto request = chapters_request_from_value(
      value_of(R"({"session_id":"s","provider":{"ollama":null},"model":null})"));
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(*request, (ChaptersRequest{"s", ProviderKind::Ollama, std::nullopt}));
  auto bare = chapters_request_from_value(value_of(R"({"session_id":"s"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (ChaptersRequest{"s", std::nullopt, std::nullopt}));
  // A provider is optional to send, but an unknown name refuses the request rather than reading as
  // none.
  EXPECT_FALSE(chapters_request_from_value(value_of(R"({"session_id":"s","provider":"x"})")));
}

}  // namespace
}  // namespace tamsu::records
