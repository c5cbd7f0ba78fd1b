// The speaker commands as the speakers panel calls them: what a save keeps
// of a linked speaker, and edits of one cluster from several windows at
// once.
#include <barrier>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_fixtures.hpp"
#include "tamsu/app/sessions/session_commands.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using sessions::testing::write_recorded_session;

class SpeakerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_.install(shell_);
    write_recorded_session(folder_, "tamsu-1", {.chunks = 1, .seconds = 1});
    auto run = recording::ensure_session_speakers(folder_);
    ASSERT_TRUE(run && *run);
    run_id_ = **run;
  }

  CommandAnswer call(std::string_view name, std::string_view args) {
    return call_command(dispatcher_, name, args);
  }
  void name_cluster(std::string_view name, std::string_view email) {
    const CommandAnswer answer =
        call("set_session_speaker_label",
             fmt::format(R"({{"sessionId":"tamsu-1","clusterId":1,"displayName":"{}","email":{}}})",
                         name, email));
    ASSERT_TRUE(answer.resolved) << answer.text;
  }
  // The cluster's manifest entry (the last one, as the listing reads it).
  std::optional<records::SpeakerLabel> label() const {
    std::optional<records::SpeakerLabel> found;
    auto handle = recording::load_session_manifest(folder_);
    EXPECT_TRUE(handle);
    if (!handle) return found;
    for (const records::SpeakerLabel& entry : handle->manifest.speaker_map)
      if (entry.cluster_id == 1) found = entry;
    return found;
  }
  std::optional<records::SpeakerEdit> cell() const {
    const records::SessionMeta meta = recording::read_session_meta(folder_);
    const auto run = meta.speaker_maps.find(run_id_);
    if (run == meta.speaker_maps.end()) return std::nullopt;
    const auto edit = run->second.find("1");
    if (edit == run->second.end()) return std::nullopt;
    return edit->second;
  }

  testing::FakeRecording recording_;
  InMemoryShell shell_;
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, session_speaker_command_rows()}};
  const fs::path folder_ = recording_.profile.session("tamsu-1");
  std::string run_id_;
};

// A speaker linked to a contact and a voiceprint, as a voiceprint's
// enrolment leaves it: the dialog saved again with the name it shows
// keeps both links (with the address it gives), another name is another
// person and starts unlinked, and clearing the label takes all of it.
TEST_F(SpeakerCommands, ASaveOfTheSameNameKeepsTheSpeakersLinks) {
  struct Case {
    const char* name;
    const char* email;
    std::optional<std::string> kept_name;
    std::optional<std::string> kept_email;
    bool linked;
  };
  const Case cases[] = {
      {"Ada", R"("ada@example.org")", "Ada", "ada@example.org", true},
      {"  Ada ", "null", "Ada", std::nullopt, true},
      {"Ada", R"("lovelace@example.org")", "Ada", "lovelace@example.org", true},
      {"Ada L.", R"("ada@example.org")", "Ada L.", "ada@example.org", false},
      {"", "null", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, c.email));
    auto handle = recording::load_session_manifest(folder_);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(recording::update_session_manifest(*handle, [](records::SessionManifest& m) {
      m.speaker_map.clear();
      records::SpeakerLabel linked;
      linked.cluster_id = 1;
      linked.display_name = "Ada";
      linked.email = "ada@example.org";
      linked.voiceprint_id = "vp-ada";
      linked.match_confidence = 0.9f;
      linked.contact_id = "contact-ada";
      m.speaker_map.push_back(linked);
    }));
    ASSERT_TRUE(recording::set_speaker_map_entry(folder_, 1, "Ada", "contact-ada", 100));

    name_cluster(c.name, c.email);
    const std::optional<records::SpeakerLabel> saved = label();
    ASSERT_EQ(saved.has_value(), c.kept_name.has_value());
    const std::optional<records::SpeakerEdit> edit = cell();
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->display_name, c.kept_name.value_or(""));
    const std::optional<std::string> contact =
        c.linked ? std::optional<std::string>("contact-ada") : std::nullopt;
    EXPECT_EQ(edit->contact_id, contact);
    if (!saved) continue;
    EXPECT_EQ(saved->display_name, *c.kept_name);
    EXPECT_EQ(saved->email, c.kept_email);
    EXPECT_EQ(saved->contact_id, contact);
    EXPECT_EQ(saved->voiceprint_id, c.linked ? std::optional<std::string>("vp-ada") : std::nullopt);
    EXPECT_EQ(saved->match_confidence.has_value(), c.linked);
  }
}

// Two windows name one speaker while a third removes it: whatever the
// order, the session tells of one whole edit, the same in meta.json and
// the manifest: the removal (no name anywhere), or one naming with its own
// address.
TEST_F(SpeakerCommands, EditsOfOneSpeakerAtOnceLeaveOneWholeEdit) {
  const std::map<std::string, std::optional<std::string>> address{{"Ann", "ann@example.org"},
                                                                  {"Bob", "bob@example.org"}};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::barrier start(3);
    std::vector<std::thread> windows;
    for (const auto& [name, email] : address) {
      windows.emplace_back([&, name = name, email = *email] {
        start.arrive_and_wait();
        name_cluster(name, fmt::format(R"("{}")", email));
      });
    }
    windows.emplace_back([&] {
      start.arrive_and_wait();
      const CommandAnswer removed =
          call("remove_speaker_cluster", R"({"sessionId":"tamsu-1","clusterId":1})");
      EXPECT_TRUE(removed.resolved) << removed.text;
    });
    for (std::thread& window : windows) window.join();

    const std::optional<records::SpeakerEdit> edit = cell();
    ASSERT_TRUE(edit);
    const std::optional<records::SpeakerLabel> saved = label();
    if (edit->display_name.empty()) {
      ASSERT_FALSE(saved) << saved->display_name << " came back after its removal";
      continue;
    }
    ASSERT_TRUE(saved) << edit->display_name << " is named in meta.json only";
    EXPECT_EQ(saved->display_name, edit->display_name);
    ASSERT_TRUE(address.contains(saved->display_name));
    EXPECT_EQ(saved->email, address.at(saved->display_name))
        << saved->display_name << " has another edit's address";
  }
}

// The listing reads the names from the session's manifest as the commands
// left it, in the fixture's sealed profile: a named speaker is listed by
// its name and address.
TEST_F(SpeakerCommands, TheListingShowsTheNameTheCommandsSaved) {
  name_cluster("Ann", R"("ann@example.org")");
  ASSERT_TRUE(sessions::read_manifest_in_dir(folder_)) << "the listing's manifest read";
  const CommandAnswer listed = call("list_session_speakers", R"({"sessionId":"tamsu-1"})");
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_NE(listed.text.find(R"("display_name":"Ann","email":"ann@example.org")"),
            std::string::npos)
      << listed.text;
}

}  // namespace
}  // namespace tamsu::app
