/*
 * Runs the library commands through a real Dispatcher over an in-memory shell and a sealed
 * temporary profile, and checks replies, events and the files left behind. The fixture registers
 * an AppState on that profile and drops the library index before each test. Tests write session
 * manifests straight to disk, call commands by name with JSON arguments, then compare the answer
 * with the recorded library:changed events. Two of them follow refused edits, one that must leave
 * nothing behind and one that stops half way.
 */
#include "tamsu/app/library/library_commands.hpp"

#include <gtest/gtest.h>

#include "tamsu/app/events.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/mtime.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

class LibraryCommands : public ::testing::Test {
 protected:
  // The index is reached through a free function and so outlives a fixture. Dropping it here keeps
  // the sessions of one test out of the listings of the next.
  void SetUp() override {
    profile::AppState::Options options;
    options.profile_dir = profile_.root();
    shell_.states().manage(std::make_shared<profile::AppState>(std::move(options)));
    library::invalidate_library_index();
  }

  // Writes the manifest directly and not through a command, so setting up a session adds no event
  // for a test to count. The ASSERT macros return from this function only; the calling test goes
  // on.
  void session(const std::string& id, std::vector<std::string> tags) {
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = 1700000000;
    manifest.tag_ids = std::move(tags);
    auto bytes = records::encode_session_manifest_pretty(manifest);
    ASSERT_TRUE(bytes);
    const fs::path path = profile_.session(id) / "manifest.json";
    ASSERT_TRUE(sealfile::write_session_bytes(
        path, std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
  }

  // Payloads in the order they were emitted, with other event names left out, so a test can
  // compare both content and count.
  std::vector<std::string> library_events() const {
    std::vector<std::string> out;
    for (const auto& event : shell_.events()) {
      if (event.name == "library:changed") out.push_back(event.payload);
    }
    return out;
  }

  // Gives an empty string when the answer does not parse or has no text id, so a bad answer shows
  // up as a failed comparison and not as a null dereference.
  std::string tag_id(const CommandAnswer& answer) {
    auto value = json::parse_json(answer.text);
    const json::JsonValue* id = value ? value->find("id") : nullptr;
    return id && id->as_string() ? *id->as_string() : std::string();
  }

  sealfile::testing::SealedProfile profile_;
  InMemoryShell shell_;
  // Holds the address of shell_, which is why shell_ is declared before it. The AppState is
  // registered later, in SetUp, and that is early enough because handlers look it up when called.
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, library_command_rows()}};
};

TEST_F(LibraryCommands, DeletingATagInUseNeedsForceAndAnnouncesOnce) {
  const CommandAnswer created =
      call_command(dispatcher_, "create_tag", R"({"req":{"name":"Budget","color_hex":"#0f0"}})");
  ASSERT_TRUE(created.resolved) << created.text;
  const std::string id = tag_id(created);
  // Both sessions name the new tag; they are the reason for the refusal and for the count of 2
  // further down.
  session("tamsu-1", {id});
  session("tamsu-2", {id});

  const CommandAnswer refused =
      call_command(dispatcher_, "delete_tag", R"({"id":")" + id + R"(","force":false})");
  ASSERT_FALSE(refused.resolved);
  auto record = json::parse_json(refused.text);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->find("kind")->as_string(), "TagInUse");
  EXPECT_EQ(*record->find("code")->as_string(), "TAMSU-E022");
  // Covers the creation as well as the refused deletion: neither may have announced anything.
  EXPECT_TRUE(library_events().empty());

  const CommandAnswer forced =
      call_command(dispatcher_, "delete_tag", R"({"id":")" + id + R"(","force":true})");
  ASSERT_TRUE(forced.resolved) << forced.text;
  // Both manifests were readable, so unread_session_count has to be absent, not 0.
  EXPECT_EQ(forced.text, R"({"dangling_session_count":2})");
  // The session id is empty because the change concerns several sessions; two sessions lost the
  // tag, yet there is one event.
  EXPECT_EQ(library_events(), std::vector<std::string>{R"({"kind":"updated","session_id":""})"});

  const CommandAnswer unknown =
      call_command(dispatcher_, "delete_tag", R"({"id":"never","force":false})");
  EXPECT_EQ(unknown.text, R"({"dangling_session_count":0})");
  EXPECT_EQ(library_events().size(), 1u) << "no event when no session lost a tag";
  // Leaving force out is refused, not read as false, although the same id with force given has
  // just been answered.
  EXPECT_FALSE(call_command(dispatcher_, "delete_tag", R"({"id":"never"})").resolved);
}

TEST_F(LibraryCommands, EditsAnnounceEvenWhenNothingChanged) {
  session("tamsu-1", {});
  const fs::path manifest = profile_.root() / "sessions" / "tamsu-1" / "manifest.json";
  const std::int64_t before = tamsu::testing::mtime_ns(manifest);
  // The request names a session and no field to change. The manifest must keep its modification
  // time, to the nanosecond, while the event still goes out.
  ASSERT_TRUE(
      call_command(dispatcher_, "session_meta_update", R"({"req":{"session_id":"tamsu-1"}})")
          .resolved);
  EXPECT_EQ(tamsu::testing::mtime_ns(manifest), before);
  const std::string assign = R"({"sessionId":"tamsu-1","tagIds":["a"]})";
  ASSERT_TRUE(call_command(dispatcher_, "session_assign_tags", assign).resolved);
  // The second call assigns what is already there. With the empty update before it, that makes the
  // three identical events expected below.
  ASSERT_TRUE(call_command(dispatcher_, "session_assign_tags", assign).resolved);
  EXPECT_EQ(library_events(),
            std::vector<std::string>(3, R"({"kind":"updated","session_id":"tamsu-1"})"));

  const CommandAnswer missing =
      call_command(dispatcher_, "session_assign_tags", R"({"sessionId":"tamsu-9","tagIds":[]})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.text.find("SessionNotFound"), std::string::npos) << missing.text;
  // An id that would climb out of the sessions folder must fail before it is used as a path.
  EXPECT_FALSE(call_command(dispatcher_, "session_meta_get", R"({"sessionId":"../x"})").resolved);
}

// A rename keeps to the one title rule, and a refused one changes nothing
// else the same request carries.
TEST_F(LibraryCommands, ARenameKeepsToTheTitleLimit) {
  session("tamsu-1", {});
  // Sends attendees along with the title, so a refused title can be shown to take the rest of the
  // request down with it.
  auto rename = [&](std::size_t chars) {
    return call_command(dispatcher_, "session_meta_update",
                        R"({"req":{"session_id":"tamsu-1","title":")" + std::string(chars, 'x') +
                            R"(","attendees":[{"display_name":"Ada","role":"other"}]}})");
  };
  // One over the limit; the 200 further down is the longest title still accepted.
  const CommandAnswer refused = rename(201);
  ASSERT_FALSE(refused.resolved);
  EXPECT_NE(refused.text.find("a title holds at most 200 characters; this one has 201"),
            std::string::npos)
      << refused.text;
  auto manifest = sessions::read_manifest_in_dir(profile_.session("tamsu-1"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->title, std::nullopt);
  EXPECT_TRUE(manifest->attendees.empty());
  // The attendee "Ada" must not have reached the contacts by way of the refused request either.
  EXPECT_EQ(call_command(dispatcher_, "list_contacts").text, "[]");

  ASSERT_TRUE(rename(200).resolved);
  EXPECT_EQ(sessions::read_manifest_in_dir(profile_.session("tamsu-1"))->title,
            std::string(200, 'x'));
}

// An edit refused part way, its date and attendees in the manifest before
// its title met a meta.json that does not read, leaves no listing or
// search answering from the index as it was before.
TEST_F(LibraryCommands, AnEditRefusedPartWayLeavesNoStaleIndex) {
  // As the program registers it.
  set_library_index_invalidator(library::invalidate_library_index);
  // Takes the hook away again when the test ends, also when an ASSERT returns early, so later
  // tests do not inherit it.
  struct Unregister {
    ~Unregister() { set_library_index_invalidator(nullptr); }
  } unregister;
  session("tamsu-1", {});
  const fs::path folder = profile_.session("tamsu-1");
  const std::string_view broken = "{broken";
  ASSERT_TRUE(sealfile::write_session_bytes(
      folder / "meta.json", std::vector<std::uint8_t>(broken.begin(), broken.end())));
  // Fills the index with the old date first. Without this call there would be nothing stale for
  // the later listing to answer from.
  ASSERT_TRUE(call_command(dispatcher_, "list_sessions").resolved);
  const CommandAnswer refused = call_command(
      dispatcher_, "session_meta_update",
      R"({"req":{"session_id":"tamsu-1","title":"Renamed","created_at_unix_seconds":1700000500,)"
      R"("attendees":[{"display_name":"Ada Quill","role":"other"}]}})");
  ASSERT_FALSE(refused.resolved) << refused.text;
  auto manifest = sessions::read_manifest_in_dir(folder);
  ASSERT_TRUE(manifest);
  // The date moved from 1700000000 to 1700000500 although the command failed, which proves that
  // the edit stopped half way and not at the start.
  ASSERT_EQ(manifest->created_at_unix_seconds, 1700000500);

  EXPECT_NE(call_command(dispatcher_, "list_sessions").text.find("1700000500"), std::string::npos);
  // "quill" matches the attendee Ada Quill, whom the same half-done edit added, so search too must
  // have read the manifest again.
  EXPECT_NE(call_command(dispatcher_, "search_sessions", R"({"req":{"query":"quill"}})")
                .text.find("tamsu-1"),
            std::string::npos);
}

TEST_F(LibraryCommands, RepliesFollowTheContract) {
  session("tamsu-1", {});
  const CommandAnswer listed = call_command(dispatcher_, "list_sessions");
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_TRUE(listed.text.starts_with(R"([{"session_id":"tamsu-1","created_at_unix_seconds":)"));
  // A null title and a calendar that is left out both count as not given, and the answer is null,
  // not an error.
  EXPECT_EQ(call_command(dispatcher_, "tag_suggest_prerecord", R"({"title":null})").text, "null");
  EXPECT_EQ(call_command(dispatcher_, "list_contacts").text, "[]");
  EXPECT_TRUE(call_command(dispatcher_, "search_sessions", R"({"req":{"query":"x"}})").resolved);
  EXPECT_TRUE(call_command(dispatcher_, "recordings_stats").resolved);
  EXPECT_EQ(events_off_contract(shell_), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamsu::app
