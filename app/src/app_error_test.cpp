/*
 * Pins down what an AppError turns into on its way out of a command: a compact JSON record plus
 * one log line, a sentence for the user, a debug text, and the errors that lower layers are
 * converted into. Expected texts are mostly whole strings, so a changed word, key order or space
 * fails a test. Tests that look at logging create a log::Capture before the call and read it
 * afterwards. The debug text doubles as the label that tells which row of a table failed.
 */
#include "tamsu/app/app_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"

namespace tamsu::app {
namespace {

// One row of the table below: an error, the exact JSON a command replies with for it, and the
// level its log line must have.
struct RecordCase {
  AppError error;
  // Compared byte for byte with the compact output. The keys stand in alphabetical order (code,
  // friendly, kind, message) with no spaces between them, so a serialiser that kept insertion
  // order or pretty-printed would fail.
  std::string record;
  // In the table, Debug goes with refusals that name a state, such as a locked vault or a busy
  // session. Warn goes with failures such as Io, Provider or Config, and with a session that was
  // not found.
  log::Level level;
};

TEST(AppError, RecordForEveryKindHasSortedKeysAndLogsItsCode) {
  const std::vector<RecordCase> cases = {
      {AppError::not_recording(),
       R"j({"code":"TAMSU-E001","friendly":"No recording is in progress.","kind":"NotRecording","message":"not recording"})j",
       log::Level::Debug},
      {AppError::already_recording(),
       R"j({"code":"TAMSU-E002","friendly":"A recording is already in progress.","kind":"AlreadyRecording","message":"already recording"})j",
       log::Level::Debug},
      {AppError::session_not_found("s-42"),
       R"j({"code":"TAMSU-E003","friendly":"That meeting couldn't be found — it may have been deleted.","kind":"SessionNotFound","message":"session not found: s-42"})j",
       log::Level::Warn},
      {AppError::recording("device gone"),
       R"j({"code":"TAMSU-E010","friendly":"Something went wrong with the audio engine. device gone","kind":"Recording","message":"recording: device gone"})j",
       log::Level::Warn},
      {AppError::transcript("bad chunk"),
       R"j({"code":"TAMSU-E011","friendly":"Couldn't process the transcript. bad chunk","kind":"Transcript","message":"transcript: bad chunk"})j",
       log::Level::Warn},
      {AppError::provider("401"),
       R"j({"code":"TAMSU-E012","friendly":"The AI provider request failed — check your API key, model, and network. 401","kind":"Provider","message":"provider: 401"})j",
       log::Level::Warn},
      {AppError::io("No such file or directory (os error 2)"),
       R"j({"code":"TAMSU-E013","friendly":"A file couldn't be read or written. No such file or directory (os error 2)","kind":"Io","message":"io: No such file or directory (os error 2)"})j",
       log::Level::Warn},
      {AppError::config("bad \"value\""),
       R"j({"code":"TAMSU-E014","friendly":"bad \"value\"","kind":"Config","message":"config: bad \"value\""})j",
       log::Level::Warn},
      {AppError::model_missing("base.en"),
       R"j({"code":"TAMSU-E016","friendly":"The local Whisper model (base.en) hasn't been downloaded yet.","kind":"ModelMissing","message":"model missing: base.en"})j",
       log::Level::Debug},
      {AppError::vault_locked(),
       R"j({"code":"TAMSU-E017","friendly":"The vault is locked. Unlock it to continue.","kind":"VaultLocked","message":"vault is locked"})j",
       log::Level::Debug},
      {AppError::ai_job_busy(),
       R"j({"code":"TAMSU-E019","friendly":"Another AI task is still running. Wait for it to finish.","kind":"AiJobBusy","message":"an AI task is already running"})j",
       log::Level::Debug},
      {AppError::previous_recording_closing(),
       R"j({"code":"TAMSU-E020","friendly":"The previous recording is still closing. Try again in a moment.","kind":"PreviousRecordingClosing","message":"previous recording is still closing"})j",
       log::Level::Debug},
      {AppError::track_file_open("system", "/p/sessions/a", "Permission denied (os error 13)"),
       R"j({"code":"TAMSU-E021","friendly":"Recording didn't start: Tamsu couldn't create the system audio file in the session folder a (Permission denied (os error 13)). Check that the drive holding your profile (Settings › Profile shows where it is) is connected and writable, then start again.","kind":"TrackFileOpen","message":"recording: cannot open the system track file in /p/sessions/a: Permission denied (os error 13)"})j",
       log::Level::Warn},
      {AppError::tag_in_use(
           "2 session(s) reference this tag \u2014 pass force to detach and delete"),
       R"j({"code":"TAMSU-E022","friendly":"Meetings still carry this tag. Remove it from them to delete it.","kind":"TagInUse","message":"2 session(s) reference this tag — pass force to detach and delete"})j",
       log::Level::Debug},
      {AppError::session_busy("tamsu-1"),
       R"j({"code":"TAMSU-E023","friendly":"This session is being recorded, finalized or transcribed — try again once it is done.","kind":"SessionBusy","message":"This session is being recorded, finalized or transcribed — try again once it is done."})j",
       log::Level::Debug},
  };
  // The order of the rows does not matter, since nothing carries over from one to the next.
  for (const RecordCase& c : cases) {
    // Adds the error's debug form to any failure reported in this round. The checks below share
    // their source lines across the rows, so without it a failure would not say which row it
    // belongs to.
    SCOPED_TRACE(app_error_debug(c.error));
    // Made anew for each row and before the call, so that it holds the lines of this row alone.
    // One capture shared by the loop would break the size check from the second row on.
    log::Capture capture;
    // Serialising does two things at once: it returns the record checked here and writes the log
    // line checked below. The capture therefore has to be read after this call.
    EXPECT_EQ(json::write_json_compact(serialize_command_error(c.error)), c.record);
    auto records = capture.records();
    // ASSERT rather than EXPECT, because records[0] is read next and would be out of range if
    // nothing had been logged. A failure here leaves the whole test, so later rows are not tried.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, "tamsu::app::error");
    // The log carries the code and the message, not the friendly sentence. For provider("401") the
    // line is "command error [TAMSU-E012] provider: 401".
    EXPECT_EQ(records[0].message, fmt::format("command error [{}] {}", app_error_code(c.error.kind),
                                              fmt_app_error(c.error)));
  }
}

// The track name is matched exactly: a capital letter, a trailing space or an empty name selects
// the microphone wording, so that is the fallback and not a match on "mic".
TEST(AppError, TrackFileOpenNamesSystemAudioOnlyForTheExactSystemTrack) {
  // Each literal becomes a std::string here, so the empty name is an ordinary value and is passed
  // on like the others.
  for (std::string track : {"mic", "System", "", "system "}) {
    EXPECT_TRUE(friendly_message(AppError::track_file_open(track, "/d", "r"))
                    .find("create the microphone file") != std::string::npos)
        << track;
  }
  // The other half of the check: a function that said "microphone" for every track would pass the
  // loop above and fail here.
  EXPECT_TRUE(friendly_message(AppError::track_file_open("system", "/d", "r"))
                  .find("create the system audio file") != std::string::npos);
  // A chunk's folder is named with its session, not as "0001" alone.
  EXPECT_NE(friendly_message(AppError::track_file_open("mic", "/p/sessions/tamsu-17/chunks/0001",
                                                       "No space left"))
                .find("in the session folder tamsu-17 (chunk 0001) (No space left)"),
            std::string::npos);
}

// Follows three kinds of treatment: a known cause replaces the whole text, an unknown one is
// appended to the sentence of its kind, and paths inside it are cut to their last part.
TEST(AppError, FriendlyTextsNameTheCauseWithoutInternalPaths) {
  // Needs no log level, since friendly_message is called directly here and not through the
  // serialiser.
  struct Case {
    // The cause in the payload can outweigh the kind. An Io error that says the content key is
    // locked gets the same sentence as VaultLocked, and a Recording error about an incomplete
    // sealed file gets the same one as a damaged file met as Io.
    AppError error;
    // The complete sentence, final full stop included where there is one. Text taken over from the
    // payload keeps its own ending, so "mic source 999 not found" ends without a stop.
    std::string friendly;
  };
  // Path shortening, traced: "open /p/sessions/a/meta.json: No such file" keeps "meta.json", and
  // "/v1/messages" becomes "messages", but "1/2 or 1/4" stays because it is no path. Causes are
  // told apart closely: "Permission denied (os error 13)" has a sentence of its own, while
  // "Operation not permitted (os error 1)" is appended as it came. A "; cleared before it: ..."
  // tail is split off first in effect, since it returns as a separate sentence in both cases. For
  // chapters the wording does not speak of a second try, as it does for summaries and analyses.
  const Case cases[] = {
      // A refused start for want of a key is not the audio engine's fault.
      {AppError::recording("io error at /home/u/.local/share/tamsu/sessions/tamsu-17/"
                           "manifest.json: this profile has no content key"),
       "This profile has no encryption key yet, so nothing can be saved. Unlock your vault (or "
       "finish setting it up), then try again."},
      {AppError::io("/p/sessions/a/mic.wav: the content key is locked"),
       "The vault is locked. Unlock it to continue."},
      {AppError::io("write /mnt/my drive/tamsu/settings.json: No space left on device (os error "
                    "28)"),
       "The drive that holds your profile is full. Free some space, then try again."},
      // A clearing of raw audio stopped part way: what it cleared first is
      // told after the cause's sentence, also a known one's.
      {AppError::io("Permission denied (os error 13); cleared before it: 2 session(s), 12000 "
                    "bytes freed"),
       "Tamsu isn't allowed to use a file in your profile folder. Check that the folder is "
       "writable, then try again. Cleared before it: 2 session(s), 12000 bytes freed."},
      {AppError::io("Operation not permitted (os error 1); cleared before it: 1 session(s), 6 "
                    "bytes freed"),
       "A file couldn't be read or written. Operation not permitted (os error 1). Cleared before "
       "it: 1 session(s), 6 bytes freed."},
      {AppError::recording("mic source 999 not found"),
       "Something went wrong with the audio engine. mic source 999 not found"},
      // A second pause or resume: the state is the one asked for already.
      {AppError::recording("invalid state transition: Paused -> Paused"),
       "The recording is already paused."},
      {AppError::recording("invalid state transition: Recording -> Recording"),
       "The recording is already running."},
      {AppError::recording("invalid state transition: Stopped -> Paused"),
       "The recording has already stopped."},
      {AppError::io("open /p/sessions/a/meta.json: No such file or directory (os error 2)"),
       "A file couldn't be read or written. open meta.json: No such file or directory (os error "
       "2)"},
      // A damaged file: what it means for the user, not the decoder's or
      // the sealing layer's words.
      {AppError::io("stream did not contain valid UTF-8"),
       "A file in your profile is damaged, so it can't be read."},
      {AppError::io("read /p/sessions/a/transcript.md: sealed segment did not authenticate"),
       "A file in your profile is damaged, so it can't be read."},
      {AppError::recording("read manifest.json: sealed file is incomplete"),
       "A file in your profile is damaged, so it can't be read."},
      // What a wrong key reads as well stays as it is.
      {AppError::io("open notes.md: sealed data did not authenticate"),
       "A file couldn't be read or written. open notes.md: sealed data did not authenticate"},
      {AppError::config("cannot read '/home/u/.config/tamsu/bootstrap.json': bad"),
       "cannot read 'bootstrap.json': bad"},
      {AppError::config("speed must be 1/2 or 1/4"), "speed must be 1/2 or 1/4"},
      // The questions' search model, missing or broken: what to do, not the
      // loader's text.
      {AppError::config("embedding model not available: model dir missing or incomplete: "
                        "/p/models/embeddings/model.onnx missing (no search model installed: "
                        "download the search model from Search, or put model.onnx and "
                        "tokenizer.json in the profile's models/embeddings)"),
       "The search model isn't installed yet, so Search can't answer questions. Download the "
       "search model, then ask again."},
      {AppError::config("embedding model not available: ort: Load model from "
                        "/p/models/embeddings/model.onnx failed: Protobuf parsing failed."),
       "The search model couldn't be loaded, so Search can't answer questions. Its files in the "
       "profile's models/embeddings folder may be damaged: remove them, then download the "
       "search model again from Search."},
      // A question the model refused to embed (one past its positions, 1504
      // tokens where it has 512): what to do, not onnxruntime's words.
      {AppError::config("embed query: ort: Non-zero status code returned while running Add "
                        "node. Name:'Add_1' Status Message: element_wise_ops.h:583 void "
                        "onnxruntime::BroadcastIterator::Append(ptrdiff_t, ptrdiff_t) axis == 1 "
                        "|| axis == largest was false. Attempting to broadcast an axis by a "
                        "dimension other than 1. 512 by 1504"),
       "The search model couldn't read this question, so Search can't answer it. Ask a shorter "
       "question; if every question fails, download the search model again from Search."},
      // A model reply that still did not fit after the re-ask: what happened
      // and what to do, not the JSON reader's position or the limit's name.
      {AppError::config("summarize: could not parse provider response: content json: expected "
                        "value at line 1 column 1"),
       "The AI model's answer couldn't be read as a summary, even when it was asked a second "
       "time. Try again, or choose another model in Settings \u2192 Providers."},
      {AppError::config("analysis: could not parse provider response: tool input: missing field "
                        "`exec_summary`"),
       "The AI model's answer couldn't be read as an analysis, even when it was asked a second "
       "time. Try again, or choose another model in Settings \u2192 Providers."},
      // Cut off at the model's output limit: asking again brings the same.
      {AppError::config("summarize: could not parse provider response: content json: EOF while "
                        "parsing a string at line 1 column 4097 (the reply was cut off at its "
                        "output limit)"),
       "The AI model's answer for a summary was cut off at its output limit, even when it was "
       "asked a second time. Choose another model, or raise the model's context length, in "
       "Settings \u2192 Providers."},
      {AppError::config("chapter extraction: could not parse provider response: tool_use input "
                        "(the reply was cut off at its output limit)"),
       "The AI model's answer for chapters was cut off at its output limit. Choose another "
       "model, or raise the model's context length, in Settings \u2192 Providers."},
      {AppError::config("summarize: model output failed validation after retries: summary is "
                        "empty"),
       "The AI model's answer was empty or too long for a summary, even when it was asked again. "
       "Try again, or choose another model in Settings \u2192 Providers."},
      {AppError::config("chapter extraction: could not parse provider response: chapters "
                        "payload: missing field `chapters`"),
       "The AI model's answer couldn't be read as chapters. Try again, or choose another model "
       "in Settings \u2192 Providers."},
      // Failures that already say what to do, and those of the transport,
      // stay as they are.
      {AppError::config("summarize: the model's context length (4096 tokens) is too small for a "
                        "summary request: about 4080 tokens are needed. Raise the context length "
                        "in the provider's settings."),
       "summarize: the model's context length (4096 tokens) is too small for a summary request: "
       "about 4080 tokens are needed. Raise the context length in the provider's settings."},
      {AppError::config("summarize: error decoding response body: expected value"),
       "summarize: error decoding response body: expected value"},
      // The AI tool a request named is the provider layer's label, not the
      // user's; a word that merely starts alike stays.
      {AppError::provider("The transcript could not be polished: emit_polished failed: "
                          "unauthorized (HTTP 401 from /v1/messages)"),
       "The AI provider request failed — check your API key, model, and network. The transcript "
       "could not be polished: unauthorized (HTTP 401 from messages)"},
      // The update check asks no AI provider.
      {AppError::provider("update check: HTTP 503"),
       "Checking for updates failed. update check: HTTP 503"},
      {AppError::provider("update manifest exceeds 1 MB"),
       "Checking for updates failed. update manifest exceeds 1 MB"},
      {AppError::provider("emit_summary failed: couldn't reach the AI provider. timed out; "
                          "emit_x stays"),
       "The AI provider request failed — check your API key, model, and network. couldn't reach "
       "the AI provider. timed out; emit_x stays"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists every row whose wording has
  // changed.
  for (const Case& c : cases) {
    // The debug form shows the payload in full, which the friendly text may have shortened or
    // replaced.
    EXPECT_EQ(friendly_message(c.error), c.friendly) << app_error_debug(c.error);
  }
}

// Keeps oversized arguments out of messages: the limit is counted in characters, but the size told
// after the cut is that of the whole argument in bytes.
TEST(AppError, EchoedArgumentsAreCutToAShortPrefixWithTheirSize) {
  // Well under the limit, so the argument comes back unchanged and without a size.
  EXPECT_EQ(echo_argument("tamsu-1700000000"), "tamsu-1700000000");
  // The boundary itself: exactly 120 characters still count as short, so neither the ellipsis nor
  // the size is added.
  EXPECT_EQ(echo_argument(std::string(120, 'a')), std::string(120, 'a'));
  // 1048576 bytes is 1 MiB; 120 characters of it remain and the rest is told as a number.
  EXPECT_EQ(echo_argument(std::string(1048576, 'a')), std::string(120, 'a') + "… (1048576 bytes)");
  // Characters, not bytes: a multi-byte character is never split.
  std::string accents;
  // "é" takes two bytes in UTF-8, so 121 of them are 242 bytes and just one character over the
  // limit. A limit counted in bytes would have stopped after 60 of them.
  for (int i = 0; i < 121; ++i) accents += "é";
  // The expected prefix: 120 whole characters, which are 240 bytes.
  std::string first;
  for (int i = 0; i < 120; ++i) first += "é";
  // The size is 242, the bytes of the full input, not the 240 that were kept and not the 121
  // characters.
  EXPECT_EQ(echo_argument(accents), first + "… (242 bytes)");
  // An id that was not found is echoed from the request, so it has to pass through the same cut
  // before it reaches the message. That message is also what the log line carries.
  AppError missing = AppError::session_not_found(std::string(1048576, 's'));
  EXPECT_EQ(fmt_app_error(missing),
            "session not found: " + std::string(120, 's') + "… (1048576 bytes)");
}

// Logging is a side effect of each call, with no memory of what was logged before: the same error
// object serialised twice gives two lines. Code that serialises an error just to look at it adds a
// line to the log.
TEST(AppError, SerialisingTwiceLogsTwice) {
  log::Capture capture;
  AppError e = AppError::io("disk full");
  // The returned record is dropped on purpose; just the log line matters here.
  serialize_command_error(e);
  serialize_command_error(e);
  EXPECT_EQ(capture.count("command error [TAMSU-E013] io: disk full"), 2);
}

// Three shapes occur: a bare name for a kind without payload, quoted text in parentheses for a
// single text, and named fields in braces. The tables above rely on this form to identify a
// failing row.
TEST(AppError, DebugFormNamesKindAndPayload) {
  EXPECT_EQ(app_error_debug(AppError::vault_locked()), "VaultLocked");
  EXPECT_EQ(app_error_debug(AppError::io("x")), "Io(\"x\")");
  // The payload of ModelMissing appears under the name "size", although the factory is simply
  // given a model name.
  EXPECT_EQ(app_error_debug(AppError::model_missing("tiny")), "ModelMissing { size: \"tiny\" }");
  EXPECT_EQ(app_error_debug(AppError::track_file_open("mic", "/d", "r")),
            "TrackFileOpen { track: \"mic\", dir: \"/d\", reason: \"r\" }");
}

TEST(AppError, ConversionsFromLowerLayers) {
  // ENOENT becomes the system's text with its number, 2. The path "/p/x" handed in with it does
  // not appear in the converted message.
  AppError io = app_error_from_io(syncsafe::IoError::from_errno(ENOENT, "/p/x"));
  EXPECT_EQ(fmt_app_error(io), "io: No such file or directory (os error 2)");

  EXPECT_EQ(app_error_from_json(json::JsonError{"missing field `id`", 3, 7}),
            AppError::config("missing field `id` at line 3 column 7"));
  EXPECT_EQ(app_error_from_json(json::JsonError{"invalid type: null, expected a string", 0, 0}),
            AppError::config("invalid type: null, expected a string"));
}

}  // namespace
}  // namespace tamsu::app
