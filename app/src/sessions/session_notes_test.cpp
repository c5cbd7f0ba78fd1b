/*
 * Drives the note and export commands through a Dispatcher, as JSON in and JSON out, against a
 * temporary profile and an in-memory shell. The fixture shares one VaultState with the shell, so a
 * test can lock the vault between two calls. Dialog answers are queued before a call, and the
 * shell records the dialogs and events that tests inspect afterwards. Exports go to a second
 * temporary folder outside the profile. The last test checks plain_file_name alone and needs no
 * fixture.
 */
#include "tamsu/app/sessions/session_notes.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/app/sessions/session_commands.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// Reads the bytes as they lie on disk, without unsealing, so a match with plain text also shows
// that the file was written in the clear. A failed read gives a marker that makes the comparison
// fail visibly.
std::string disk_text(const fs::path& path) {
  auto bytes = syncsafe::read_retrying(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

// Decodes an answer that should be one JSON string. Other answers, such as null or an error
// object, give the marker text, so the caller's comparison fails with something readable.
std::string string_of(const CommandAnswer& answer) {
  auto value = json::parse_json(answer.text);
  const std::string* text = value ? value->as_string() : nullptr;
  // The pointer refers into the parsed value, which ends with this function, so the text is copied
  // out here.
  return text ? *text : std::string("<not a string>");
}

// Members are destroyed in reverse order, so dispatcher_, which holds a pointer to shell_, has to
// stay declared after it.
class NoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    profile::AppState::Options options;
    options.profile_dir = profile_.root();
    shell_.states().manage(std::make_shared<profile::AppState>(std::move(options)));
    // The shell gets the same shared object that the fixture keeps, so set_unlocked changes what
    // the commands see.
    shell_.states().manage(vault_);
    set_unlocked(true);
  }

  // A default-constructed key set is enough to count as unlocked, since the check is whether keys
  // are present. The sealing keys that RefusalsCreateNothing clears are separate from this switch.
  void set_unlocked(bool unlocked) {
    auto writer = vault_->lock_writer();
    vault_->slots(writer).set_keys(unlocked ? std::optional(records::DecryptedKeys{})
                                            : std::nullopt);
  }

  // Joins name and payload with a space, in the order of the shell's record, so one vector
  // comparison covers content, order and number of events.
  std::vector<std::string> event_payloads() const {
    std::vector<std::string> out;
    for (const auto& event : shell_.events()) out.push_back(event.name + " " + event.payload);
    return out;
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test would then go
  // on without the audio.
  void put_meeting_audio(const std::string& id) {
    const fs::path folder = profile_.session(id);
    std::vector<std::int16_t> samples(16000, 1000);
    ASSERT_TRUE(recording::encode_ogg_opus(samples, 1, 16000, 24, folder / "meeting.opus.tmp",
                                           folder / "meeting.opus"));
    // The encoder's output is still under the .tmp name at this point. The rename puts it under
    // meeting.opus, the name the export looks for.
    fs::rename(folder / "meeting.opus.tmp", folder / "meeting.opus");
  }

  sealfile::testing::SealedProfile profile_;
  // Lies outside the profile, because an export into the sessions folder is refused.
  tamsu::testing::TempDir elsewhere_{"tamsu-export-dest"};
  std::shared_ptr<vault::VaultState> vault_ = std::make_shared<vault::VaultState>();
  InMemoryShell shell_;
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, session_notes_command_rows()}};
};

TEST_F(NoteCommands, ANoteSessionRoundTripsItsTextAndAnnouncesItsChanges) {
  // In a raw string, \r\n stays as backslash escapes, so it is the JSON parser that turns them
  // into control characters.
  const CommandAnswer created = call_command(dispatcher_, "create_note_session",
                                             R"({"req":{"title":"Plan","notes_md":"a\r\nb  "}})");
  ASSERT_TRUE(created.resolved) << created.text;
  const std::string id = string_of(created);
  ASSERT_TRUE(id.starts_with("tamsu-note-")) << id;

  // fmt reads doubled braces as literal ones, so the result is a plain JSON object with the id
  // filled in.
  const std::string args = fmt::format(R"({{"sessionId":"{}","markdown":"x\r\n\t"}})", id);
  const CommandAnswer saved = call_command(dispatcher_, "session_notes_save", args);
  ASSERT_TRUE(saved.resolved) << saved.text;
  EXPECT_EQ(saved.text, "null");
  const CommandAnswer loaded =
      call_command(dispatcher_, "session_notes_load", fmt::format(R"({{"sessionId":"{}"}})", id));
  ASSERT_TRUE(loaded.resolved) << loaded.text;
  // Compared as raw JSON: carriage return, newline and tab must all come back, with no line ending
  // normalised and nothing trimmed.
  EXPECT_EQ(loaded.text, R"("x\r\n\t")");
  // Two events for three calls: creating and saving announce themselves, loading doesn't.
  EXPECT_EQ(event_payloads(),
            (std::vector<std::string>{
                fmt::format(R"(library:changed {{"kind":"added","session_id":"{}"}})", id),
                fmt::format(R"(library:changed {{"kind":"updated","session_id":"{}"}})", id)}));
}

TEST_F(NoteCommands, RefusalsCreateNothing) {
  const fs::path sessions = profile_.root() / "sessions";
  // tag_ids null is a type error; an id that is no id never reaches a file.
  CommandAnswer answer = call_command(dispatcher_, "create_note_session",
                                      R"({"req":{"notes_md":"x","tag_ids":null}})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(message_of(answer).find("invalid args `req`"), std::string::npos) << answer.text;
  answer = call_command(dispatcher_, "session_notes_save",
                        R"({"sessionId":"../elsewhere","markdown":"x"})");
  EXPECT_EQ(message_of(answer), "config: invalid session id: ../elsewhere");

  // The vault still counts as unlocked here, as set_unlocked(true) ran in SetUp. The VaultLocked
  // answer therefore comes from the missing sealing keys.
  sealfile::sealing_state().clear_sealing_keys();
  answer = call_command(dispatcher_, "create_note_session", R"({"req":{"notes_md":"x"}})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(answer.text.find("VaultLocked"), std::string::npos) << answer.text;
  // is_empty throws for a missing folder, so this also requires that the sessions folder itself is
  // still there.
  EXPECT_TRUE(fs::is_empty(sessions));
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(NoteCommands, TheAudioExportResolvesFirstThenAsks) {
  put_meeting_audio("s1");
  // An unknown format, a locked vault or a session without audio: no dialog.
  CommandAnswer answer =
      call_command(dispatcher_, "export_session_audio",
                   R"({"sessionId":"s1","format":"mp3","defaultFileName":"m.mp3"})");
  EXPECT_EQ(message_of(answer), "config: unknown audio format: mp3");
  // "none" is a well-formed id, so it passes the id check and fails only when the audio is looked
  // up.
  answer = call_command(dispatcher_, "export_session_audio",
                        R"({"sessionId":"none","format":"wav","defaultFileName":"m.wav"})");
  EXPECT_EQ(message_of(answer), "config: meeting.opus not found");
  set_unlocked(false);
  answer = call_command(dispatcher_, "export_session_audio",
                        R"({"sessionId":"s1","format":"wav","defaultFileName":"m.wav"})");
  EXPECT_NE(answer.text.find("VaultLocked"), std::string::npos) << answer.text;
  set_unlocked(true);
  // Checked after all three refusals, so a dialog opened by any one of them would show up here.
  EXPECT_TRUE(shell_.dialogs().empty());

  // Cancelled: null and nothing written. Chosen: the path, a plain file.
  answer = call_command(dispatcher_, "export_session_audio",
                        R"({"sessionId":"s1","format":"wav","defaultFileName":"../../m.wav"})");
  EXPECT_EQ(answer.text, "null");
  // The folder "new" doesn't exist yet, so the export has to create it.
  const fs::path out = elsewhere_.path() / "new" / "m.wav";
  shell_.queue_dialog_answer(out);
  answer = call_command(dispatcher_, "export_session_audio",
                        R"({"sessionId":"s1","format":"wav","defaultFileName":"m.wav"})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(string_of(answer), out.string());
  // A WAV file begins with the bytes "RIFF"; finding them on disk shows that the copy is both
  // converted and unsealed.
  EXPECT_EQ(disk_text(out).substr(0, 4), "RIFF");

  const auto dialogs = shell_.dialogs();
  // One cancelled and one answered dialog. The list was taken before the refused export below,
  // which opens a third.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, FileDialog::Kind::SaveFile);
  EXPECT_EQ(dialogs[0].title, "Export audio");
  EXPECT_EQ(dialogs[0].default_name, "m.wav");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Audio");
  EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"wav"});

  // A destination in the profile is refused after the dialog.
  shell_.queue_dialog_answer(profile_.root() / "sessions" / "s1" / "copy.opus");
  answer = call_command(dispatcher_, "export_session_audio",
                        R"({"sessionId":"s1","format":"opus","defaultFileName":"m.opus"})");
  EXPECT_NE(message_of(answer).find("export into the sessions folder refused: "), std::string::npos)
      << answer.text;
}

TEST_F(NoteCommands, SavingATextAndExportingMarkdown) {
  set_unlocked(false);
  CommandAnswer answer =
      call_command(dispatcher_, "save_text_file",
                   R"({"title":"Save","defaultFileName":"a.md","filterName":"Markdown",)"
                   R"("extensions":["md","txt"],"contents":"body\n"})");
  EXPECT_NE(answer.text.find("VaultLocked"), std::string::npos) << answer.text;
  EXPECT_TRUE(shell_.dialogs().empty());
  set_unlocked(true);

  // Neither "a" nor "b" exists, so saving has to create more than one level of folders.
  const fs::path out = elsewhere_.path() / "a" / "b" / "c.md";
  shell_.queue_dialog_answer(out);
  answer = call_command(dispatcher_, "save_text_file",
                        R"({"title":"Save","defaultFileName":"a.md","filterName":"Markdown",)"
                        R"("extensions":["md","txt"],"contents":"body\n"})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(disk_text(out), "body\n");
  // Masking with perms::all leaves the nine permission bits, set-id bits and sticky bit. The
  // result must be exactly 0600: read and write for the owner, nothing for others.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The locked call opened no dialog, so index 0 is the successful save. The extensions must
  // arrive complete and in the caller's order.
  EXPECT_EQ(shell_.dialogs().at(0).filters.at(0).extensions,
            (std::vector<std::string>{"md", "txt"}));

  for (const char* id : {"../x", ".hidden", ""}) {
    answer =
        call_command(dispatcher_, "session_export_md", fmt::format(R"({{"sessionId":"{}"}})", id));
    EXPECT_EQ(message_of(answer), fmt::format("config: invalid session id: {}", id));
  }
  // A valid id without a folder gets past the id check and ends at the directory test, which
  // answers session_not_found.
  answer = call_command(dispatcher_, "session_export_md", R"({"sessionId":"gone"})");
  EXPECT_NE(answer.text.find("TAMSU-E003"), std::string::npos) << answer.text;
  // Sets up the session's folder without notes or transcript, so the export consists of the
  // heading alone.
  profile_.session("s1");
  answer = call_command(dispatcher_, "session_export_md", R"({"sessionId":"s1"})");
  EXPECT_EQ(answer.text, R"("# Recording\n")");
  // A transcript the export cannot take as text fails it, rather than going
  // out without its transcript.
  const std::string broken = "[00:00:01] Ana: caf\xe9\n";
  // Written through the session file layer, so the file itself can be read and only its content is
  // at fault.
  ASSERT_TRUE(
      sealfile::write_session_bytes(profile_.root() / "sessions" / "s1" / "transcript.md",
                                    std::vector<std::uint8_t>(broken.begin(), broken.end())));
  answer = call_command(dispatcher_, "session_export_md", R"({"sessionId":"s1"})");
  EXPECT_EQ(message_of(answer), "io: read transcript.md: not UTF-8 text") << answer.text;
}

TEST(PlainFileName, KeepsOnlyTheLastComponent) {
  EXPECT_EQ(plain_file_name("../../.config/autostart/x.desktop"), "x.desktop");
  EXPECT_EQ(plain_file_name("/etc/passwd"), "passwd");
  // ".." is its own last component, so this covers the explicit check and not the path splitting.
  EXPECT_EQ(plain_file_name(".."), "");
  EXPECT_EQ(plain_file_name("meeting.wav"), "meeting.wav");
}

}  // namespace
}  // namespace tamsu::app
