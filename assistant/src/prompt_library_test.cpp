/*
 * Runs the prompt library against a real `prompts.json` in a temporary profile folder and checks
 * both what the calls return and what the file then holds. The fixture builds an AppState over
 * that folder and counts the settings changes announced to its listener. Tests plant file text by
 * hand, then load, save, delete or reset, and compare the outcome with the built-in styles.
 * Hand-planted text goes around the library's lock and its cache invalidation, so those tests also
 * rely on the file cache noticing a changed file.
 */
#include "tamsu/assistant/prompt_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/library/file_cache.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/summarize/prompts.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;
using records::Prompt;
using records::PromptOutput;

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// GoogleTest builds a new fixture for each test, so no prompts or settings carry over from one to
// the next.
class PromptLibrary : public ::testing::Test {
 protected:
  PromptLibrary() {
    profile::AppState::Options options;
    options.profile_dir = dir_.path();
    state_ = std::make_unique<profile::AppState>(std::move(options));
    (void)state_->set_change_listener([this](bool machine) {
      // `save_settings_default` notifies with false, so each default prompt it writes adds one
      // here.
      if (!machine) settings_changes_ += 1;
    });
  }

  // Must name the same file as `prompts_path` in the library, or the planted text would never be
  // read.
  fs::path file() const { return dir_.path() / "prompts.json"; }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next call reads it.
  void put_file(const std::string& text) { std::ofstream(file(), std::ios::trunc) << text; }
  // A missing file reads as an empty string.
  std::string file_text() const {
    std::ifstream in(file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // ASSERT macros need a void function, so a failed load is recorded with EXPECT and answered with
  // an empty list.
  std::vector<Prompt> load() {
    auto prompts = load_prompts(*state_);
    EXPECT_TRUE(prompts) << prompts.error().text;
    return prompts ? *prompts : std::vector<Prompt>{};
  }
  static std::vector<std::string> ids(const std::vector<Prompt>& prompts) {
    std::vector<std::string> out;
    for (const Prompt& prompt : prompts) out.push_back(prompt.id);
    return out;
  }
  // A stored prompt, as a file line.
  static std::string entry(std::string_view id, std::string_view name, std::string_view output,
                           std::string_view directive, bool builtin) {
    // `output` must be a spelling the parser knows, such as "classic", since the parsed value is
    // dereferenced unchecked. Going through the serializer keeps a directive with a line break
    // valid JSON.
    return records::serialize_prompt(Prompt{std::string(id), std::string(name),
                                            *records::parse_prompt_output(output),
                                            std::string(directive), builtin});
  }

  // Declared before `state_`, so the folder exists when the state is built and outlives it on
  // destruction.
  tamsu::testing::TempDir dir_{"tamsu-prompts"};
  std::unique_ptr<profile::AppState> state_;
  std::atomic<int> settings_changes_{0};
  const std::vector<Prompt> builtins_ = summarize::builtin_styles();
};

// The order counts: it is that of `builtin_styles()`, and the tests compare whole id lists against
// it.
const std::vector<std::string> kBuiltinIds = {"builtin:tamsu",      "builtin:zoom",
                                              "builtin:otter",      "builtin:pm",
                                              "builtin:consultant", "builtin:teamlead"};

TEST_F(PromptLibrary, ANewProfileAndAnEmptyFileGetTheSixBuiltIns) {
  for (const char* start : {"", "{}"}) {
    SCOPED_TRACE(start);
    // A start with no characters writes nothing, so that round runs with the file absent, which
    // `read_prompts_file` treats as an empty library.
    if (*start != '\0') put_file(start);
    const std::vector<Prompt> prompts = load();
    EXPECT_EQ(prompts, builtins_);
    EXPECT_EQ(ids(prompts), kBuiltinIds);
    // The load itself must have stored the built-ins: `load_locked` writes back whatever the merge
    // changed.
    auto stored = records::deserialize_prompts_file(file_text());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (records::PromptsFile{1, builtins_}));
    EXPECT_TRUE(file_text().starts_with("{\n  \"schema_version\": 1,"));
    fs::remove(file());
  }
}

TEST_F(PromptLibrary, HandEditsOfBuiltInsAreMendedAndTheFileRewritten) {
  // 42 characters as sent, 40 once trimmed: just enough for the merge to keep a hand-edited
  // Summarizer.
  const std::string long_enough = " " + repeat("\u00e9", 40) + "\n";
  // One entry for each way through the merge: a user's own prompt, a changed built-in, a
  // Summarizer long enough to keep, a user's entry under a built-in id, and an entry flagged
  // built-in whose id matches no current style. Otter, consultant and teamlead are left out, so
  // they get appended.
  put_file("{\"prompts\":[" + entry("user-1", "Mine", "classic", "d", false) + "," +
           entry("builtin:zoom", "Renamed", "classic", "changed", true) + "," +
           entry("builtin:tamsu", "Tamsu Summarizer", "classic", long_enough, true) + "," +
           entry("builtin:pm", "My own PM", "classic", "mine", false) + "," +
           entry("builtin:retired", "Old", "classic", "o", true) + "]}");
  const std::vector<Prompt> prompts = load();
  // The Summarizer first, the stored order, then the built-ins missing.
  EXPECT_EQ(ids(prompts),
            (std::vector<std::string>{"builtin:tamsu", "user-1", "builtin:zoom", "builtin:pm",
                                      "builtin:retired", "builtin:otter", "builtin:consultant",
                                      "builtin:teamlead"}));
  EXPECT_EQ(prompts[0].directive_md, long_enough);
  EXPECT_EQ(prompts[2], builtins_[1]);
  // A user's entry under a built-in id stands in for it, as stored.
  EXPECT_EQ(prompts[3], (Prompt{"builtin:pm", "My own PM", PromptOutput::Classic, "mine", false}));
  EXPECT_EQ(records::deserialize_prompts_file(file_text())->prompts, prompts);

  // Cut below 40 characters by hand: the built-in text comes back.
  put_file("{\"prompts\":[" +
           entry("builtin:tamsu", "Tamsu Summarizer", "classic", repeat("\u00e9", 39), true) +
           "]}");
  // 39 characters are 78 bytes, so a limit counted in bytes would wrongly have kept this text.
  EXPECT_EQ(load()[0], builtins_[0]);
  EXPECT_EQ(records::deserialize_prompts_file(file_text())->prompts[0], builtins_[0]);
}

TEST_F(PromptLibrary, AFileThatDoesNotReadIsNeverReplaced) {
  put_file(R"({"prompts":[{"id":"a","name":"A","output":"Classic"}]})");
  // The second round shows that a failed read is not remembered as an empty library: the same
  // error comes back.
  for (int i = 0; i < 2; ++i) {
    auto prompts = load_prompts(*state_);
    ASSERT_FALSE(prompts);
    // Column 51 is the closing quote of "Classic"; the variant names are matched by case.
    EXPECT_EQ(prompts.error(),
              AssistantError::config("parse prompts.json: unknown variant `Classic`, expected one "
                                     "of `classic`, `sectioned` at line 1 column 51"));
  }
  EXPECT_EQ(file_text(), R"({"prompts":[{"id":"a","name":"A","output":"Classic"}]})");
  // `save_prompt` loads before it changes anything, so it fails on the same parse error before
  // reaching its write.
  auto saved = save_prompt(*state_, {std::nullopt, "N", "d", PromptOutput::Classic});
  EXPECT_FALSE(saved);
}

TEST_F(PromptLibrary, SavesEditsAndRefusals) {
  (void)load();
  const auto save = [&](std::optional<std::string> id, std::string name, std::string directive,
                        PromptOutput output = PromptOutput::Classic) {
    return save_prompt(*state_, {std::move(id), std::move(name), std::move(directive), output});
  };
  // New: a random id, the trimmed name, the directive as sent, last.
  auto added = save(std::nullopt, "  Standup\u00a0", " Be brief. \n", PromptOutput::Sectioned);
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(added->id.size(), 36u);
  EXPECT_EQ(added->id.find_first_not_of("0123456789abcdef-"), std::string::npos) << added->id;
  // Index 14 opens the third group (8 digits, a hyphen, 4 digits, a hyphen); a 4 there marks a
  // random UUID.
  EXPECT_EQ(added->id[14], '4');
  EXPECT_EQ(*added,
            (Prompt{added->id, "Standup", PromptOutput::Sectioned, " Be brief. \n", false}));
  EXPECT_EQ(load().back(), *added);

  // A user prompt keeps its output; the request's counts only when made.
  auto edited = save(added->id, "Daily", "Shorter.", PromptOutput::Classic);
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, (Prompt{added->id, "Daily", PromptOutput::Sectioned, "Shorter.", false}));

  // The Summarizer: 40 characters after trimming, counted in characters.
  const std::string forty = "  " + repeat("\u00e9", 40) + "\n";
  // For the Summarizer only the directive is taken from the request; the name and output sent here
  // are dropped.
  auto summarizer = save("builtin:tamsu", "Ignored name", forty, PromptOutput::Sectioned);
  ASSERT_TRUE(summarizer);
  EXPECT_EQ(*summarizer,
            (Prompt{"builtin:tamsu", "Tamsu Summarizer", PromptOutput::Classic, forty, true}));
  EXPECT_EQ(load()[0].directive_md, forty);

  struct Refusal {
    std::optional<std::string> id;
    std::string name;
    std::string directive;
    std::string error;
  };
  // Cuts the text at the last closing bracket, that of the prompts array, to slip in one more
  // entry. It is flagged built-in but absent from `builtin_styles()`.
  put_file(file_text().substr(0, file_text().rfind(']')) + "," +
           entry("builtin:retired", "Old", "classic", "o", true) + "]}");
  const Refusal refusals[] = {
      {"builtin:tamsu", "x", " " + repeat("\u00e9", 39) + " ",
       "The Summarizer prompt must be at least 40 characters \u2014 it drives every summary."},
      {"builtin:tamsu", " \t ", forty, "style name is empty"},
      {std::nullopt, "   ", "d", "style name is empty"},
      {"builtin:pm", "PM", "d", "built-in prompts cannot be edited in place"},
      {"builtin:retired", "Old", "d", "built-in prompts cannot be edited in place"},
      {"nobody", "N", "d", "no style nobody"},
  };
  const std::string before = file_text();
  for (const Refusal& refusal : refusals) {
    auto answer = save(refusal.id, refusal.name, refusal.directive);
    ASSERT_FALSE(answer) << refusal.error;
    EXPECT_EQ(answer.error(), AssistantError::config(refusal.error));
  }
  // Every refusal returns before the write, and the loads find nothing to mend, so the bytes stay
  // the same.
  EXPECT_EQ(file_text(), before);
  // Deleting goes by the stored flag, while resetting looks the id up in `builtin_styles()`; the
  // retired entry therefore fails both, with different errors.
  EXPECT_EQ(delete_prompt(*state_, "builtin:retired").error(),
            AssistantError::config("built-in prompts cannot be deleted"));
  EXPECT_EQ(reset_prompt(*state_, "builtin:retired").error(),
            AssistantError::config("builtin:retired is not a built-in prompt"));
  EXPECT_EQ(reset_prompt(*state_, added->id).error(),
            AssistantError::config(added->id + " is not a built-in prompt"));
  EXPECT_EQ(delete_prompt(*state_, "builtin:zoom").error(),
            AssistantError::config("built-in prompts cannot be deleted"));
}

// A disk that takes the rename of prompts.json but fails the folder's flush
// after it: every reader finds the change, so it is made. Told it failed,
// the user would save the new style again and have two of it.
TEST_F(PromptLibrary, AChangeInPlaceIsMadeThoughTheFolderFlushFailed) {
  (void)load();
  std::optional<Result<Prompt>> added;
  {
    // The load above has already stored the built-ins, so the save writes once and the single
    // fault falls on that write, not on a restoring one.
    syncsafe::testing::FlushFaults disk(dir_.path(), {"prompts.json"}, 1);
    added = save_prompt(*state_, {std::nullopt, "Standup", "Be brief.", PromptOutput::Classic});
    // Proves the fault was really met; without it the test could pass on a healthy disk.
    EXPECT_EQ(disk.flushes_failed(), 1u);
  }
  ASSERT_TRUE(*added) << (*added).error().text;
  std::vector<std::string> expected = kBuiltinIds;
  expected.push_back((*added)->id);
  EXPECT_EQ(ids(load()), expected);

  std::optional<Result<void>> deleted;
  {
    syncsafe::testing::FlushFaults disk(dir_.path(), {"prompts.json"}, 1);
    deleted = delete_prompt(*state_, (*added)->id);
    EXPECT_EQ(disk.flushes_failed(), 1u);
  }
  EXPECT_TRUE(*deleted) << (*deleted).error().text;
  EXPECT_EQ(ids(load()), kBuiltinIds);
}

TEST_F(PromptLibrary, ResetDeleteAndTheDefaultPrompt) {
  (void)load();
  auto reset = reset_prompt(*state_, "builtin:zoom");
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, builtins_[1]);
  EXPECT_EQ(reset->name, "Narrative Meeting Notes");

  auto added = save_prompt(*state_, {std::nullopt, "Mine", "Mine.", PromptOutput::Classic});
  ASSERT_TRUE(added);
  // Any id is stored; one that names no prompt runs the Summarizer.
  ASSERT_TRUE(set_default_summary_prompt(*state_, "gone"));
  EXPECT_EQ(settings_changes_, 1);
  EXPECT_EQ(resolve_summary_prompt(*state_, std::nullopt)->id, "builtin:tamsu");
  ASSERT_TRUE(set_default_summary_prompt(*state_, added->id));
  EXPECT_EQ(resolve_summary_prompt(*state_, std::nullopt)->id, added->id);
  // A requested id goes ahead of the stored default.
  EXPECT_EQ(resolve_summary_prompt(*state_, std::string("builtin:pm"))->id, "builtin:pm");
  EXPECT_EQ(settings_changes_, 2);

  // Deleting an unknown id changes nothing and announces nothing; deleting
  // the default makes the Summarizer the default, announced once.
  ASSERT_TRUE(delete_prompt(*state_, "nobody"));
  EXPECT_EQ(settings_changes_, 2);
  ASSERT_TRUE(delete_prompt(*state_, added->id));
  // The deleted id was still the default, so `save_settings_default` passed its `only_if` check,
  // wrote and notified.
  EXPECT_EQ(settings_changes_, 3);
  EXPECT_EQ(profile::read_settings(*state_).default_summary_prompt_id, "builtin:tamsu");
  EXPECT_EQ(ids(load()), kBuiltinIds);
}

TEST_F(PromptLibrary, LoadsWithTheSameModificationTimeReadTheFileOnce) {
  // The first load writes the file; the next reads it and keeps it in the
  // profile's file cache, which answers the loads after it once the file
  // has stood a while.
  (void)load();
  fs::last_write_time(file(), fs::file_time_type::clock::now() - std::chrono::seconds(10));
  (void)load();
  // Taken after the load that follows the time change, as that one has to read the file again.
  const std::uint64_t reads = library::file_cache().reads();
  (void)load();
  (void)load();
  EXPECT_EQ(library::file_cache().reads(), reads);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  // Another content under the same time is seen all the same: its size
  // differs, and the stamp is more than the time.
  const std::string other = "{\"prompts\":[" + entry("x", "X", "classic", "x", false) + "]}";
  put_file(other);
  // Puts back both times to the nanosecond, so the modification time alone cannot give the new
  // content away.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  EXPECT_EQ(load().front().id, "builtin:tamsu");
  // The merge appends the built-ins after "x", then moves only the Summarizer to the front,
  // leaving "x" second.
  EXPECT_EQ(load()[1].id, "x");
  // Then unchanged again, once it has stood: answered from memory.
  fs::last_write_time(file(), fs::file_time_type::clock::now() - std::chrono::seconds(10));
  (void)load();
  const std::uint64_t after = library::file_cache().reads();
  (void)load();
  EXPECT_EQ(library::file_cache().reads(), after);
  // A new time is a new file.
  const timespec later[2] = {{before.st_mtim.tv_sec + 5, 0}, {before.st_mtim.tv_sec + 5, 0}};
  // The saved time lay about 10 seconds back, so 5 more gives a stamp still in the past but unlike
  // the current one.
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), later, 0), 0);
  (void)load();
  EXPECT_GT(library::file_cache().reads(), after);
}

TEST_F(PromptLibrary, SavesRacingARestoringLoadAreAllKept) {
  for (int round = 0; round < 8; ++round) {
    // A file without the built-ins: the load restores them and writes.
    put_file("{\"prompts\":[]}");
    std::optional<Result<Prompt>> first;
    std::optional<Result<Prompt>> second;
    std::thread a([&] {
      first = save_prompt(*state_, {std::nullopt, "A", "a", PromptOutput::Classic});
    });
    std::thread b([&] {
      second = save_prompt(*state_, {std::nullopt, "B", "b", PromptOutput::Classic});
    });
    // This load may find built-ins missing before it holds the lock. It must then read again under
    // the lock, as writing back its earlier copy would drop a prompt saved meanwhile.
    std::thread worker([&] { (void)load_prompts(*state_); });
    a.join();
    b.join();
    worker.join();
    ASSERT_TRUE(*first && *second);
    // Read straight from the file, since another load could restore built-ins and hide their
    // absence.
    const std::vector<std::string> stored =
        ids(records::deserialize_prompts_file(file_text())->prompts);
    EXPECT_NE(std::ranges::find(stored, (**first).id), stored.end()) << round;
    EXPECT_NE(std::ranges::find(stored, (**second).id), stored.end()) << round;
    // Six built-ins and two saves: whichever thread comes first restores the built-ins, and none
    // is added twice.
    EXPECT_EQ(stored.size(), 8u) << round;
  }
}

}  // namespace
}  // namespace tamsu::assistant
