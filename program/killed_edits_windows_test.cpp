// The real program killed (SIGKILL) while it saves notes, a title, the
// settings or a new passphrase, and while it splits or trims a meeting, and
// started again on the same profile: what the user finds then
// (killed_program.hpp).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "killed_program.hpp"

namespace tamsu::shell::killed_program {
namespace {

#if TAMSU_WINDOWS_TEST_WITH_WHISPER

// A save the page makes over and over, the program killed part way through
// them: `prepare` makes what it saves into (its answer is `{context}` in
// `call`), `call` is the page's promise of save `i`, and `check` reads back
// after the next start, `saves` having ended before the kill (more may
// have ended by the kill itself).
class KilledWhileSaving;
struct SaveKill {
  const char* name;
  std::string (*prepare)(KilledWhileSaving&);
  const char* call;
  void (*check)(KilledWhileSaving&, const std::string& context, int saves);
};
void PrintTo(const SaveKill& kill, std::ostream* out) { *out << kill.name; }

class KilledWhileSaving : public KilledProgram, public ::testing::WithParamInterface<SaveKill> {
 public:
  using KilledProgram::invoke;
  using KilledProgram::session_view;
  // The number in `text` after `before`; -1 when there is none.
  static int number_after(const std::string& text, const std::string& before) {
    const std::size_t at = text.find(before);
    if (at == std::string::npos) return -1;
    std::size_t end = at + before.size();
    int number = 0;
    bool any = false;
    for (; end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])); ++end) {
      number = number * 10 + (text[end] - '0');
      any = true;
    }
    return any ? number : -1;
  }
  std::string note_session() {
    auto made = json::parse_json(
        invoke("create_note_session", R"({"req":{"title":"Plan","notes_md":"first"}})"));
    const json::JsonValue* id = made ? made->find("session_id") : nullptr;
    if (id == nullptr && made && made->as_string()) return *made->as_string();
    return id != nullptr && id->as_string() ? *id->as_string() : std::string();
  }
};

constexpr const char* kFirstPassphrase = "Vq7-plinth-Marrow-9zebra-quill";
constexpr const char* kSecondPassphrase = "Tr4-candle-Orbit-7walnut-frost";

// Each save is the old state or the new one after the next start, never a
// torn or empty file, and the meeting it was made on is still there.
TEST_P(KilledWhileSaving, TheNextStartFindsTheOldOrTheNewState) {
  const SaveKill& kill = GetParam();
  const std::string context = kill.prepare(*this);
  ASSERT_FALSE(HasFailure());
  std::string call = kill.call;
  for (std::size_t at; (at = call.find("{context}")) != std::string::npos;)
    call.replace(at, 9, context);
  ASSERT_TRUE(
      driver_->execute("window.saves = 0; window.saveError = null; (async () => {"
                       "  for (let i = 1; ; ++i) {"
                       "    try { await " +
                       call +
                       "; } catch (e) { window.saveError = JSON.stringify(e); return; }"
                       "    window.saves = i;"
                       "  }"
                       "})(); return true;"));
  ASSERT_TRUE(driver_->wait_until("return window.saves >= 3 || window.saveError !== null", kStep));
  // Some way into the next save.
  std::this_thread::sleep_for(std::chrono::milliseconds(37));
  auto saves = driver_->execute("return [window.saves, window.saveError]");
  ASSERT_TRUE(saves && saves->as_list()) << answer_text(saves);
  ASSERT_EQ(answer_text(saves->as_list()->at(1)), "null") << answer_text(saves);
  const int done = static_cast<int>(saves->as_list()->at(0).as_u64().value_or(0));
  kill_and_restart();
  if (HasFatalFailure()) return;
  std::cout << fmt::format("{}: killed after {} saves\n", kill.name, done);
  kill.check(*this, context, done);
}

INSTANTIATE_TEST_SUITE_P(
    Saves, KilledWhileSaving,
    ::testing::Values(
        SaveKill{"notes", [](KilledWhileSaving& test) { return test.note_session(); },
                 "window.__TAMSU__.invoke('session_notes_save', {sessionId: '{context}', "
                 "markdown: ('note ' + i + ' ').repeat(40000)})",
                 [](KilledWhileSaving& test, const std::string& id, int saves) {
                   const std::string notes =
                       test.invoke("session_notes_load", R"({"sessionId":)" + js_string(id) + "}");
                   const int n = KilledWhileSaving::number_after(notes, "note ");
                   EXPECT_GE(n, saves) << notes.substr(0, 200);
                   std::string whole;
                   for (int i = 0; i < 40000; ++i) whole += fmt::format("note {} ", n);
                   EXPECT_NE(notes.find(whole), std::string::npos) << "torn: " << notes.size();
                 }},
        SaveKill{"rename", [](KilledWhileSaving& test) { return test.note_session(); },
                 "window.__TAMSU__.invoke('session_meta_update', {req: {session_id: "
                 "'{context}', title: 'Plan ' + i}})",
                 [](KilledWhileSaving& test, const std::string& id, int saves) {
                   const json::JsonValue view = test.session_view(id);
                   const json::JsonValue* manifest = view.find("manifest_json");
                   ASSERT_TRUE(manifest) << answer_text(view);
                   const std::string title = answer_text(*manifest->find("title"));
                   const int n = KilledWhileSaving::number_after(title, "Plan ");
                   EXPECT_GE(n, saves) << title;
                 }},
        SaveKill{"settings", [](KilledWhileSaving&) { return std::string(); },
                 "window.__TAMSU__.invoke('update_settings', {patch: {update_check_url: "
                 "'http://127.0.0.1:9/latest-' + i + '.json'}})",
                 [](KilledWhileSaving& test, const std::string&, int saves) {
                   const std::string settings = test.invoke("read_settings");
                   const int n = KilledWhileSaving::number_after(settings, "/latest-");
                   EXPECT_GE(n, saves) << settings;
                 }},
        SaveKill{"passphrase change",
                 [](KilledWhileSaving& test) {
                   const std::string switched =
                       test.invoke("switch_vault_mode",
                                   fmt::format(R"({{"newPassphrase":"{}"}})", kFirstPassphrase));
                   EXPECT_EQ(switched.find("rejected"), std::string::npos) << switched;
                   return test.note_session();
                 },
                 "window.__TAMSU__.invoke('change_vault_passphrase', {oldPassphrase: i % 2 ? "
                 "'Vq7-plinth-Marrow-9zebra-quill' : 'Tr4-candle-Orbit-7walnut-frost', "
                 "newPassphrase: i % 2 ? 'Tr4-candle-Orbit-7walnut-frost' : "
                 "'Vq7-plinth-Marrow-9zebra-quill'})",
                 [](KilledWhileSaving& test, const std::string& id, int saves) {
                   // Changes may have ended after `saves` was read: either
                   // passphrase may be the one in force.
                   const char* old_one = saves % 2 ? kSecondPassphrase : kFirstPassphrase;
                   const char* new_one = saves % 2 ? kFirstPassphrase : kSecondPassphrase;
                   std::string opened = test.invoke(
                       "unlock_vault", fmt::format(R"({{"passphrase":"{}"}})", old_one));
                   if (opened != "null")
                     opened = test.invoke("unlock_vault",
                                          fmt::format(R"({{"passphrase":"{}"}})", new_one));
                   ASSERT_EQ(opened, "null") << "neither passphrase opens the vault";
                   const json::JsonValue view = test.session_view(id);
                   ASSERT_TRUE(view.find("manifest_json")) << answer_text(view);
                   EXPECT_EQ(answer_text(*view.find("manifest_json")->find("title")), "\"Plan\"");
                 }}),
    [](const ::testing::TestParamInfo<SaveKill>& kill) { return case_name(kill.param.name); });

// A cut of a finished meeting at 6 s of its 16, inside its first chunk (a
// split, or a truncation of what follows), the program killed that many ms
// after the page asked.
struct CutKill {
  const char* command;
  int after_ms;
};
void PrintTo(const CutKill& kill, std::ostream* out) {
  *out << kill.command << " killed after " << kill.after_ms << " ms";
}

class KilledWhileCutting : public KilledProgram, public ::testing::WithParamInterface<CutKill> {
 protected:
  // Each session's id with the seconds each track of it holds.
  std::map<std::string, std::pair<double, double>> sessions_audio() {
    std::map<std::string, std::pair<double, double>> held;
    for (const auto& entry : fs::directory_iterator(profile_.path() / "sessions")) {
      const std::string id = entry.path().filename().string();
      if (!entry.is_directory() || id.starts_with(".") ||
          !fs::is_regular_file(entry.path() / "manifest.json"))
        continue;
      auto audio = json::parse_json(
          invoke("automation_session_audio", R"({"sessionId":)" + js_string(id) + "}"));
      if (!audio || !audio->as_list()) {
        ADD_FAILURE() << id << ": " << (audio ? answer_text(*audio) : "no answer");
        continue;
      }
      auto& [mic, system] = held[id];
      for (const json::JsonValue& chunk : *audio->as_list()) {
        mic += static_cast<double>(chunk.find("mic_samples")->as_u64().value_or(0)) / kSampleRate;
        system +=
            static_cast<double>(chunk.find("system_samples")->as_u64().value_or(0)) / kSampleRate;
      }
    }
    return held;
  }
};

// The next start finds the meeting whole, or cut as asked (a split's two
// parts holding its audio between them), each part a session that reads.
TEST_P(KilledWhileCutting, TheNextStartFindsTheMeetingWholeOrCut) {
  const CutKill& kill = GetParam();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string id = fmt::format("tamsu-{}", now - 300);
  const fs::path folder = profile_.path() / "sessions" / id;
  write_stopped_recording(folder.parent_path(), id, now - 300, home_.path() / "speech16k.wav");
  if (HasFatalFailure()) return;
  // Finished once its answer is in: the status says "done" a moment
  // before the run lets the session go, and a cut meanwhile is refused.
  ASSERT_TRUE(driver_->execute(
      "window.__TAMSU__.invoke('recording_finalize_and_summarize', {req: {session_id: " +
      js_string(id) + "}}).finally(() => { window.finalized = true; }); return true;"));
  ASSERT_TRUE(until_done(folder, std::chrono::seconds(120)));
  ASSERT_TRUE(driver_->wait_until("return window.finalized === true", kStep));
  const bool split = std::string_view(kill.command) == "split_session_at";

  const pid_t program = testing::program_pid(TAMSU_AUTOMATION_PROGRAM, profile_.path());
  ASSERT_NE(program, 0);
  ASSERT_TRUE(driver_->execute("window.__TAMSU__.invoke(" + js_string(kill.command) +
                               ", {sessionId: " + js_string(id) +
                               ", cutMs: 6000}).then((r) => { window.cut = JSON.stringify(r); },"
                               " (e) => { window.cut = JSON.stringify({rejected: e}); });"
                               " return true;"));
  std::this_thread::sleep_for(std::chrono::milliseconds(kill.after_ms));
  const std::string answered = answer_text(driver_->execute("return window.cut ?? null"));
  EXPECT_EQ(answered.find("rejected"), std::string::npos) << answered;
  ASSERT_TRUE(testing::kill_and_wait(program)) << log_tail();
  start_program();
  if (HasFatalFailure()) return;
  // The start's sweep takes back what a split cut short made; at most the
  // empty folder of one killed as it made it stays, no session.
  const auto left_over = [&] {
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(profile_.path() / "sessions")) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && !name.starts_with(".") && !fs::is_empty(entry.path()) &&
          !fs::is_regular_file(entry.path() / "manifest.json"))
        folders.push_back(name);
    }
    return folders;
  };
  for (int i = 0; i < 200 && !left_over().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(left_over(), std::vector<std::string>{}) << log_tail();

  const auto held = sessions_audio();
  std::string found;
  for (const auto& [session, seconds] : held)
    found += fmt::format(" {}: {:.3f} s / {:.3f} s", session, seconds.first, seconds.second);
  std::cout << fmt::format("{} killed after {} ms, {} answered:{}\n", kill.command, kill.after_ms,
                           answered == "null" ? "not" : "", found);
  ASSERT_TRUE(held.contains(id)) << found;
  const double kept = held.at(id).first;
  const bool whole = std::abs(kept - 16) < 0.01;
  EXPECT_TRUE(whole || std::abs(kept - 6) < 0.01) << found;
  if (split && !whole) {
    ASSERT_EQ(held.size(), 2u) << found;
  } else {
    EXPECT_EQ(held.size(), 1u) << found;
  }
  for (const auto& [session, seconds] : held) {
    EXPECT_NEAR(seconds.first, seconds.second, 0.01) << session;
    const json::JsonValue view = session_view(session);
    ASSERT_TRUE(view.find("manifest_json")) << session << ": " << answer_text(view);
    EXPECT_EQ(answer_text(*view.find("has_transcript")), "true") << session;
    if (session != id) {
      EXPECT_NEAR(seconds.first, 10, 0.01) << found;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, KilledWhileCutting,
    ::testing::Values(CutKill{"split_session_at", 0}, CutKill{"split_session_at", 30},
                      CutKill{"split_session_at", 80}, CutKill{"split_session_at", 200},
                      CutKill{"truncate_session_after", 0}, CutKill{"truncate_session_after", 30},
                      CutKill{"truncate_session_after", 80},
                      CutKill{"truncate_session_after", 200}),
    [](const ::testing::TestParamInfo<CutKill>& kill) {
      return fmt::format("{}{}", case_name(kill.param.command), kill.param.after_ms);
    });

#endif

}  // namespace
}  // namespace tamsu::shell::killed_program
