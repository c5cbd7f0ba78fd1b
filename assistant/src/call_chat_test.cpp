/*
 * Checks the chat file of a session through the public calls: storing, loading, appending turns
 * and deleting, each against a temporary profile with real files. The first tests cover the round
 * trip and the ids, files and folders that are refused or read as empty. The later ones cover what
 * append_chat_turn merges: turns from several threads at once, and the cursors, which only move
 * forward. Results are compared both as returned and as reloaded from disk, so a value that is
 * merged but not saved is noticed.
 */
#include "tamsu/assistant/call_chat.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tamsu/assistant/testing/assistant_profile.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;
using testing::AssistantProfile;

// One message has its last, optional value set and the other does not, so the round trip covers
// both forms.
const records::CallChat kChat{
    {{"user", "What did we decide?", 1700000000000, std::string("[Full meeting transcript]:")},
     {"assistant", "To ship on Friday.", 1700000001000, std::nullopt}},
    65000,
    true};

TEST(CallChatFile, RoundTripSealedAndPlainLayouts) {
  AssistantProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  // Never stored: empty.
  EXPECT_EQ(load_call_chat(profile.state(), "tamsu-1").value(), records::CallChat{});
  ASSERT_TRUE(save_call_chat(profile.state(), "tamsu-1", kChat));
  // On disk the file starts with the seal's mark, while the read below gives the JSON text back.
  EXPECT_EQ(AssistantProfile::head(folder / "call-chat.json").substr(0, 2), "TS");
  EXPECT_EQ(AssistantProfile::read(folder / "call-chat.json"),
            records::serialize_call_chat_pretty(kChat));
  EXPECT_EQ(load_call_chat(profile.state(), "tamsu-1").value(), kChat);

  ASSERT_TRUE(delete_call_chat(profile.state(), "tamsu-1"));
  EXPECT_FALSE(fs::exists(folder / "call-chat.json"));
  // Deleting again succeeds: a file that is not there is the state the caller asked for.
  EXPECT_TRUE(delete_call_chat(profile.state(), "tamsu-1"));
  EXPECT_EQ(load_call_chat(profile.state(), "tamsu-1").value(), records::CallChat{});

  // Saving never creates the session folder, so a late save cannot bring a removed session back.
  EXPECT_EQ(save_call_chat(profile.state(), "tamsu-none", kChat).error(),
            AssistantError::config("session does not exist"));
}

TEST(CallChatFile, RefusedIdsAndUnusableFiles) {
  AssistantProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  // Empty, the parent folder, a leading dot, both kinds of separator, and a path that climbs out
  // of the sessions folder.
  for (const char* id : {"", "..", ".hidden", "a/b", "a\\b", "../tamsu-1"}) {
    const auto refused = AssistantError::config("invalid session id");
    EXPECT_EQ(load_call_chat(profile.state(), id).error(), refused) << id;
    EXPECT_EQ(save_call_chat(profile.state(), id, kChat).error(), refused) << id;
    EXPECT_EQ(delete_call_chat(profile.state(), id).error(), refused) << id;
    // An empty turn will do, since the id is checked before the turn is looked at.
    EXPECT_EQ(append_chat_turn(profile.state(), id, {}).error(), refused) << id;
  }

  // A directory under the chat's name is not a regular file, so it reads as a chat never stored
  // and not as an error.
  fs::create_directory(folder / "call-chat.json");
  EXPECT_EQ(load_call_chat(profile.state(), "tamsu-1").value(), records::CallChat{});
  fs::remove(folder / "call-chat.json");

  // The object is complete and the text is valid UTF-8; only the stray x after it makes the parser
  // refuse. The prefix of the message tells which stage failed.
  AssistantProfile::write(folder / "call-chat.json", R"({"messages":[]} x)");
  auto trailing = load_call_chat(profile.state(), "tamsu-1");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().text.starts_with("parse call-chat: ")) << trailing.error().text;

  // The byte 0xFF occurs nowhere in UTF-8, so this fails before the parser and carries the "read"
  // prefix.
  AssistantProfile::write(folder / "call-chat.json", "\xff\xfe");
  auto garbled = load_call_chat(profile.state(), "tamsu-1");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().text.starts_with("read call-chat: ")) << garbled.error().text;
}

// A link in place of a session folder is no session (the library does not
// list it, the other session commands refuse it): the chat neither reads,
// writes nor deletes the file of the folder it points at.
TEST(CallChatFile, LinkInPlaceOfSessionFolderIsNoSession) {
  AssistantProfile profile;
  profile.session("tamsu-1");
  const fs::path elsewhere = profile.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string theirs = records::serialize_call_chat_pretty(kChat);
  AssistantProfile::write(elsewhere / "call-chat.json", theirs);
  fs::create_directory_symlink(elsewhere, profile.root() / "sessions" / "linked");

  const auto refused = AssistantError::session_not_found("linked");
  ChatTurn turn;
  turn.user = {"user", "q", 1, std::nullopt};
  turn.reply = {"assistant", "a", 2, std::nullopt};
  // Generic because the calls return different result types. The ASSERT leaves only the lambda, so
  // the remaining calls are still checked after a failure.
  auto expect_refused = [&](const auto& result, std::string_view what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error(), refused) << what << ": " << result.error().text;
  };
  // The refusal comes from the path lookup, which the four calls below go through before they
  // touch a file.
  expect_refused(call_chat_path(profile.state(), "linked"), "path");
  expect_refused(load_call_chat(profile.state(), "linked"), "load");
  expect_refused(save_call_chat(profile.state(), "linked", {}), "save");
  expect_refused(append_chat_turn(profile.state(), "linked", turn), "append");
  expect_refused(delete_call_chat(profile.state(), "linked"), "delete");
  ASSERT_TRUE(fs::exists(elsewhere / "call-chat.json"));
  // Compares the content too: a save or an append through the link would leave a file there, but a
  // different one.
  EXPECT_EQ(AssistantProfile::read(elsewhere / "call-chat.json"), theirs);
  // A real session's chat is still its own.
  EXPECT_TRUE(save_call_chat(profile.state(), "tamsu-1", kChat));
}

// Each append loads, extends and rewrites the whole file. Without the lock shared by session, two
// threads could load the same chat and the later save would drop the other's turn.
TEST(CallChatFile, ConcurrentTurnsBothStay) {
  AssistantProfile profile;
  profile.session("tamsu-1");
  constexpr int kTurns = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kTurns; ++i) {
    // The index is captured by value, as the loop changes it while the threads run. The turns hold
    // no lock from an earlier load, so the check for a deletion in between does not apply to them.
    threads.emplace_back([&, i] {
      ChatTurn turn;
      turn.user = {"user", fmt::format("q{}", i), 1, std::nullopt};
      turn.reply = {"assistant", fmt::format("a{}", i), 2, std::nullopt};
      // The ends run from 0 to 7000 and may be appended in any order; the cursor takes the
      // maximum, so it finishes at 7000 whichever turn is last.
      turn.tail_end_ms = static_cast<std::uint32_t>(i * 1000);
      // A single turn is seeded: the flag must survive the unseeded turns saved after it.
      turn.seeded = i == 3;
      EXPECT_TRUE(append_chat_turn(profile.state(), "tamsu-1", turn));
    });
  }
  for (auto& t : threads) t.join();
  const auto chat = load_call_chat(profile.state(), "tamsu-1").value();
  ASSERT_EQ(chat.messages.size(), 2u * kTurns);
  // Dropping the first letter leaves the turn's number: "q3" and "a3" both give "3". The order of
  // the turns themselves is left open.
  for (std::size_t i = 0; i < chat.messages.size(); i += 2) {
    // Each turn's two messages stay together.
    EXPECT_EQ(chat.messages[i].content.substr(1), chat.messages[i + 1].content.substr(1));
  }
  EXPECT_EQ(chat.transcript_cursor_ms, (kTurns - 1) * 1000u);
  EXPECT_TRUE(chat.transcript_seeded);
}

// The two tracks are transcribed apart, so each keeps its own cursor in the
// file: a window opened again resumes each where its lines were given.
TEST(CallChatFile, EachTrackKeepsItsCursorAcrossTurns) {
  AssistantProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  // A chat of the one cursor only.
  AssistantProfile::write(
      folder / "call-chat.json",
      R"({"messages":[],"transcript_cursor_ms":5000,"transcript_seeded":true})");
  // A file without the track cursors loads with them absent, not as zero; absent means the track
  // stands at the shared cursor.
  ASSERT_EQ(load_call_chat(profile.state(), "tamsu-1").value().mic_cursor_ms, std::nullopt);
  auto turn_to = [&](std::uint32_t end, std::optional<std::uint32_t> mic,
                     std::optional<std::uint32_t> system) {
    ChatTurn turn;
    turn.user = {"user", "q", 1, std::nullopt};
    turn.reply = {"assistant", "a", 2, std::nullopt};
    turn.tail_end_ms = end;
    turn.mic_end_ms = mic;
    turn.system_end_ms = system;
    return append_chat_turn(profile.state(), "tamsu-1", turn).value();
  };
  // The first three values go into the turn, the last three are the cursors expected after it. The
  // steps build on one another, so their order matters.
  struct Step {
    std::uint32_t end;
    std::optional<std::uint32_t> mic, system;
    std::uint32_t cursor, mic_after, system_after;
  };
  // In the first step the mic has no cursor and starts from the shared 5000: max(5000, 6000) is
  // 6000. That needs the tracks raised before the shared cursor; from the new 9000 the mic would
  // land on 9000 and skip its lines in between.
  const Step steps[] = {
      // The mic lags: its lines went up to 6000 while the others' reached 9000.
      {9000, 6000, 9000, 9000, 6000, 9000},
      // A later turn never takes a track back.
      {9000, 7000, 8000, 9000, 7000, 9000},
      // A turn of the one cursor passes both tracks to its end.
      {12000, std::nullopt, std::nullopt, 12000, 12000, 12000},
  };
  for (const Step& step : steps) {
    const auto chat = turn_to(step.end, step.mic, step.system);
    EXPECT_EQ(chat.transcript_cursor_ms, step.cursor) << step.end;
    EXPECT_EQ(chat.mic_cursor_ms, step.mic_after) << step.end;
    EXPECT_EQ(chat.system_cursor_ms, step.system_after) << step.end;
    // What the append returned must equal what it wrote.
    EXPECT_EQ(load_call_chat(profile.state(), "tamsu-1").value(), chat);
  }
  // Looks at the text itself, since the reload above would also pass if both directions used the
  // same wrong key.
  const std::string text = AssistantProfile::read(folder / "call-chat.json");
  EXPECT_NE(text.find("\"mic_cursor_ms\": 12000"), std::string::npos) << text;
  EXPECT_NE(text.find("\"system_cursor_ms\": 12000"), std::string::npos) << text;
}

}  // namespace
}  // namespace tamsu::assistant
