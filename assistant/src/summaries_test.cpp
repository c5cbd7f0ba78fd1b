/*
 * Runs summary generation, loading and editing on real session folders against a fake provider
 * server. The cases judge a run by the value it returns, by the files it leaves and by how many
 * requests the server recorded. The SessionSummaries cases run twice, on a sealed and on a plain
 * session, and share the fixture's profile and server; the two suites at the end build their own.
 * Races and stops are staged at fixed points, through the summary step hook or through injected
 * file events, so that the order of events does not hang on chance.
 */
#include "tamsu/assistant/summaries.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "summary_testing.hpp"
#include "tamsu/assistant/analyses.hpp"
#include "tamsu/assistant/chapters.hpp"
#include "tamsu/assistant/prompt_library.hpp"
#include "tamsu/assistant/testing/assistant_profile.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/records/settings.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/syncsafe/write_faults.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;
using providers_http::testing::FakeProviderServer;
using providers_http::testing::kChatPath;
using providers_http::testing::kGatewayPath;
using testing::AssistantProfile;

// The user message of a recorded chat request.
std::string user_prompt_of(const http::testing::RecordedRequest& request) {
  // A body that does not parse, lacks a message list or holds no user message gives an empty
  // string, so a caller's search for prompt text fails as an ordinary expectation.
  auto body = json::parse_json(request.body);
  const json::JsonValue* messages = body ? body->find("messages") : nullptr;
  if (messages == nullptr || messages->as_list() == nullptr) return {};
  for (const json::JsonValue& message : *messages->as_list()) {
    const json::JsonValue* role = message.find("role");
    const json::JsonValue* content = message.find("content");
    // Each pointer is tested before it is followed: a missing key and a value of another type both
    // count as no match, and the loop goes on to the next message.
    if (role && role->as_string() && *role->as_string() == "user" && content &&
        content->as_string())
      return *content->as_string();
  }
  return {};
}

// Each case runs on a sealed session and on a plain one.
class SessionSummaries : public testing::SealedOrPlainSession {
 protected:
  Result<records::SessionSummary> generate(const fs::path& folder, bool force = false,
                                           std::optional<std::string> prompt = std::nullopt) {
    SummaryOptions options;
    options.session_id = id_;
    options.force = force;
    options.prompt_id = std::move(prompt);
    return generate_session_summary(profile_.context(), folder, options);
  }
  // A running total for the fixture's server, chapter requests included, so a case either knows
  // the whole count or compares with one taken earlier.
  std::size_t asked() { return fake_.server().requests_for(kChatPath).size(); }
  void expect_sealed(const fs::path& path) {
    // Compares two truths, so it fails both ways: a sealed session with a plain file, and a plain
    // session with a sealed one.
    EXPECT_EQ(AssistantProfile::head(path) == "TSS1", GetParam()) << path;
  }
};

// The parameter is true for the sealed session and false for the plain one.
INSTANTIATE_TEST_SUITE_P(SealedOrPlain, SessionSummaries, ::testing::Bool());

TEST_P(SessionSummaries, AGenerationStoresBothFilesAndIsReusedUntilForced) {
  const fs::path folder = session();
  auto summary = generate(folder);
  ASSERT_TRUE(summary) << summary.error().text;
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(summary->structured.tldr, "We agreed to ship on Friday.");
  EXPECT_EQ(summary->produced_by, (records::ProducedBy{"", "ollama", "m"}));
  EXPECT_FALSE(summary->user_edited);
  expect_sealed(folder / "summary.json");
  EXPECT_EQ(AssistantProfile::read(folder / "summary.md"), summary->markdown);
  // Both sides go through the same serializer, so the file must hold just what the caller was
  // given, to the last field.
  EXPECT_EQ(AssistantProfile::read(folder / "summary.json"), records::summary_to_json(*summary));

  const std::string stored = AssistantProfile::read(folder / "summary.json");
  // The inputs are the same, so the hash computed for this run equals the stored one and the
  // summary comes back before the model is asked. The count stays at 1.
  auto again = generate(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(*again, *summary);
  EXPECT_EQ(AssistantProfile::read(folder / "summary.json"), stored);

  // A forced run skips the hash comparison, so the model is asked again although nothing in the
  // meeting changed.
  auto forced = generate(folder, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(asked(), 2u);
}

TEST_P(SessionSummaries, TheDisplayNameStandsInForAMissingSelfAndTagsGuide) {
  records::Settings settings;
  // The spaces show that the name is trimmed before it becomes an attendee: the prompt must say
  // "Dana (self)".
  settings.user_display_name = " Dana ";
  ASSERT_TRUE(records::serialize_settings_file(settings, profile_.state().settings_path()));
  // One tag has terms only, split at a comma and at a line end and repeating one term in another
  // case; one has neither prompt nor terms and must vanish; one has a prompt only.
  profile_.tags() = {{"t-vocab", "Vocab", std::nullopt, "Kubernetes, kubernetes\nHelm"},
                     {"t-empty", "Empty", std::string(), std::nullopt},
                     {"t-prompt", "Sales", "Count the deals.", std::nullopt}};
  // The order here differs from the library's order above, and the prompt has to follow this one:
  // Sales, then Vocab. The id "t-missing" has no tag behind it and is passed over without an
  // error.
  const fs::path folder = session({.attendees = {{"Sam", records::AttendeeRole::Other}},
                                   .tag_ids = {"t-prompt", "t-missing", "t-empty", "t-vocab"}});
  ASSERT_TRUE(generate(folder));
  const std::string prompt = user_prompt_of(fake_.server().requests_for(kChatPath).back());
  EXPECT_NE(prompt.find("Attendees:\n  - Sam (other)\n  - Dana (self)\n"), std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("Tags: Sales, Vocab\n"), std::string::npos) << prompt;
  // A vocabulary-only tag: an empty prompt, its terms.
  EXPECT_NE(prompt.find("Tag \"Vocab\":\nTerminology: Kubernetes, Helm\n\n"), std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("Tag \"Sales\":\nCount the deals.\n\n"), std::string::npos) << prompt;

  // A "self" attendee already there: the list is the manifest's.
  const fs::path other = profile_.session(
      "tamsu-2", {.sealed = GetParam(), .attendees = {{"Ana", records::AttendeeRole::Self}}});
  ASSERT_TRUE(generate_session_summary(profile_.context(), other, {.session_id = "tamsu-2"}));
  const std::string second = user_prompt_of(fake_.server().requests_for(kChatPath).back());
  // The closing tag must come straight after Ana. With a self attendee in the manifest, Dana is
  // not added, though the settings still hold that name.
  EXPECT_NE(second.find("Attendees:\n  - Ana (self)\n</meeting_metadata>"), std::string::npos)
      << second;
}

TEST_P(SessionSummaries, NoTranscriptOrNoProviderAsksNothing) {
  const fs::path folder = session({.transcript = std::nullopt});
  auto missing = generate(folder);
  ASSERT_FALSE(missing);
  // The transcript is read before a provider is looked for, so this is the error even where a
  // provider would also be missing.
  EXPECT_EQ(missing.error(),
            AssistantError::config("session " + id_ +
                                   ": no transcript.md \u2014 run transcribe + dedup first"));
  // With a transcript in place the next run gets past that check and reaches the choice of a
  // provider, which now finds none.
  AssistantProfile::write(folder / "transcript.md", std::string(testing::kTranscript));
  profile_.select_none();
  auto none = generate(folder);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            AssistantError::config(
                "No AI provider configured. Set one up in Settings \u2192 Providers \u2014 or copy "
                "the transcript and paste it into any LLM yourself."));
  // Both failures return before a request is sent.
  EXPECT_EQ(asked(), 0u);
  EXPECT_FALSE(fs::exists(folder / "summary.json"));
}

TEST_P(SessionSummaries, AnEditKeepsTheHashSoOnlyAForcedRunReplacesIt) {
  const fs::path folder = session();
  // No summary yet: the edit makes one, by "user".
  const std::string mine = "# Mine\r\n  * exactly this \n";
  ASSERT_TRUE(summary_save_edit(profile_.context(), folder, id_, mine));
  auto made = summary_load(sealfile::sealing_state(), folder);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->produced_by.provider, "user");
  EXPECT_TRUE((*made)->user_edited);
  EXPECT_EQ((*made)->markdown, mine);
  EXPECT_EQ(AssistantProfile::read(folder / "summary.md"), mine);
  expect_sealed(folder / "summary.md");

  // Generated, then edited: a run that is not forced keeps the edit.
  ASSERT_TRUE(generate(folder, true));
  ASSERT_TRUE(summary_save_edit(profile_.context(), folder, id_, mine));
  const std::string json_before = AssistantProfile::read(folder / "summary.json");
  // The edit replaced the Markdown and set the user_edited flag but left the inputs hash alone.
  // The hash still matches the unchanged meeting, so the stored edit is returned.
  auto kept = generate(folder);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->markdown, mine);
  // The one request is the forced generation's. Saving an edit and reusing a summary ask nothing.
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(AssistantProfile::read(folder / "summary.json"), json_before);
  EXPECT_EQ(AssistantProfile::read(folder / "summary.md"), mine);

  // The edit was already stored when this run began, so it is the base the run compares with
  // before writing. Only an edit made after that point would hold a forced run back.
  auto replaced = generate(folder, true);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->user_edited);
  EXPECT_NE(AssistantProfile::read(folder / "summary.md"), mine);
  EXPECT_EQ(AssistantProfile::read(folder / "summary.md"), replaced->markdown);
  EXPECT_NE(AssistantProfile::read(folder / "summary.json"), json_before);
}

// A model's reply is cleaned once, as it is read; what is stored then is the
// meeting's text, and the loads and the rewrites after it (the chapters'
// copy, a user's edit, a reuse) give it back as it was stored.
TEST_P(SessionSummaries, TheReplyIsCleanedOnceAndEveryRewriteKeepsItsTexts) {
  // The reply mixes escaped tags, a doubly escaped ampersand, a real tag and bare angle brackets,
  // so that one cleaning and two cleanings give different texts.
  fake_.set_chat_content(
      R"({"tldr":"Use &lt;div&gt; elements","action_items":[{"task":"We replace )"
      R"(&lt;iframe&gt; embeds","owner":"Ana &amp; Bo"}],"decisions":["AT&amp;amp;T stays",)"
      R"("a < b > c"],"open_questions":["Is &lt;b&gt; bold?"],"key_topics":["<p>Markup</p>"]})");
  // One pass turns "AT&amp;amp;T" into "AT&amp;T"; a second would make it "AT&T" and could take
  // the now plain <div> for a tag, as happens to <p> here. The brackets in "a < b > c" are text
  // and stay.
  const records::SummaryStructured cleaned{
      "Use <div> elements",
      {{"We replace <iframe> embeds", std::string("Ana & Bo"), std::nullopt}},
      {"AT&amp;T stays", "a < b > c"},
      {"Is <b> bold?"},
      {"Markup"}};
  // The body alone, as JSON text, for a readable difference.
  auto body_text = [](const records::SummaryStructured& body) {
    // The other fields keep their defaults on both sides of a comparison, so a difference can come
    // only from the structured body.
    records::SessionSummary only;
    only.structured = body;
    return records::serialize_session_summary(only);
  };
  const fs::path folder = session();
  auto made = generate(folder);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(body_text(made->structured), body_text(cleaned));

  // Looks at the stored summary twice, through the loader and as raw JSON, so a text repaired only
  // on loading would still be noticed.
  auto expect_stored = [&](std::string_view after) {
    auto stored = summary_load(sealfile::sealing_state(), folder);
    ASSERT_TRUE(stored && *stored) << after;
    EXPECT_EQ(body_text((*stored)->structured), body_text(cleaned)) << after;
    // The file itself, as the library's search reads it.
    auto file = json::parse_json(AssistantProfile::read(folder / "summary.json"));
    ASSERT_TRUE(file && file->find("tldr") && file->find("tldr")->as_string()) << after;
    EXPECT_EQ(*file->find("tldr")->as_string(), cleaned.tldr) << after;
  };
  expect_stored("the first load");
  expect_stored("a second load");
  // Extraction rewrites summary.json to copy its chapters in, which makes it a full read and write
  // of the cleaned texts.
  ASSERT_TRUE(generate_session_chapters(profile_.context(), folder, {id_, std::nullopt, {}}));
  expect_stored("the chapters' rewrite");
  ASSERT_TRUE(summary_save_edit(profile_.context(), folder, id_, "# Mine\n"));
  expect_stored("the user's edit");
  auto reused = generate(folder);
  ASSERT_TRUE(reused) << reused.error().text;
  EXPECT_EQ(body_text(reused->structured), body_text(cleaned));
  EXPECT_EQ(asked(), 2u);  // the summary and the chapters
}

TEST_P(SessionSummaries, AFirstLayoutFileIsUpgradedOnce) {
  const fs::path folder = session();
  const std::string legacy =
      R"({"schema_version":1,"session_id":"tamsu-1700000000","provider":"ollama","model":"m",)"
      R"("generated_at_unix_seconds":9,"structured":{"tldr":"Old."},"markdown":"md"})";
  AssistantProfile::write(folder / "summary.json", legacy);
  // This load parses the old layout and, still under the summary files' lock, writes the file back
  // in the current one.
  auto first = summary_load(sealfile::sealing_state(), folder);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->structured.tldr, "Old.");
  const std::string upgraded = AssistantProfile::read(folder / "summary.json");
  EXPECT_EQ(upgraded, records::summary_to_json(**first));
  const std::string raw = AssistantProfile::head(folder / "summary.json");
  // The layout is current now, so this load only reads.
  ASSERT_TRUE(summary_load(sealfile::sealing_state(), folder));
  EXPECT_EQ(AssistantProfile::read(folder / "summary.json"), upgraded);
  EXPECT_EQ(AssistantProfile::head(folder / "summary.json"), raw);

  // Text that does not parse is an error, while a missing file, tried below, is a success holding
  // nothing. Callers rely on telling the two apart.
  AssistantProfile::write(folder / "summary.json", "{not json");
  auto broken = summary_load(sealfile::sealing_state(), folder);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("parse summary.json: ")) << broken.error().text;
  fs::remove(folder / "summary.json");
  auto none = summary_load(sealfile::sealing_state(), folder);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(SessionSummaries, StoredChaptersComeWithANewSummaryUnlessTheyAreCorrupt) {
  const fs::path folder = session();
  records::SessionChapters chapters{2, id_, "m", 5, {{"Deep dive", "01:02:03", "Details."}}};
  // The file is there before the first generation, so the chapters found in the new summary come
  // from it and not from the model's reply.
  AssistantProfile::write(folder / "chapters.json", records::serialize_session_chapters(chapters));
  auto summary = generate(folder);
  ASSERT_TRUE(summary) << summary.error().text;
  // The clock text becomes milliseconds: 01:02:03 is 3600 + 120 + 3 = 3723 seconds, stored as
  // 3723000.
  const std::vector<records::SummaryChapter> expected = {
      {"Deep dive", std::uint64_t{3723000}, std::string("Details.")}};
  EXPECT_EQ(summary->chapters, expected);
  auto stored = summary_load(sealfile::sealing_state(), folder);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->chapters, expected);

  AssistantProfile::write(folder / "chapters.json", "{broken");
  // Has to exist before the run, whose warning it is to catch.
  log::Capture logs;
  // Forced because chapters are no part of the hashed inputs: an unforced run would return the
  // stored summary and never open the broken file.
  auto without = generate(folder, true);
  ASSERT_TRUE(without) << without.error().text;
  // Chapters that cannot be read cost the run a warning, not its result. The new summary is stored
  // without them.
  EXPECT_TRUE(without->chapters.empty());
  EXPECT_EQ(logs.count_containing("stored chapters left out: parse chapters.json: "), 1);
  EXPECT_TRUE(fs::exists(folder / "summary.md"));
}

// Two writers of one session's summary, the second started between the
// first one's read and its write: each finds the other's change.
TEST_P(SessionSummaries, AWriterBetweenAnothersReadAndWriteLosesNothing) {
  const std::string mine = "# Mine\n";
  const std::vector<records::SummaryChapter> chapters = {{"Kickoff", 5000, std::nullopt},
                                                         {"Release", 60000, "When to ship."}};
  auto extract = [&](const fs::path& folder) {
    auto outcome = generate_session_chapters(profile_.context(), folder, {id_, {}, {}});
    EXPECT_TRUE(outcome) << outcome.error().text;
  };
  auto edit = [&](const fs::path& folder) {
    EXPECT_TRUE(summary_save_edit(profile_.context(), folder, id_, mine));
  };
  struct Case {
    const char* name;
    bool extraction_first;
  };
  for (const Case c :
       {Case{"an edit during an extraction", true}, Case{"an extraction during an edit", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = session();
    // Each writer then changes its own part of one stored summary: the edit its Markdown, the
    // extraction its chapters.
    ASSERT_TRUE(generate(folder));
    std::atomic<bool> started{false};
    std::atomic<bool> second_done{false};
    std::thread second;
    testing::set_summary_step_hook([&](std::string_view step) {
      // The name is tested first, so another step does not use up the flag. The exchange lets just
      // the first "read" start a thread; the second writer's own "read" returns at once.
      if (step != "read" || started.exchange(true)) return;
      // The hook runs while the first writer holds the summary files' lock, so the second can get
      // no further than that lock until the hook returns. Joining the thread in here would
      // therefore never end; the wait below gives up after 50 times 10 ms, half a second, and lets
      // the first writer finish.
      second = std::thread([&] {
        c.extraction_first ? edit(folder) : extract(folder);
        second_done = true;
      });
      // Long enough for the second writer to finish, unless it waits for
      // the first.
      for (int i = 0; i < 50 && !second_done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    c.extraction_first ? extract(folder) : edit(folder);
    testing::set_summary_step_hook({});
    // Shows that the hook did fire. Without it a run that never reached the step would pass with
    // no race staged.
    ASSERT_TRUE(second.joinable());
    // The files are read only after both writers are done.
    second.join();
    auto stored = summary_load(sealfile::sealing_state(), folder);
    ASSERT_TRUE(stored && *stored);
    // The Markdown and the flag come from the edit, the chapters from the extraction. A writer
    // that wrote back what it had read before the other's change would lose one of them, in either
    // order.
    EXPECT_EQ((*stored)->markdown, mine);
    EXPECT_TRUE((*stored)->user_edited);
    EXPECT_EQ((*stored)->chapters, chapters);
    EXPECT_EQ(AssistantProfile::read(folder / "summary.md"), mine);
  }
}

// While a run asks the model, the user edits or another run stores a
// summary: the user's edit stays, and so does the other run's unless this
// one was asked for on purpose.
TEST_P(SessionSummaries, ASummaryStoredWhileTheModelIsAskedIsNotUndone) {
  const std::string mine = "# Mine\n";
  struct Case {
    const char* name;
    bool forced;
    bool meanwhile_edit;  // else a forced run
    bool kept;
  };
  // Traced through the check before the write: the stored content differs from the base in all
  // four rows, so the stored one is kept if the run is unforced or the text is the user's. Only
  // the last row, forced against a generated summary, fails both tests and is overwritten.
  const Case cases[] = {
      {"an edit during a run", false, true, true},
      {"an edit during a forced run", true, true, true},
      {"a forced run during a run", false, false, true},
      {"a forced run during a forced run", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = session();
    // With both files gone the base is empty in each round, and the unforced runs cannot take the
    // reuse path but must ask the model.
    fs::remove(folder / "summary.json");
    fs::remove(folder / "summary.md");
    std::atomic<bool> started{false};
    testing::set_summary_step_hook([&](std::string_view step) {
      // At "answered" the run holds neither the session's lock nor the summary files' lock, so a
      // whole edit or generation can run here on the same thread. At "read" it would block, as the
      // lock is not re-entrant. The flag keeps the inner generation, which passes this step too,
      // from nesting another.
      if (step != "answered" || started.exchange(true)) return;
      if (c.meanwhile_edit) {
        EXPECT_TRUE(summary_save_edit(profile_.context(), folder, id_, mine));
      } else {
        // The outer run already has its answer, so this reply reaches only the inner one. The
        // usual answers are put back afterwards for the next round.
        fake_.set_chat_content(R"({"tldr":"Meanwhile."})");
        EXPECT_TRUE(generate(folder, true));
        AssistantProfile::answer_summaries(fake_);
      }
    });
    auto answered = generate(folder, c.forced);
    testing::set_summary_step_hook({});
    ASSERT_TRUE(answered) << answered.error().text;
    auto stored = summary_load(sealfile::sealing_state(), folder);
    ASSERT_TRUE(stored && *stored);
    // The caller is given what is stored, also when its own answer was dropped in favour of the
    // other.
    EXPECT_EQ(*answered, **stored);
    if (c.kept) {
      if (c.meanwhile_edit) {
        EXPECT_EQ((*stored)->markdown, mine);
      } else {
        EXPECT_EQ((*stored)->structured.tldr, "Meanwhile.");
      }
    } else {
      EXPECT_EQ((*stored)->structured.tldr, "We agreed to ship on Friday.");
    }
    EXPECT_EQ(AssistantProfile::read(folder / "summary.md"), (*stored)->markdown);
  }
}

// Replies that read leniently into no text at all (numbers, booleans,
// braces) are asked once more and then refused, the stored summary kept
// byte for byte; a reply with a text among wrong types still gives what it
// can. The same for a window of a long meeting.
TEST_P(SessionSummaries, ASessionDeletedWhileTheModelIsAskedStaysGone) {
  const fs::path folder = session();
  // The user deletes the meeting while its summary waits for the model.
  testing::set_summary_step_hook([&](std::string_view step) {
    // symlink_status looks at the entry itself without following a link. Once the folder is gone
    // the hook has nothing more to do.
    if (step != "answered" || !fs::exists(fs::symlink_status(folder))) return;
    // The lifecycle lock covers the removal. The run can wait for it here because it takes its own
    // hold on the session only after this step.
    auto lifecycle = sessions::lock_session_lifecycle();
    EXPECT_TRUE(sessions::remove_session_dir(folder.parent_path(), folder));
  });
  auto summary = generate(folder, true);
  testing::set_summary_step_hook({});
  ASSERT_FALSE(summary);
  // The run finds the session dead when it asks for the live-session lock, before its first write,
  // and reports that instead of a disk error.
  EXPECT_EQ(summary.error().kind, AssistantError::Kind::SessionNotFound) << summary.error().text;
  // A write after the deletion could have brought the folder back.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

// The user deletes the meeting as a job starts to read its transcript: the
// job says the session is gone (not that it has no transcript, nor that
// the transcript is empty), asks no model and makes nothing of it again.
TEST_P(SessionSummaries, ASessionDeletedAsAJobReadsItsTranscriptIsNotFound) {
  // Each job's failure, none when it succeeded.
  using Job = std::function<std::optional<AssistantError>(const fs::path&)>;
  // Generic because the three jobs return different result types; only the error, if there is one,
  // is compared.
  const auto failure = [](const auto& outcome) -> std::optional<AssistantError> {
    if (outcome) return std::nullopt;
    return outcome.error();
  };
  const std::pair<const char*, Job> jobs[] = {
      {"summary", [&](const fs::path& folder) { return failure(generate(folder, true)); }},
      {"chapters",
       [&](const fs::path& folder) {
         return failure(generate_session_chapters(profile_.context(), folder, {id_, {}, {}}));
       }},
      {"analysis",
       [&](const fs::path& folder) {
         records::RunAnalysisRequest request;
         request.session_id = id_;
         request.prompt_id = "builtin:pm";
         return failure(analyze_session(profile_.context(), folder, request));
       }},
  };
  for (const auto& [name, job] : jobs) {
    SCOPED_TRACE(name);
    // Made anew for each job, as the one before ended with its folder removed.
    const fs::path folder = session();
    // Runs the deletion when transcript.md is read, which for the summary is after the manifest
    // was read without trouble. The missing transcript must then be traced back to the deleted
    // folder.
    syncsafe::testing::LateEntry deleting(
        folder / "transcript.md",
        [&] {
          auto lifecycle = sessions::lock_session_lifecycle();
          EXPECT_TRUE(sessions::remove_session_dir(folder.parent_path(), folder));
        },
        syncsafe::testing::LateEntry::At::FileRead);
    const std::optional<AssistantError> failed = job(folder);
    // A job that failed earlier for another reason would never have read the transcript, and this
    // tells the two apart.
    EXPECT_TRUE(deleting.fired());
    EXPECT_EQ(failed, std::optional(AssistantError::session_not_found(id_)))
        << (failed ? failed->text : "no failure");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  }
  EXPECT_EQ(asked(), 0u);
}

TEST_P(SessionSummaries, AReplyWithoutTextKeepsTheStoredSummary) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // served in order, then the good reply
    bool windowed;
    std::optional<std::string> tldr;  // stored after the run; none: refused
  };
  // A reply with no text in it is followed by one more request, hence two bad replies for a
  // refusal. With one real text among the values the reply is accepted, and the number 5 is read
  // as "5". In the window case the first window succeeds and the second is refused twice, three
  // requests in all.
  const Case cases[] = {
      {"a number", {R"({"tldr":5})", R"({"tldr":5})"}, false, std::nullopt},
      {"braces and booleans",
       {R"({"tldr":{},"decisions":[true,3]})", R"([5,[],{"text":7}])"},
       false,
       std::nullopt},
      {"refused once, then read", {R"({"tldr":[]})", R"({"tldr":"Redone."})"}, false, "Redone."},
      {"a text among wrong types", {R"({"tldr":5,"decisions":["Ship it"]})"}, false, "5"},
      {"a window",
       {std::string(testing::kClassicReply), R"({"tldr":5})", R"({"tldr":5})"},
       true,
       std::nullopt},
  };
  std::string long_meeting;
  for (int i = 0; i < 200; ++i) {
    long_meeting += fmt::format(
        "[00:{:02}:{:02}] Dana: We went over the release plan, the budget and who "
        "tests what before Friday, point {}.\n",
        i / 60, i % 60, i);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::ProviderConfig config;
    config.base_url = fake_.base_url();
    config.model = "m";
    // The small context makes the long transcript go to the model in windows rather than in one
    // request.
    if (c.windowed) config.context_tokens = 8192;
    profile_.select(records::ProviderKind::Ollama, config);
    const fs::path folder = session(
        testing::with_transcript(c.windowed ? long_meeting : std::string(testing::kTranscript)));
    // Sets the summary that a refused run must leave alone. It is forced so that it is made under
    // this round's configuration whatever was stored before.
    auto good = generate(folder, true);
    ASSERT_TRUE(good) << good.error().text;
    const std::string json_before = AssistantProfile::read(folder / "summary.json");
    const std::string md_before = AssistantProfile::read(folder / "summary.md");
    const std::size_t asked_before = asked();
    for (const std::string& reply : c.replies) {
      // The reply is itself JSON but travels as a string inside the response, so it is written
      // through the JSON writer, which escapes its quotes.
      fake_.server().enqueue(std::string(kChatPath),
                             {.headers = {{"content-type", "application/json"}},
                              .body = R"({"choices":[{"message":{"content":)" +
                                      json::write_json_compact(json::JsonValue(reply)) + "}}]}"});
    }
    auto run = generate(folder, true);
    // Every queued reply was used and no further request made. This pins the number of retries and
    // leaves nothing in the queue for the next round.
    EXPECT_EQ(asked() - asked_before, c.replies.size());
    if (c.tldr) {
      ASSERT_TRUE(run) << run.error().text;
      EXPECT_EQ(run->structured.tldr, *c.tldr);
      EXPECT_EQ(AssistantProfile::read(folder / "summary.json"), records::summary_to_json(*run));
      continue;
    }
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), AssistantError::config("summarize: could not parse provider response: "
                                                  "tool input: no value of the reply is a text"));
    // The refusal returns before the run takes its locks, so neither file has been touched.
    EXPECT_EQ(AssistantProfile::read(folder / "summary.json"), json_before);
    EXPECT_EQ(AssistantProfile::read(folder / "summary.md"), md_before);
  }
}

// A run stopped at any write, then run again: `summary.md` is the Markdown
// of `summary.json`, the new one. So is a Markdown file lost by other means.
TEST_P(SessionSummaries, TheTwoFilesAgreeAfterAStopAtAnyWrite) {
  const fs::path folder = session();
  ASSERT_TRUE(generate(folder));
  const std::string json_before = AssistantProfile::read(folder / "summary.json");
  const std::string markdown_before = AssistantProfile::read(folder / "summary.md");
  // Another transcript gives another inputs hash, so the unforced runs below have to generate and
  // write.
  AssistantProfile::write(folder / "transcript.md", "[00:00:01] Dana: Something else.\n");
  fake_.set_chat_content(R"({"tldr":"Something else."})");
  // Each round stops the run at a later write. The first round in which no fault fires has passed
  // the last write, so the loop covers every stopping point without knowing how many there are.
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Both files go back to the old pair. Otherwise the summary finished in the last round would
    // match the hash and this run would have nothing to write.
    AssistantProfile::write(folder / "summary.json", json_before);
    AssistantProfile::write(folder / "summary.md", markdown_before);
    bool fired = false;
    {
      // The block ends the faults before the second run, which must be able to write. Whether one
      // fired is noted inside, while the object still exists.
      syncsafe::testing::WriteFaults faults(folder, n);
      auto stopped = generate(folder);
      fired = faults.fired();
      if (!fired) {
        ASSERT_TRUE(stopped) << stopped.error().text;
      }
    }
    // Stopped after summary.md but before summary.json, the old hash is still stored, so this run
    // generates again and writes both. Stopped once summary.json was in place, the hash matches
    // and only the Markdown is compared with it.
    auto again = generate(folder);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->structured.tldr, "Something else.");
    EXPECT_EQ(AssistantProfile::read(folder / "summary.md"), again->markdown);
    if (!fired) break;
  }
  const std::size_t asked_before = asked();
  // Only the Markdown is lost, so the hash still matches. The reuse path writes the file again
  // from summary.json, and no request is made.
  fs::remove(folder / "summary.md");
  ASSERT_TRUE(generate(folder));
  EXPECT_EQ(asked(), asked_before);
  EXPECT_EQ(AssistantProfile::read(folder / "summary.md"),
            (*summary_load(sealfile::sealing_state(), folder))->markdown);
}

// The stored summary's hash is the one the engine stamps, also where the
// backend's names are not the configuration's: the gateway, and a model
// configured as empty text.
TEST(SummaryReuse, HoldsForEveryProviderTheBackendNames) {
  struct Case {
    const char* name;
    bool gateway;
    std::optional<std::string> model;
  };
  const Case cases[] = {{"named model", false, "m"},
                        {"empty model", false, std::string()},
                        {"no model", false, std::nullopt},
                        {"gateway", true, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProviderServer fake;
    AssistantProfile::answer_summaries(fake);
    AssistantProfile profile;
    if (c.gateway) {
      profile.select_gateway(fake);
    } else {
      profile.select_local_server(fake, records::ProviderKind::Ollama, c.model);
    }
    const fs::path folder = profile.session("tamsu-5");
    const auto path = c.gateway ? kGatewayPath : kChatPath;
    // The first run asks once and stores. The second must compute the same hash from the backend's
    // own provider and model names, so the count is 1 after either run; a hash built from the
    // configuration's names could differ and ask again.
    for (int run = 0; run < 2; ++run) {
      auto summary = generate_session_summary(profile.context(), folder, {.session_id = "tamsu-5"});
      ASSERT_TRUE(summary) << summary.error().text;
      EXPECT_EQ(fake.server().requests_for(path).size(), 1u) << run;
    }
  }
}

}  // namespace
}  // namespace tamsu::assistant

namespace tamsu::assistant {
namespace {

// The vault locked over a sealed session: every job that reads the session
// says the vault is locked, asks no model and writes nothing.
TEST(LockedVault, TheSessionsJobsSayItIsLocked) {
  FakeProviderServer fake;
  AssistantProfile::answer_summaries(fake);
  AssistantProfile profile;
  profile.select_local_server(fake);
  const std::string id = "tamsu-1700000000";
  const fs::path folder = profile.session(id);
  // Locked only after the session exists, as its files had to be written first.
  profile.lock_vault();
  // The process-wide sealing state can still hold keys after the lock. The content keys and this
  // folder's own key are both dropped, since either would let the key check pass.
  sealfile::sealing_state().clear_sealing_keys();
  sealfile::sealing_state().forget_session_key(folder);

  const AssistantContext ctx = profile.context();
  // Force lets a run go on past a stored summary that does not read, but the key check comes
  // before that, so both values must end in the same error.
  for (const bool force : {false, true}) {
    auto summary = generate_session_summary(ctx, folder, {id, std::nullopt, std::nullopt, force});
    ASSERT_FALSE(summary) << force;
    EXPECT_EQ(summary.error(), AssistantError::vault_locked()) << summary.error().text;
  }
  auto chapters = generate_session_chapters(ctx, folder, {id, std::nullopt, std::nullopt});
  ASSERT_FALSE(chapters);
  EXPECT_EQ(chapters.error(), AssistantError::vault_locked()) << chapters.error().text;
  records::RunAnalysisRequest analysis;
  analysis.session_id = id;
  analysis.prompt_id = "builtin:pm";
  auto analysed = analyze_session(ctx, folder, analysis);
  ASSERT_FALSE(analysed);
  EXPECT_EQ(analysed.error(), AssistantError::vault_locked()) << analysed.error().text;

  EXPECT_TRUE(fake.server().requests_for(kChatPath).empty());
  // None of the jobs may leave its output behind, not even an empty file or folder.
  EXPECT_FALSE(fs::exists(folder / "summary.json"));
  EXPECT_FALSE(fs::exists(folder / "chapters.json"));
  EXPECT_FALSE(fs::exists(folder / "analyses"));
}

}  // namespace
}  // namespace tamsu::assistant
