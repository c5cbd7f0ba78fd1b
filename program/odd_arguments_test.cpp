// Every row of the program's table, called on a started program (an open
// vault, a finalized recording and a note-only session) with arguments of
// odd shapes: no payload, null, a list or a bare value where the record of
// arguments belongs, each value replaced by one of another JSON type, and
// each text and number by an edge of its kind (empty, 100 kB, a path that
// climbs out of its folder, a NUL, a link's name, the other session's id,
// combining marks and right-to-left text, numbers out of range). No call
// escapes its handler, none hangs, none touches a file outside the profile
// (through a climbing id or a session folder that is a link), and no
// refusal shows the runtime's or a library's own words ("bad_any_cast",
// "basic_string", "std::").
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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
#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/lifecycle.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::program::odd_arguments {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

constexpr const char* kPassphrase = "Vq7-plinth-Marrow-9zebra-quill";
constexpr const char* kRecorded = "tamsu-100";
constexpr const char* kLink = "tamsu-link";

using Slot = ContractArguments::Slot;

// A value placed in the arguments, numbered in placing order; the one
// numbered `target` is replaced by `replacement` (raw JSON text).
class ArgumentMaker : public ContractArguments {
 public:
  ArgumentMaker(std::span<const app::RecordTypeSpec> types, int target, std::string replacement,
                std::string session)
      : ContractArguments(types),
        target_(target),
        replacement_(std::move(replacement)),
        session_(std::move(session)) {}

  const std::vector<Slot>& slots() const { return slots_; }
  const std::string& raw() const { return raw_; }

 protected:
  JsonValue placed(Slot kind, JsonValue ordinary) override {
    slots_.push_back(kind);
    if (static_cast<int>(slots_.size()) != target_) return ordinary;
    raw_ = replacement_;
    return JsonValue(std::string("__RAW__"));
  }

  JsonValue text(std::string_view key) override {
    if (key == "sessionId" || key == "session_id") return placed(Slot::Text, JsonValue(session_));
    // A closed port of this computer: a feed or a link fails at once.
    if (key == "url") return placed(Slot::Text, JsonValue(std::string("https://127.0.0.1:9/")));
    // Colours and dates as the page sends them, so a record passes its
    // checks and the odd value reaches the work behind them.
    if (key.starts_with("color")) return placed(Slot::Text, JsonValue(std::string("#3366aa")));
    return placed(Slot::Text, JsonValue(std::string("x")));
  }

  std::int64_t number(std::string_view key) override {
    return key.ends_with("unix_seconds") || key.ends_with("_at") ? 1'700'000'000 : 1;
  }

 private:
  int target_;
  std::string replacement_;
  std::string session_;
  std::vector<Slot> slots_;
  std::string raw_;
};

std::string arguments_text(const app::CommandDef& row, std::span<const app::RecordTypeSpec> types,
                           int target, const std::string& replacement, const std::string& session,
                           std::vector<Slot>* slots) {
  ArgumentMaker maker(types, target, replacement, session);
  JsonValue::Object args;
  for (const app::ArgSpec& spec : row.args)
    args[std::string(spec.key)] = maker.of(app::arg_contract_type(spec), spec.key);
  if (slots != nullptr) *slots = maker.slots();
  std::string text = json::write_json_compact(JsonValue(std::move(args)));
  const std::size_t at = text.find("\"__RAW__\"");
  if (at != std::string::npos) text.replace(at, 9, maker.raw());
  return text;
}

std::string json_quoted(std::string_view text) {
  return json::write_json_compact(JsonValue(std::string(text)));
}

struct Variant {
  std::string label;
  std::string raw;
};

std::vector<Variant> wrong_types(Slot kind) {
  std::vector<Variant> out{{"null", "null"}, {"list", "[]"}, {"object", "{}"}};
  if (kind != Slot::Number) out.push_back({"number", "7"});
  if (kind != Slot::Text) out.push_back({"text", "\"x\""});
  if (kind != Slot::Boolean) out.push_back({"boolean", "true"});
  if (kind == Slot::List) out.push_back({"list of numbers", "[1,null,{}]"});
  return out;
}

std::vector<Variant> edge_texts(const std::string& note) {
  return {{"empty", "\"\""},
          {"100 kB", json_quoted(std::string(100 * 1024, 'y'))},
          {"../", "\"../\""},
          {"climbing", "\"../../outside\""},
          {"climbing file", "\"../../outside/victim.txt\""},
          {"slash", "\"/\""},
          {"absolute", json_quoted(fs::temp_directory_path().string())},
          {"NUL", "\"tamsu-100\\u0000x\""},
          {"link", json_quoted(kLink)},
          {"note id", json_quoted(note)},
          {"recorded id", json_quoted(kRecorded)},
          {"unicode",
           json_quoted("e\xCC\x81\xE2\x80\xAE\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\xF0\x9F\x98\x80")},
          {"lone surrogate", "\"\\ud800\""},
          {"NaN text", "\"NaN\""}};
}

std::vector<Variant> edge_numbers() {
  return {{"negative", "-1"},
          {"huge", "1e308"},
          {"fraction", "1.5"},
          {"past u64", "18446744073709551616"},
          {"min i64", "-9223372036854775808"},
          {"NaN text", "\"NaN\""},
          {"negative zero", "-0"},
          {"max u64", "18446744073709551615"},
          {"max i64", "9223372036854775807"},
          {"max u32", "4294967295"}};
}

// Files outside the profile, with their sizes.
std::map<std::string, std::uintmax_t> outside_files(const fs::path& home) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    // The profile, and the program's own settings folder beside it.
    if ((it->path().filename() == "profile" && it.depth() == 0) ||
        it->path() == home / ".config" / "tamsu") {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code size_ec;
    out[it->path().lexically_relative(home).string()] =
        it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
  }
  return out;
}

std::size_t resident_kb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0;
  long resident = 0;
  if (f != nullptr) {
    (void)std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * 4;
}

class OddArguments : public TableProgram {
 protected:
  OddArguments() : TableProgram("tamsu-odd-arguments") {
    fs::create_directories(home_.path() / "outside");
    finalize::fixtures::write_text(home_.path() / "outside" / "victim.txt", "keep");
    // A browser and file opener that does nothing, found first on PATH.
    fs::create_directories(home_.path() / "bin");
    finalize::fixtures::write_text(home_.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(home_.path() / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", ((home_.path() / "bin").string() + ":" + saved_path_).c_str(), 1);
    start();
  }
  ~OddArguments() override {
    stop();
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  std::string saved_path_;
};

// Words of the runtime's, a library's or the shell's own that no refusal a
// page shows may hold.
constexpr const char* kWiring[] = {"bad_any_cast", "basic_string", "std::",  "bad_variant",
                                   "bad_optional", "Command ",     "what()", "nlohmann",
                                   "terminate",    "out_of_range", "stoi",   "stoul"};

TEST_F(OddArguments, EveryCommandTakesOddArgumentsAsItsUserWould) {
  ASSERT_NO_FATAL_FAILURE(open_new_vault(kPassphrase));
  auto lifecycle = shell_.states().get<vault::VaultLifecycle>();
  auto vault = shell_.states().get<vault::VaultState>();
  const fs::path sessions = profile_ / "sessions";
  finalize::fixtures::make_session(
      sessions, {.id = kRecorded, .created_at = 1'700'000'000, .finalized_at = 1'700'000'100});
  fs::create_directory_symlink(home_.path() / "outside", sessions / kLink);

  app::Dispatcher dispatcher{app::DispatcherConfig{
      &shell_, [](std::function<void()> task) { task(); }, program_command_table()}};
  // The note-only session, made again under a new id once a call removed it.
  std::string note;
  auto make_note = [&] {
    const app::CommandAnswer created = app::call_command(
        dispatcher, "create_note_session", R"({"req":{"title":"Plan","notes_md":"a note"}})");
    EXPECT_TRUE(created.resolved) << created.text;
    note = created.text.substr(1, created.text.size() - 2);
  };
  make_note();
  ASSERT_TRUE(fs::exists(sessions / note / "manifest.json")) << note;

  // A call that runs past its bound stops the run with its name.
  std::atomic<std::int64_t> began_ms{0};
  std::string current;
  std::mutex current_lock;
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
      const std::int64_t began = began_ms.load();
      if (began != 0 && now - began > 30'000) {
        std::lock_guard held(current_lock);
        std::fprintf(stderr, "HANG: %s\n", current.c_str());
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  });

  const std::vector<app::RecordTypeSpec> types = app::contract_record_types();
  auto outside_before = outside_files(home_.path());
  const std::size_t rss_before = resident_kb();
  int calls = 0;

  auto probe = [&](const app::CommandDef& row, const std::string& shape, const std::string& args) {
    {
      std::lock_guard held(current_lock);
      current = std::string(row.name) + " [" + shape + "] " + args.substr(0, 200);
    }
    SCOPED_TRACE(std::string(row.name) + " [" + shape + "] " + args.substr(0, 200));
    log::Capture capture;
    const auto began = std::chrono::steady_clock::now();
    began_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(began.time_since_epoch()).count();
    const app::CommandAnswer answer = app::call_command(dispatcher, row.name, args);
    began_ms = 0;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
    ++calls;
    if (std::getenv("TAMSU_ODD_ARGUMENTS_LOG") != nullptr)
      std::printf("CALL %s [%s] %s %lldms: %s\n", std::string(row.name).c_str(), shape.c_str(),
                  answer.resolved ? "OK" : "NO", static_cast<long long>(took),
                  answer.text.substr(0, 240).c_str());
    for (const log::CapturedRecord& record : capture.records()) {
      EXPECT_EQ(record.message.find(" threw"), std::string::npos) << record.message;
    }
    EXPECT_EQ(answer.text.find("Something went wrong inside Tamsu"), std::string::npos)
        << answer.text;
    if (!answer.resolved) {
      for (const char* word : kWiring)
        EXPECT_EQ(answer.text.find(word), std::string::npos) << answer.text.substr(0, 300);
    }
    const auto outside_now = outside_files(home_.path());
    EXPECT_EQ(outside_now, outside_before);
    outside_before = outside_now;
    // What the run needs stays in place for the next call.
    if (!fs::exists(sessions / kRecorded / "manifest.json")) {
      std::printf("RE-ARM recorded session after %s\n", std::string(row.name).c_str());
      finalize::fixtures::make_session(
          sessions, {.id = kRecorded, .created_at = 1'700'000'000, .finalized_at = 1'700'000'100});
    }
    if (!vault->is_unlocked()) {
      std::printf("RE-ARM vault after %s\n", std::string(row.name).c_str());
      bool opened = false;
      {
        auto held = vault->lock_lifecycle();
        opened = vault::unlock_vault(held, profile_, *vault, kPassphrase).has_value() ||
                 vault::create_vault(held, profile_, *vault, kPassphrase).has_value();
      }
      if (opened) lifecycle->on_vault_opened();
    }
    if (!fs::exists(sessions / note / "manifest.json")) {
      std::printf("RE-ARM note after %s\n", std::string(row.name).c_str());
      make_note();
    }
    if (!fs::is_symlink(sessions / kLink)) {
      std::printf("RE-ARM link after %s\n", std::string(row.name).c_str());
      std::error_code ec;
      fs::create_directory_symlink(home_.path() / "outside", sessions / kLink, ec);
    }
  };

  // Nesting a recursive reader would run out of stack on.
  const std::string deep_list = std::string(100'000, '[') + std::string(100'000, ']');
  std::string deep_record;
  for (int i = 0; i < 100'000; ++i) deep_record += "{\"a\":";
  deep_record += "1" + std::string(100'000, '}');
  const std::vector<std::pair<std::string, std::string>> payloads{
      {"no payload", ""},          {"null", "null"},       {"list", "[{}]"},
      {"text", "\"x\""},           {"empty record", "{}"}, {"deep list", deep_list},
      {"deep record", deep_record}};

  for (const app::CommandDef& row : dispatcher.commands()) {
    for (const auto& [shape, payload] : payloads) probe(row, shape, payload);
    for (const std::string& session : {std::string(kRecorded), note}) {
      std::vector<Slot> slots;
      probe(row, "ordinary on " + session, arguments_text(row, types, 0, "", session, &slots));
      if (session != kRecorded) continue;
      // A command of the vault's keys may derive a memory-hard key at every
      // call (a passphrase checked, a key set sealed): it takes the texts
      // that stand for the rest.
      const bool costly =
          std::ranges::find(row.states, std::string_view("VaultState")) != row.states.end();
      for (std::size_t slot = 1; slot <= slots.size(); ++slot) {
        std::vector<Variant> variants = wrong_types(slots[slot - 1]);
        if (slots[slot - 1] == Slot::Text)
          for (Variant& v : edge_texts(note))
            if (!costly || v.label == "empty" || v.label == "100 kB" || v.label == "NUL" ||
                v.label == "climbing" || v.label == "link")
              variants.push_back(std::move(v));
        if (slots[slot - 1] == Slot::Number)
          for (Variant& v : edge_numbers()) variants.push_back(std::move(v));
        for (const Variant& v : variants)
          probe(row, "value " + std::to_string(slot) + " " + v.label,
                arguments_text(row, types, static_cast<int>(slot), v.raw, kRecorded, nullptr));
      }
    }
  }
  done = true;
  watchdog.join();
  std::printf("calls %d, resident %zu kB -> %zu kB\n", calls, rss_before, resident_kb());
  EXPECT_EQ(finalize::fixtures::read_text(home_.path() / "outside" / "victim.txt"), "keep");
  EXPECT_GT(calls, 1000);
}

}  // namespace
}  // namespace tamsu::program::odd_arguments
