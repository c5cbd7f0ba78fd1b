// Every string a command reads, given a megabyte: the answer stays under
// 1 kB and every log line under 2 kB, whichever layer refuses it. Each row
// of the program's table runs on a started program (an open vault, one
// session) once per string it reads (an argument, an item of a list, a
// member of a record, an enumeration's text), that string 1 MB long and
// the others ordinary.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract_arguments.hpp"
#include "finalize_fixtures.hpp"
#include "program_table.hpp"
#include "startup_order.hpp"
#include "startup_steps.hpp"
#include "subsystems.hpp"
#include "table_environment.hpp"
#include "table_program.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/lifecycle.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::program {
namespace {

using json::JsonValue;

const std::string kHuge(1048576, 'x');

// Builds one call's arguments, numbering every string it places; the one
// numbered `huge` is the megabyte.
class ArgumentMaker : public ContractArguments {
 public:
  ArgumentMaker(std::span<const app::RecordTypeSpec> types, int huge)
      : ContractArguments(types), huge_(huge) {}

  int strings() const { return strings_; }

 protected:
  JsonValue text(std::string_view key) override {
    if (++strings_ == huge_) return JsonValue(kHuge);
    if (key == "sessionId" || key == "session_id") return JsonValue(std::string("tamsu-100"));
    if (key == "url") return JsonValue(std::string("https://example.org/"));
    return JsonValue(std::string("x"));
  }

  JsonValue literal(std::string value) override {
    if (++strings_ == huge_) return JsonValue(kHuge);
    return JsonValue(std::move(value));
  }

  // Optional members only where they hold text.
  bool member_wanted(const app::FieldSpec& field) override {
    const std::string first = contract_alternatives(field.type).front();
    const bool texty = first == "string" || first == "string[]" || first.starts_with('\'');
    return !field.optional || texty;
  }

 private:
  int huge_;
  int strings_ = 0;
};

JsonValue arguments_of(const app::CommandDef& row, std::span<const app::RecordTypeSpec> types,
                       int huge, int* strings) {
  ArgumentMaker maker(types, huge);
  JsonValue::Object args;
  for (const app::ArgSpec& spec : row.args)
    args[std::string(spec.key)] = maker.of(app::arg_contract_type(spec), spec.key);
  if (strings != nullptr) *strings = maker.strings();
  return JsonValue(std::move(args));
}

// The longest stretch of the megabyte's character.
std::size_t longest_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == 'x' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

class LongArguments : public TableProgram {
 protected:
  LongArguments() : TableProgram("tamsu-long-arguments") { start(); }
};

TEST_F(LongArguments, AMegabyteStringMakesNoLongAnswerOrLogLine) {
  ASSERT_NO_FATAL_FAILURE(open_new_vault("Vq7-plinth-Marrow-9zebra-quill"));
  finalize::fixtures::make_session(profile_ / "sessions",
                                   {.id = "tamsu-100", .created_at = 1'700'000'000});

  const std::vector<app::RecordTypeSpec> types = app::contract_record_types();
  app::Dispatcher dispatcher{app::DispatcherConfig{
      &shell_, [](std::function<void()> task) { task(); }, program_command_table()}};
  int calls = 0;
  for (const app::CommandDef& row : dispatcher.commands()) {
    int strings = 0;
    (void)arguments_of(row, types, 0, &strings);
    for (int huge = 1; huge <= strings; ++huge) {
      const JsonValue args = arguments_of(row, types, huge, nullptr);
      const std::string shown = std::string(row.name) + " string " + std::to_string(huge);
      SCOPED_TRACE(shown);
      log::Capture capture;
      const auto began = std::chrono::steady_clock::now();
      const app::CommandAnswer answer =
          app::call_command(dispatcher, row.name, json::write_json_compact(args));
      const auto took = std::chrono::steady_clock::now() - began;
      ++calls;
      if (took > std::chrono::seconds(2))
        std::printf("%s took %lld ms\n", shown.c_str(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      EXPECT_LT(answer.text.size(), 1024u)
          << (answer.resolved ? "resolved: " : "rejected: ") << answer.text.substr(0, 300);
      // Where it names the string, it quotes it as every message does.
      EXPECT_LE(longest_run(answer.text), common::kEchoedTextChars) << answer.text.substr(0, 300);
      for (const log::CapturedRecord& record : capture.records()) {
        EXPECT_LT(record.message.size() + record.target.size() + 64, 2048u)
            << record.target << ": " << record.message.substr(0, 300);
        EXPECT_LE(longest_run(record.message), common::kEchoedTextChars)
            << record.target << ": " << record.message.substr(0, 300);
      }
    }
  }
  EXPECT_GT(calls, 100);
}

}  // namespace
}  // namespace tamsu::program
