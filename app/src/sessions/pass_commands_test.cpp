/*
 * Checks how pass requests are read from JSON, and how the dedup and transcribe commands answer
 * through a dispatcher. The request tests call the readers directly, while the command tests write
 * a session into a sealed test profile, send a command through an in-memory shell, then look at
 * the answer, the files and the events. A failed command must leave no event and no new transcript
 * behind.
 */
#include "tamsu/app/sessions/pass_commands.hpp"

#include <gtest/gtest.h>

#include "tamsu/app/session_ids.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

TEST(PassRequests, ObjectAndArrayForms) {
  struct Case {
    const char* command;
    const char* req;
    const char* refusal;  // nullptr: accepted
  };
  // An array gives its fields by position, so ["x"] is refused for transcribe although the object
  // form may leave model out; ["x", null] is enough because resume, the last field, has a default.
  // A default does not admit null: "resume":null is refused, while "model":null is accepted.
  // Unknown keys in an object are ignored, but extra array elements are an error.
  const Case cases[] = {
      {"transcribe", R"({"session_id":"x"})", nullptr},
      {"transcribe", R"(["x", null])", nullptr},
      {"transcribe", R"(["x", "ggml-base.bin", true])", nullptr},
      {"transcribe", R"({"session_id":"x","model":null})", nullptr},
      {"transcribe", R"(["x"])",
       "invalid length 1, expected struct TranscribeRequest with 3 elements"},
      {"transcribe", R"(["x", null, false, 1])", "expected fewer elements"},
      {"transcribe", R"({"session_id":"x","resume":null})", "expected a boolean"},
      {"transcribe", R"({"model":"m"})", "missing field `session_id`"},
      {"dedup", R"(["x"])", nullptr},
      {"dedup", R"({"session_id":"x","other":1})", nullptr},
      {"dedup", R"(["x", "y"])", "expected fewer elements"},
      {"polish", R"(["x", null, null])", nullptr},
      {"polish", R"({"session_id":"x","provider":"local"})", nullptr},
      {"polish", R"(["x", null])",
       "invalid length 2, expected struct PolishRequest with 3 elements"},
      {"polish", R"({"session_id":"x","provider":"bogus"})", "unknown variant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.req);
    auto value = json::parse_json(c.req);
    ASSERT_TRUE(value);
    std::optional<std::string> error;
    // As a string_view the name is compared by its text; comparing the const char* with a literal
    // would compare addresses.
    const std::string_view command = c.command;
    if (command == "transcribe") {
      auto read = transcribe_request_from_value(*value);
      if (!read) error = read.error().to_string();
    } else if (command == "dedup") {
      auto read = dedup_request_from_value(*value);
      if (!read) error = read.error().to_string();
    } else {
      auto read = polish_request_from_value(*value);
      if (!read) error = read.error().to_string();
    }
    // Checks both directions, an accepted request that fails and a refused one that passes; the
    // wording is then looked for only as a part of the error.
    EXPECT_EQ(error.has_value(), c.refusal != nullptr) << error.value_or("");
    if (error && c.refusal) {
      EXPECT_NE(error->find(c.refusal), std::string::npos) << *error;
    }
  }
  const auto polish =
      polish_request_from_value(*json::parse_json(R"({"session_id":"x","provider":"local"})"));
  EXPECT_EQ(polish->provider, records::ProviderKind::Local);
  // Array positions reach the matching members: the second element becomes model and the third
  // resume.
  const auto resumed = transcribe_request_from_value(*json::parse_json(R"(["x", "m", true])"));
  EXPECT_TRUE(resumed->resume);
  EXPECT_EQ(resumed->model, "m");
}

// Opens an AppState over the sealed test profile and puts it in the shell's states, where the
// commands look for it, with only the pass commands in the dispatcher.
class PassCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    profile::AppState::Options options;
    options.profile_dir = profile_.root();
    shell_.states().manage(std::make_shared<profile::AppState>(std::move(options)));
  }

  // A session: its folder with a manifest, and a transcript.
  void write_transcript(const std::string& id) {
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.sample_rate = 16000;
    manifest.channels = 1;
    auto manifest_text = records::encode_session_manifest_pretty(manifest);
    ASSERT_TRUE(manifest_text);
    ASSERT_TRUE(sealfile::write_session_bytes(
        profile_.session(id) / "manifest.json",
        std::vector<std::uint8_t>(manifest_text->begin(), manifest_text->end())));
    records::SessionTranscript transcript;
    transcript.session_id = id;
    records::Segment segment{0, 1000, "hello there", {}, {}, {}, {}};
    transcript.chunks.push_back(
        {1, {{records::TranscriptTrack::Mic, "chunks/0001/mic.wav", {segment}}}});
    auto bytes = records::serialize_session_transcript(transcript);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(
        sealfile::write_session_bytes(profile_.session(id) / "transcript.json",
                                      std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
  }

  sealfile::testing::SealedProfile profile_;
  // Declared before dispatcher_, which keeps this shell's address, so that the shell is built
  // first and destroyed last.
  InMemoryShell shell_;
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, pass_command_rows()}};
};

TEST_F(PassCommands, DedupAnswersItsCountsAndAnnouncesTheChange) {
  write_transcript("s1");
  const CommandAnswer answer = call_command(dispatcher_, "dedup", R"({"req":["s1"]})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  // The transcript has a single segment, so there is nothing it could repeat: 0 dropped, 1 kept.
  EXPECT_EQ(answer.text, R"({"dropped":0,"kept":1})");
  EXPECT_TRUE(fs::exists(profile_.root() / "sessions/s1/transcript.dedup.json"));
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "library:changed");

  const CommandAnswer missing =
      call_command(dispatcher_, "dedup", R"({"req":{"session_id":"nope"}})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.text.find("TAMSU-E003"), std::string::npos) << missing.text;
  EXPECT_EQ(shell_.events().size(), 1u);  // a failure announces nothing

  // The array is too short for a TranscribeRequest, so the call fails while its arguments are read
  // and the error names the argument and the command.
  const CommandAnswer short_form = call_command(dispatcher_, "transcribe", R"({"req":["x"]})");
  EXPECT_FALSE(short_form.resolved);
  EXPECT_NE(message_of(short_form).find("invalid args `req` for command `transcribe`"),
            std::string::npos)
      << short_form.text;
}

TEST_F(PassCommands, ALinkedSessionFolderIsNoSession) {
  write_transcript("real");
  fs::create_directory_symlink(profile_.root() / "sessions/real",
                               profile_.root() / "sessions/linked");
  const fs::path root = profile_.root() / "sessions";
  EXPECT_EQ(session_folder_path(root, "linked").error(), AppError::session_not_found("linked"));
  EXPECT_EQ(session_folder_path(root, "real").value(), root / "real");
  // A name with nothing on disk is still given its path: only an existing link is refused, and
  // callers check for the folder themselves.
  EXPECT_EQ(session_folder_path(root, "not-yet").value(), root / "not-yet");
  for (const char* command : {"dedup", "transcribe"}) {
    const CommandAnswer answer =
        call_command(dispatcher_, command, R"({"req":{"session_id":"linked"}})");
    EXPECT_FALSE(answer.resolved) << command;
    EXPECT_NE(answer.text.find("TAMSU-E003"), std::string::npos) << answer.text;
  }
  // Dedup through the link would have written this file into the real session, so its absence
  // shows that the link was not followed.
  EXPECT_FALSE(fs::exists(profile_.root() / "sessions/real/transcript.dedup.json"));
}

}  // namespace
}  // namespace tamsu::app
