/*
 * Runs chapter generation against a fake provider server and checks the returned outcome, the
 * files in the session folder and the requests made. The parameterized tests run twice, once with
 * sealed session files and once with plain ones, and read the results back through
 * load_session_chapters and summary_load. They cover storing and copying into the summary, a
 * deletion during the model call, a reply with no usable chapter, skips and unreadable files. A
 * separate test covers the gateway.
 */
#include "tamsu/assistant/chapters.hpp"

#include <gtest/gtest.h>

#include "tamsu/assistant/summaries.hpp"
#include "tamsu/assistant/testing/assistant_profile.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;
using providers_http::testing::FakeProviderServer;
using providers_http::testing::kChatPath;
using providers_http::testing::kGatewayPath;
using testing::AssistantProfile;

class SessionChapters : public testing::SealedOrPlainSession {
 protected:
  Result<records::ChaptersOutcome> extract(const fs::path& folder,
                                           std::optional<std::string> model = std::nullopt) {
    return generate_session_chapters(profile_.context(), folder, {id_, std::nullopt, model});
  }
};

INSTANTIATE_TEST_SUITE_P(SealedOrPlain, SessionChapters, ::testing::Bool());

// One chapter with the optional text and one without, so both forms pass through storage and the
// summary.
const std::vector<records::Chapter> kFound = {{"Kickoff", "00:00:05", std::nullopt},
                                              {"Release", "00:01:00", "When to ship."}};

TEST_P(SessionChapters, AreStoredAndCopiedIntoTheSummary) {
  const fs::path folder = session();
  // No summary yet: the chapters are stored all the same.
  auto outcome = extract(folder);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(*outcome, (records::ChaptersOutcome{kFound, false, std::nullopt}));
  EXPECT_FALSE(fs::exists(folder / "summary.json"));
  auto stored = load_session_chapters(sealfile::sealing_state(), folder);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->session_id, id_);
  // extract named no model, so this is the configured one; the run further down names its own, and
  // that is stored instead.
  EXPECT_EQ((*stored)->model, "m");
  EXPECT_EQ((*stored)->chapters, kFound);
  // The first four bytes tell the forms apart: a sealed file's marker, or the opening of indented
  // JSON.
  EXPECT_EQ(AssistantProfile::head(folder / "chapters.json"), GetParam() ? "TSS1" : "{\n  ");

  // With a summary: its chapters follow, its Markdown stays.
  ASSERT_TRUE(generate_session_summary(profile_.context(), folder, {.session_id = id_}));
  const std::string markdown = AssistantProfile::read(folder / "summary.md");
  ASSERT_TRUE(extract(folder, "other-model"));
  EXPECT_EQ((*load_session_chapters(sealfile::sealing_state(), folder))->model, "other-model");
  auto summary = summary_load(sealfile::sealing_state(), folder);
  ASSERT_TRUE(summary && *summary);
  // The summary holds start times in milliseconds: 00:00:05 becomes 5 * 1000 = 5000 and 00:01:00
  // becomes 60 * 1000 = 60000.
  EXPECT_EQ((*summary)->chapters,
            (std::vector<records::SummaryChapter>{{"Kickoff", 5000, std::nullopt},
                                                  {"Release", 60000, "When to ship."}}));
  EXPECT_EQ(AssistantProfile::read(folder / "summary.md"), markdown);
}

TEST_P(SessionChapters, ASessionDeletedWhileTheModelIsAskedStaysGone) {
  const fs::path folder = session();
  // The user deletes the meeting while its chapters wait for the model.
  AssistantProfile::answer_after_deleting(fake_, folder, testing::kChaptersReply);
  // The folder is there for the first checks and goes during the model call, so the refusal comes
  // from taking the live-session lock before the writes.
  auto outcome = extract(folder);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, AssistantError::Kind::SessionNotFound) << outcome.error().text;
  // symlink_status does not follow links, so even a dangling link left under this name would fail
  // the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

// A model that chapters a two-minute meeting at twenty and thirty hours
// found no chapter: what was stored before stays, in both files.
TEST_P(SessionChapters, AReplyAtNoTimeOfTheMeetingKeepsTheStoredChapters) {
  const fs::path folder = session();
  ASSERT_TRUE(extract(folder));
  ASSERT_TRUE(generate_session_summary(profile_.context(), folder, {.session_id = id_}));
  const std::string chapters_before = AssistantProfile::read(folder / "chapters.json");
  const std::string summary_before = AssistantProfile::read(folder / "summary.json");
  // The content field of a chat reply is a string that itself holds JSON. Writing the payload as a
  // JSON string value adds the quotes and escapes it needs to be joined into the body.
  const std::string content = json::write_json_compact(json::JsonValue(
      R"({"chapters":[{"title":"Budget","start_hms":"20:00:00"},{"title":"Move","start_hms":"30:00:00"}]})"));
  fake_.server().enqueue(std::string(kChatPath),
                         {.headers = {{"content-type", "application/json"}},
                          .body = R"({"choices":[{"message":{"content":)" + content + "}}]}"});
  auto missed = extract(folder, "other-model");
  ASSERT_FALSE(missed);
  // The first part of the text is what generate_session_chapters puts before an extraction error;
  // it returns there, ahead of both writes.
  EXPECT_EQ(missed.error(),
            AssistantError::config("chapter extraction: could not parse provider response: "
                                   "chapters payload: none of the 2 chapters starts at a time "
                                   "the transcript holds"));
  EXPECT_EQ(AssistantProfile::read(folder / "chapters.json"), chapters_before);
  EXPECT_EQ(AssistantProfile::read(folder / "summary.json"), summary_before);
  EXPECT_EQ((*load_session_chapters(sealfile::sealing_state(), folder))->chapters, kFound);
}

TEST_P(SessionChapters, NothingToAskIsSkippedAndWritesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> transcript;
    bool provider;
    const char* reason;
  };
  // The no-break space in the blank case shows that trimming covers Unicode white space and not
  // just ASCII.
  const Case cases[] = {
      {"blank", std::string(" \n\t\u00a0\n"), true, "transcript is empty"},
      {"missing", std::nullopt, true, "transcript is empty"},
      {"no provider", std::string(testing::kTranscript), false, "no AI provider configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.provider) {
      profile_.select_local_server(fake_);
    } else {
      profile_.select_none();
    }
    const fs::path folder = session({.transcript = c.transcript});
    // fs::remove returns false for an absent file and does not throw, so this works whether or not
    // session() wrote one.
    if (!c.transcript) fs::remove(folder / "transcript.md");
    auto outcome = extract(folder);
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(*outcome, (records::ChaptersOutcome{{}, true, std::string(c.reason)}));
    EXPECT_FALSE(fs::exists(folder / "chapters.json"));
  }
  // Checked once after the loop: no case may have sent a chat request.
  EXPECT_TRUE(fake_.server().requests_for(kChatPath).empty());
}

TEST_P(SessionChapters, FailuresAndUnreadableFiles) {
  auto missing =
      generate_session_chapters(profile_.context(), profile_.root() / "sessions" / "none",
                                {"none", std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AssistantError::session_not_found("none"));

  // The byte 0xff occurs in no valid UTF-8 text.
  const fs::path folder = session({.transcript = std::string("\xff\xfe bytes")});
  auto unreadable = extract(folder);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            AssistantError::config("read transcript.md: stream did not contain valid UTF-8"));

  // Missing or unreadable: none; there but not chapters: an error.
  auto none = load_session_chapters(sealfile::sealing_state(), folder);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A directory under the file's name exists but cannot be read as a file, which gives the
  // unreadable case.
  fs::create_directories(folder / "chapters.json");
  none = load_session_chapters(sealfile::sealing_state(), folder);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::remove(folder / "chapters.json");
  // Valid JSON, but an array and not a chapters object, so reading works and parsing fails.
  AssistantProfile::write(folder / "chapters.json", "[1]");
  auto broken = load_session_chapters(sealfile::sealing_state(), folder);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("parse chapters.json: ")) << broken.error().text;
}

TEST(GatewayChapters, StoreTheGatewaysName) {
  FakeProviderServer fake;
  fake.set_chat_content(std::string(testing::kChaptersReply));
  AssistantProfile profile;
  profile.select_gateway(fake);
  const fs::path folder = profile.session("tamsu-7");
  auto outcome = generate_session_chapters(profile.context(), folder, {"tamsu-7", {}, {}});
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(fake.server().requests_for(kGatewayPath).size(), 1u);
  // The request names no model, and the fixed gateway name is stored in its place.
  EXPECT_EQ((*load_session_chapters(sealfile::sealing_state(), folder))->model, "tamsu_gateway");
}

}  // namespace
}  // namespace tamsu::assistant
