/*
 * Drives analyze_session and load_analysis against a real session folder and a fake provider
 * server, then checks the stored files, the requests the server recorded and the errors. The
 * parameterized tests run once for a sealed and once for a plain session. Two of them act on the
 * session from inside the fake's answer, which is how a deletion or a cut is made to fall while
 * the model is being asked. The last test checks the file stems alone and needs no session.
 */
#include "tamsu/assistant/analyses.hpp"

#include <gtest/gtest.h>

#include "tamsu/assistant/testing/assistant_profile.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/summarize/summary_run.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;
using providers_http::testing::FakeProviderServer;
using providers_http::testing::kChatPath;
using testing::AssistantProfile;

class SessionAnalyses : public testing::SealedOrPlainSession {
 protected:
  // The braces fill the request by position: session id, prompt id, directive.
  Result<records::AnalysisResult> run(const fs::path& folder, std::optional<std::string> prompt,
                                      std::optional<std::string> directive = std::nullopt) {
    return analyze_session(profile_.context(), folder,
                           {id_, std::move(prompt), std::move(directive)});
  }
  // The chat requests recorded so far in the test, oldest first; a refusal that never reached the
  // model adds none.
  std::vector<http::testing::RecordedRequest> asked() {
    return fake_.server().requests_for(kChatPath);
  }
};

// Bool() yields false and true; true is the sealed layout, as the check of the stored file's first
// bytes shows.
INSTANTIATE_TEST_SUITE_P(SealedOrPlain, SessionAnalyses, ::testing::Bool());

TEST_P(SessionAnalyses, ALibraryPromptIsStoredUnderItsStemAndLoadsBack) {
  const fs::path folder = session();
  // The directive of a request that names a prompt is not looked at.
  auto result = run(folder, "builtin:pm", "Ignore me.");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->prompt_id, "builtin:pm");
  EXPECT_EQ(result->prompt_name, "Project Manager coaching");
  EXPECT_EQ(result->markdown, "# Weekly sync\n\n**Summary.** All good.\n\n## Plan\n\n- a\n\n");
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_NE(asked()[0].body.find("Coach for Project Manager voice."), std::string::npos);
  EXPECT_EQ(asked()[0].body.find("Ignore me."), std::string::npos);

  const fs::path stored = folder / "analyses";
  EXPECT_EQ(AssistantProfile::read(stored / "builtin-pm.md"), result->markdown);
  EXPECT_EQ(AssistantProfile::read(stored / "builtin-pm.json"),
            records::serialize_analysis_file_entry(*result));
  // The first bytes as they lie on disk: the seal's mark, or the opening of indented JSON. The
  // reads above compare the text itself, which is the same in both layouts.
  EXPECT_EQ(AssistantProfile::head(stored / "builtin-pm.json"), GetParam() ? "TSS1" : "{\n  ");
  auto loaded = load_analysis(sealfile::sealing_state(), folder, "builtin:pm");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *result);

  // Never run, or a file that does not read: none.
  auto never = load_analysis(sealfile::sealing_state(), folder, "builtin:zoom");
  // Two layers: the call succeeded, and what it returned is empty.
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  // Well-formed JSON that lacks the other fields, so it is the entry that fails to deserialize,
  // not the syntax.
  AssistantProfile::write(stored / "builtin-pm.json", R"({"prompt_id":"builtin:pm"})");
  auto corrupt = load_analysis(sealfile::sealing_state(), folder, "builtin:pm");
  ASSERT_TRUE(corrupt);
  EXPECT_FALSE(*corrupt);
}

TEST_P(SessionAnalyses, AnAdHocDirectiveRunsAsItWasTyped) {
  const fs::path folder = session();
  auto result = run(folder, std::nullopt, std::string("\n  Focus on risks.  \n"));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->prompt_id, "adhoc");
  EXPECT_EQ(result->prompt_name, "Ad Hoc");
  EXPECT_TRUE(fs::exists(folder / "analyses" / "adhoc.md"));
  EXPECT_TRUE(fs::exists(folder / "analyses" / "adhoc.json"));
  // In the raw string each \n is a backslash and an n, as a newline appears inside the JSON body.
  // The directive brings one at each end and the tags add another, hence two on each side; a
  // trimmed directive would not match.
  EXPECT_NE(
      asked().back().body.find(R"(<style_directive>\n\n  Focus on risks.  \n\n</style_directive>)"),
      std::string::npos)
      << asked().back().body;
}

TEST_P(SessionAnalyses, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> prompt;
    std::optional<std::string> directive;
    std::string error;
  };
  // The blank case ends in a no-break space, so trimming must know Unicode white space and not
  // just ASCII.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, "provide a prompt_id or a non-empty directive"},
      {"blank", std::nullopt, std::string(" \n \u00a0"),
       "provide a prompt_id or a non-empty directive"},
      {"unknown", std::string("x"), std::nullopt, "unknown prompt: x (was it deleted?)"},
  };
  const fs::path folder = session();
  for (const Case& c : cases) {
    auto refused = run(folder, c.prompt, c.directive);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), AssistantError::config(c.error)) << c.name;
  }
  // The folder stays and only the transcript goes, so the answer is the hint to transcribe and not
  // "session not found".
  fs::remove(folder / "transcript.md");
  auto missing = run(folder, "builtin:pm");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            AssistantError::config("session " + id_ + ": no transcript.md (run transcribe first)"));
  // Comes last: with the vault locked every run is refused before its prompt or transcript is
  // looked at.
  profile_.lock_vault();
  EXPECT_EQ(run(session(), "builtin:pm").error(), AssistantError::vault_locked());
  EXPECT_FALSE(fs::exists(folder / "analyses"));
  // Holds for all the refusals above together: none of them got as far as the model.
  EXPECT_TRUE(asked().empty());
}

TEST_P(SessionAnalyses, AlwaysAsksTheSectionedShapeWithItsInstruction) {
  const fs::path folder = session();
  // A first reply that does not fit makes the engine quote the instruction.
  fake_.server().enqueue(
      std::string(kChatPath),
      {.headers = {{"content-type", "application/json"}},
       .body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"5"}}]})"});
  auto result = run(folder, "builtin:tamsu");
  ASSERT_TRUE(result) << result.error().text;
  // Pins the length in bytes, so an edit that makes the instruction longer or shorter fails even
  // past the opening words checked below.
  EXPECT_EQ(summarize::kJsonOnlyReplyHint.size(), 122u);
  // The reply "5" parses as JSON but is no object, so the engine asks once more and the second
  // reply is taken.
  ASSERT_EQ(asked().size(), 2u);
  for (const auto& request : asked())
    EXPECT_NE(request.body.find("exec_summary"), std::string::npos);
  EXPECT_NE(asked()[1].body.find("Respond with a single JSON object only \u2014 every list field"),
            std::string::npos);
}

TEST_P(SessionAnalyses, ASessionDeletedWhileTheModelIsAskedStaysGone) {
  const fs::path folder = session();
  // The user deletes the meeting while its analysis waits for the model.
  AssistantProfile::answer_after_deleting(fake_, folder, testing::kSectionedReply);
  auto result = run(folder, "builtin:pm");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AssistantError::Kind::SessionNotFound) << result.error().text;
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

// A trim or split asked for while the model is asked would leave the
// analysis, written once it answers, describing what the cut removed: it is
// refused as busy until the analysis is stored.
TEST_P(SessionAnalyses, ACutAskedForWhileTheModelIsAskedIsRefused) {
  const fs::path folder = session();
  const sessions::SessionEdit cut{folder, id_, {}};
  // Stays empty if the cut went through or the callback never ran; the assertion below fails in
  // both cases.
  std::optional<sessions::SessionError> meanwhile;
  AssistantProfile::answer_after(
      fake_,
      [&] {
        if (auto refused = sessions::truncate_session(cut, 1000); !refused)
          meanwhile = refused.error();
      },
      testing::kSectionedReply);
  auto result = run(folder, "builtin:pm");
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(meanwhile->kind, sessions::SessionError::Kind::Busy) << meanwhile->text;
  // Stored: the session is free to cut again.
  auto after = sessions::truncate_session(cut, 1000);
  // This cut is still refused, but for a reason other than Busy, which shows that the work mark
  // ended with analyze_session.
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().kind, sessions::SessionError::Kind::Busy) << after.error().text;
}

TEST(AnalysisStems, KeepOnlyPlainCharacters) {
  // In "../x/y z" the dots stay while both slashes and the space turn into dashes, giving
  // "..-x-y-z". The accented word is five bytes but three characters, so its stem has three.
  const std::pair<const char*, const char*> cases[] = {
      {"builtin:pm", "builtin-pm"},
      {"adhoc", "adhoc"},
      {"3f2c1a9e-0b1d-4e5f-8a7b-9c0d1e2f3a4b", "3f2c1a9e-0b1d-4e5f-8a7b-9c0d1e2f3a4b"},
      {"../x/y z", "..-x-y-z"},
      {"\u00e9t\u00e9", "-t-"},
      {"A.b_C", "A.b_C"},
  };
  for (const auto& [id, stem] : cases) EXPECT_EQ(analysis_file_stem(id), stem) << id;
}

}  // namespace
}  // namespace tamsu::assistant
