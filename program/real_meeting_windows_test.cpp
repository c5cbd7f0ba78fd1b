// A meeting of known text on a real speech model, through the whole
// program: two tracks of speech (the far end's three voices on the
// speakers, the user on the microphone, with pauses and one overlap)
// played into the private sound server's devices while the running program
// records them, stopped and finalized. The far end speaks with three real
// neural voices (piper-tts with the piper voices the test-data tool
// fetched, common/testing/piper_say.py); a voice that is not there, or
// piper-tts not loading, leaves that line to its espeak-ng voice, as the
// log says. The user speaks with espeak-ng, a synthesiser unlike all three,
// so no far-end voice is heard on the microphone too. The live transcript the finalization
// promotes and the batch pass's transcript are scored per track against the
// known text, beside whisper.cpp's own whisper-cli on the same track files,
// the same model and the engine's decoding settings: the batch pass may
// misread at most two words more than whisper-cli, and neither transcript
// may miss a sentence. The microphone hears nothing of the speakers, so its
// echo-cancelled track must keep every 100 ms of the user's words within
// 10 dB of the recorded microphone.
//
// The model is whisper-tiny from the test-data tool
// (models/testing/fetch_test_models.py, $TAMSU_TEST_MODELS_DIR); without it
// the case skips. TAMSU_REAL_MEETING_MODEL=base runs it on the base model
// for the figures in docs/benchmarks-transcription.md.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/quieter_stretches.hpp"
#include "tamsu/testing/real_voices.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/test_models.hpp"
#include "tamsu/testing/word_error_rate.hpp"
#include "tamsu/vault/content_keys.hpp"
#include "tamsu/vault/machine_secret.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;
using tamsu::testing::run_program;
using tamsu::testing::sentence_heard;
using tamsu::testing::word_error_rate;
using tamsu::testing::words_of;
using testing::DesktopSession;
using testing::Environment;
using testing::file_bytes;
using testing::js_string;
using testing::page_invoke;
using testing::Rendering;
using testing::WebDriver;

using testing::kLoad;
using testing::kReady;

struct Turn {
  bool mic;
  const char* voice;  // espeak-ng's
  const char* piper;  // the piper voice that says it where there is one
  const char* text;
};

// Each turn starts 0.7 s after the one before ends; the last starts 1 s
// before it ends, over the user's words.
constexpr Turn kTurns[] = {
    {false, "en-us+m3", "en_US-john-medium",
     "Good morning, thanks for joining the planning call today."},
    {true, "en-us", nullptr, "We will review the budget and the hiring plan for next quarter."},
    {false, "en-gb+f3", "en_GB-cori-high",
     "The new office opens in June and the movers are booked."},
    {true, "en-us", nullptr, "I will ask the team about the training schedule."},
    {false, "en-us+m7", "en_US-ljspeech-medium",
     "Please send the contract to the lawyer before Friday."},
};

fs::path raw_turn(const fs::path& dir, std::size_t i) {
  return dir / fmt::format("turn{}-raw.wav", i);
}

// The turns that have a piper voice said by piper-tts into their raw files,
// in one run of piper_say.py; which turns it said. A missing voice or a
// piper-tts that does not load leaves the turn to espeak-ng, and the output
// says so.
std::vector<bool> say_with_piper(const fs::path& dir) {
  std::vector<tamsu::testing::VoiceLine> lines;
  std::vector<std::size_t> turns;
  for (std::size_t i = 0; i < std::size(kTurns); ++i) {
    if (kTurns[i].piper == nullptr) continue;
    lines.push_back({kTurns[i].piper, raw_turn(dir, i), kTurns[i].text});
    turns.push_back(i);
  }
  const std::vector<bool> said_lines = tamsu::testing::say_with_piper(TAMSU_PIPER_SAY, lines);
  std::vector<bool> said(std::size(kTurns), false);
  for (std::size_t n = 0; n < turns.size(); ++n) {
    said[turns[n]] = said_lines[n];
    if (!said_lines[n])
      std::cout << fmt::format("turn {}: espeak-ng {}\n", turns[n], kTurns[turns[n]].voice);
  }
  return said;
}

// Both tracks' WAV files, 16 kHz mono, as long as each other; the end of
// each track's last words in ms; the voices that said the far end's lines.
struct SpeechEnds {
  std::uint32_t mic_ms = 0;
  std::uint32_t system_ms = 0;
  std::string far_end_voices;
};
std::expected<SpeechEnds, std::string> write_meeting(const fs::path& dir, const fs::path& mic,
                                                     const fs::path& system) {
  SpeechEnds ends;
  std::vector<std::string> mic_inputs;
  std::vector<std::string> system_inputs;
  const std::vector<bool> by_piper = say_with_piper(dir);
  double end = 0.0;
  for (std::size_t i = 0; i < std::size(kTurns); ++i) {
    const Turn& turn = kTurns[i];
    const fs::path raw = raw_turn(dir, i);
    const fs::path said = dir / fmt::format("turn{}.wav", i);
    const fs::path placed = dir / fmt::format("turn{}-placed.wav", i);
    if (!turn.mic) {
      ends.far_end_voices +=
          fmt::format("{}{} {}", ends.far_end_voices.empty() ? "" : ", ",
                      by_piper[i] ? "piper" : "espeak-ng", by_piper[i] ? turn.piper : turn.voice);
    }
    if (!by_piper[i] &&
        !run_program({"espeak-ng", "-v", turn.voice, "-s", "150", "-w", raw.string(), turn.text}))
      return std::unexpected("espeak-ng failed (is it installed?)");
    // sox's repeatable mode: the same dither in every run, so the tiny
    // model hears the same audio (piper's lines are the same each run too).
    if (!run_program(
            {"sox", "-R", raw.string(), "-r", "16000", "-c", "1", "-b", "16", said.string()}))
      return std::unexpected("sox failed (is it installed?)");
    auto samples = tamsu::testing::read_pcm16_wav(said);
    if (!samples) return std::unexpected(samples.error());
    const double seconds = static_cast<double>(samples->size()) / 16000.0;
    const bool last = i + 1 == std::size(kTurns);
    const double start = i == 0 ? 0.5 : (last ? end - 1.0 : end + 0.7);
    end = std::max(end, start + seconds);
    (turn.mic ? ends.mic_ms : ends.system_ms) =
        static_cast<std::uint32_t>((start + seconds) * 1000.0);
    if (!run_program(
            {"sox", "-R", said.string(), placed.string(), "pad", fmt::format("{:.3f}", start)}))
      return std::unexpected("sox failed");
    (turn.mic ? mic_inputs : system_inputs).push_back(placed.string());
  }
  for (const auto& [inputs, out] :
       {std::pair{&mic_inputs, mic}, std::pair{&system_inputs, system}}) {
    // Each track mixed from its placed turns (the shorter ones padded with
    // silence), then cut or padded to one common length.
    std::vector<std::string> args = {"sox", "-R", "-m"};
    for (const std::string& input : *inputs) {
      args.insert(args.end(), {"-v", "1", input});
    }
    args.insert(args.end(),
                {out.string(), "pad", "0", "3", "trim", "0", fmt::format("{:.3f}", end + 2.0)});
    if (!run_program(args)) return std::unexpected("sox could not mix a track");
  }
  return ends;
}

std::string known_text(bool mic) {
  std::string text;
  for (const Turn& turn : kTurns)
    if (turn.mic == mic) text += std::string(turn.text) + " ";
  return text;
}

// The text of one track of transcript.json, and the track file it was
// recognised from (the session's own, relative to its folder).
struct TrackText {
  std::string text;
  std::string wav;
};

std::expected<std::pair<std::string, std::vector<std::pair<std::string, TrackText>>>, std::string>
read_transcript(const fs::path& session) {
  auto bytes = sealfile::read_session_file(session / "transcript.json");
  if (!bytes) return std::unexpected("transcript.json unreadable: " + bytes.error().display());
  auto value = json::parse_json(std::string(bytes->begin(), bytes->end()));
  if (!value) return std::unexpected("transcript.json unreadable");
  std::vector<std::pair<std::string, TrackText>> tracks;
  const json::JsonValue* chunks = value->find("chunks");
  if (chunks == nullptr || chunks->as_list() == nullptr)
    return std::unexpected("transcript.json has no chunks");
  for (const json::JsonValue& chunk : *chunks->as_list()) {
    for (const json::JsonValue& track : *chunk.find("tracks")->as_list()) {
      std::string name = *track.find("track")->as_string();
      if (name == "mic_aec") name = "mic";
      TrackText part;
      part.wav = *track.find("source_wav_relative")->as_string();
      for (const json::JsonValue& segment : *track.find("segments")->as_list())
        part.text += *segment.find("text")->as_string() + " ";
      tracks.emplace_back(name, std::move(part));
    }
  }
  const json::JsonValue* provider = value->find("provider");
  return std::pair{provider && provider->as_string() ? *provider->as_string() : std::string(),
                   std::move(tracks)};
}

std::string track_text(const std::vector<std::pair<std::string, TrackText>>& tracks,
                       const std::string& name) {
  std::string text;
  for (const auto& [track, part] : tracks)
    if (track == name) text += part.text;
  return text;
}

// This process takes the profile's content key in as the program's
// machine-mode vault does, from the machine secret in the desktop's
// configuration folder, and so reads the session's sealed files.
std::expected<void, std::string> open_profile_key(const fs::path& home, const fs::path& profile) {
  auto passphrase = vault::machine_passphrase({home / "config" / "tamsu", {}}, false);
  if (!passphrase) return std::unexpected(vault::describe(passphrase.error()));
  auto opened = vault::content_keys().open_content_keys(
      {profile, profile::machine_name_slug(profile::host_name())},
      [&]() -> std::expected<sealfile::SecretBytes, vault::VaultError> {
        return passphrase->clone();
      },
      false);
  if (!opened || opened->outcome != vault::OpenOutcome::Opened)
    return std::unexpected("the profile's content key did not open");
  return {};
}

// A sealed track of the session written plain, for whisper-cli.
std::expected<void, std::string> unseal_track(const fs::path& sealed, const fs::path& plain) {
  auto track = sealfile::testing::read_session_track(sealed);
  if (!track) return std::unexpected(track.error());
  const fs::path raw = plain.string() + ".raw";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(track->samples.data()),
             static_cast<std::streamsize>(track->samples.size() * sizeof(std::int16_t)));
  if (!run_program({"sox", "-t", "raw", "-r", std::to_string(track->sample_rate), "-e", "signed",
                    "-b", "16", "-c", std::to_string(track->channels), raw.string(),
                    plain.string()}))
    return std::unexpected("sox could not write " + plain.string());
  return {};
}

class RealMeetingWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path cache = tamsu::testing::test_models_dir();
    const char* size = std::getenv("TAMSU_REAL_MEETING_MODEL");
    size_ = size != nullptr && size[0] != '\0' ? size : "tiny";
    const fs::path model =
        !cache.empty() ? cache / "whisper" / ("ggml-" + size_ + ".bin") : fs::path();
    std::error_code ec;
    if (model.empty() || !fs::is_regular_file(model, ec)) {
      GTEST_SKIP() << "no real speech model (run models/testing/fetch_test_models.py and set "
                      "TAMSU_TEST_MODELS_DIR)";
    }
    model_file_ = "ggml-" + size_ + ".bin";
    model_ = model;
    auto ends = write_meeting(home_.path(), home_ / "mic.wav", home_ / "system.wav");
    ASSERT_TRUE(ends) << ends.error();
    ends_ = *ends;

    // Installed in the profile as a finished download leaves it, under a
    // test catalogue that lists it.
    const fs::path installed = profile_ / "models" / model_file_;
    fs::create_directories(installed.parent_path());
    fs::copy_file(model, installed);
    const std::string bytes = file_bytes(installed);
    const std::string sha256 = common::hex_encode(common::sha256(bytes));
    std::ofstream(home_ / "catalogue.json")
        << fmt::format(R"({{"models":[{{"id":"{0}","display_name":"{1}","kind":"whisper",)"
                       R"("files":[{{"name":"{0}","sha256":"{2}","size_bytes":{3}}}]}}]}})",
                       model_file_, size_, sha256, bytes.size());
    std::ofstream(installed.string() + ".verified") << sha256 << "  " << model_file_ << "\n";

    auto desktop = DesktopSession::start(home_.path(), Rendering::Software);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    Environment env = {{"TAMSU_PROFILE_DIR", profile_.path().string()},
                       {"TAMSU_TEST_MODEL_CATALOGUE", (home_ / "catalogue.json").string()},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    server_ = testing::start_test_sound_server(*desktop_, env);
    ASSERT_TRUE(server_);
    auto driver = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_until(kReady, kLoad)) << "the main page did not load";
  }

  // The program goes before its sound server.
  void TearDown() override {
    driver_.reset();
    server_.reset();
  }

  fs::path session_of(const std::string& id) const { return profile_ / "sessions" / id; }

  // The program's log lines that hold any of `words` (the log keeps no
  // meeting text).
  std::string program_log_lines(const std::vector<std::string>& words) const {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(profile_ / "logs", ec)) {
      std::istringstream lines(file_bytes(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        for (const std::string& word : words) {
          if (line.find(word) != std::string::npos) {
            out += line + "\n";
            break;
          }
        }
      }
    }
    return out;
  }

  // Starts a command whose answer may take minutes; the page keeps it.
  std::string invoke_and_wait(const std::string& command, const std::string& args,
                              std::chrono::seconds limit) {
    WebDriver& driver = *driver_;
    const std::string sent = testing::answer_text(driver.execute(
        "window.answer = undefined; window.__TAMSU__.invoke(" + js_string(command) + ", " + args +
        ").then((r) => { window.answer = JSON.stringify(r); },"
        " (e) => { window.answer = JSON.stringify({rejected: e}); }); return true;"));
    if (sent != "true") return "not sent: " + sent;
    if (!driver.wait_until("return window.answer !== undefined", limit))
      return fmt::format("no answer in {} s", limit.count());
    auto answer = driver.execute("return window.answer");
    return answer && answer->as_string() ? *answer->as_string() : testing::answer_text(answer);
  }

  // whisper-cli's text of one track file, at the engine's decoding
  // settings: greedy with one candidate, no carried context, non-speech
  // tokens suppressed, whisper.cpp's own fallback thresholds, two threads.
  std::string whisper_cli(const fs::path& wav, const std::string& name, int threads) {
    // Its text file, not its output: the back ends' loading talks there too.
    const fs::path out = home_ / ("whisper-cli-" + name);
    const auto run = tamsu::testing::run_program_capturing({TAMSU_WHISPER_CLI,
                                                            "-m",
                                                            model_.string(),
                                                            "-f",
                                                            wav.string(),
                                                            "-l",
                                                            "en",
                                                            "-t",
                                                            std::to_string(threads),
                                                            "-bs",
                                                            "1",
                                                            "-bo",
                                                            "1",
                                                            "-mc",
                                                            "0",
                                                            "-sns",
                                                            "-et",
                                                            "2.4",
                                                            "-nth",
                                                            "0.6",
                                                            "-nt",
                                                            "-np",
                                                            "-otxt",
                                                            "-of",
                                                            out.string()});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return file_bytes(out.string() + ".txt");
  }

  // The threads of the last Whisper engine the program loaded (the batch
  // pass's), as its log says; 2 when it says nothing.
  int batch_threads() const {
    const std::string lines = program_log_lines({"whisper engine: model="});
    const std::size_t at = lines.rfind("threads=");
    return at == std::string::npos ? 2 : std::atoi(lines.c_str() + at + 8);
  }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  tamsu::testing::TempDir profile_{"tamsu-profile"};
  SpeechEnds ends_;
  std::string size_;
  std::string model_file_;
  fs::path model_;
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<tamsu::testing::PipeWireHarness> server_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(RealMeetingWindows, FinalizedTracksReadAsWellAsWhisperCliAndNoSentenceIsMissing) {
  WebDriver& driver = *driver_;
  std::uint64_t mic = 0;
  std::uint64_t speakers = 0;
  auto sources = json::parse_json(page_invoke(driver, "list_audio_sources"));
  ASSERT_TRUE(sources && sources->as_list());
  for (const json::JsonValue& source : *sources->as_list()) {
    const std::string name = *source.find("node_name")->as_string();
    if (name == "t_mic") mic = *source.find("id")->as_u64();
    if (name == "t_out.monitor") speakers = *source.find("id")->as_u64();
  }
  ASSERT_TRUE(mic != 0 && speakers != 0) << page_invoke(driver, "list_audio_sources");
  // Sessions are sealed: the vault made for this machine, whose key this
  // process takes in too.
  ASSERT_EQ(page_invoke(driver, "init_vault_machine_mode"), "null");
  ASSERT_TRUE(open_profile_key(home_.path(), profile_.path()));

  const std::string started = page_invoke(
      driver, "start_recording",
      fmt::format(R"({{"req":{{"mic_source_id":{},"system_source_id":{}}}}})", mic, speakers));
  auto snapshot = json::parse_json(started);
  ASSERT_TRUE(snapshot && snapshot->find("session_id")) << started;
  // The installed model transcribes live.
  EXPECT_NE(*snapshot->find("live_mode_label")->as_string(), "off") << started;
  const std::string id = *snapshot->find("session_id")->as_string();
  auto to_mic = server_->play("t_mic_sink", home_ / "mic.wav");
  ASSERT_TRUE(to_mic) << to_mic.error();
  auto to_speakers = server_->play("t_out", home_ / "system.wav");
  ASSERT_TRUE(to_speakers) << to_speakers.error();
  for (auto* player : {&*to_mic, &*to_speakers}) {
    auto played = player->wait_for(std::chrono::seconds(120));
    ASSERT_TRUE(played) << "the player did not end";
  }
  // A busy machine's live engine runs behind the audio. The recording is
  // paused at the meeting's end (no more session time, which the promotion
  // would count as a stretch without lines) while the engine works through
  // what it has been given, until each track's last words are final or its
  // lines stop coming for 20 s (on two processors shared with a build, 5 s
  // without a line ended the wait while the microphone's last words were
  // still being decoded); the stop then leaves it only a short final decode
  // within its grace.
  const std::string paused = page_invoke(driver, "pause_recording");
  ASSERT_EQ(paused.find("rejected"), std::string::npos) << paused;
  struct Progress {
    std::size_t lines = 0;
    bool settled = false;
  };
  const auto progress = [&] {
    Progress now;
    auto lines =
        records::read_live_transcript_file(session_of(id) / records::kLiveTranscriptFileName);
    if (!lines) return now;
    now.lines = lines->size();
    bool mic_done = false;
    bool system_done = false;
    for (const auto& line : *lines) {
      if (!line.final) continue;
      if (line.track == records::Track::Mic && line.end_ms + 1500 >= ends_.mic_ms) mic_done = true;
      if (line.track == records::Track::System && line.end_ms + 1500 >= ends_.system_ms)
        system_done = true;
    }
    now.settled = mic_done && system_done;
    return now;
  };
  const auto playing_ended = std::chrono::steady_clock::now();
  Progress seen = progress();
  auto last_line_at = playing_ended;
  while (!seen.settled &&
         std::chrono::steady_clock::now() - playing_ended < std::chrono::seconds(60) &&
         std::chrono::steady_clock::now() - last_line_at < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Progress now = progress();
    if (now.lines != seen.lines) last_line_at = std::chrono::steady_clock::now();
    seen = now;
  }
  std::cout << fmt::format("live lines {} {} ms after the meeting's end\n",
                           seen.settled ? "settled" : "still open",
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - playing_ended)
                               .count());
  const std::string stopped = invoke_and_wait("stop_recording", "{}", std::chrono::seconds(60));
  auto folder = json::parse_json(stopped);
  ASSERT_TRUE(folder && folder->as_string()) << stopped;
  const fs::path session = *folder->as_string();

  const std::string finalized =
      invoke_and_wait("recording_finalize_and_summarize",
                      R"({"req":{"session_id":)" + js_string(id) + R"(,"skip_label_gate":true}})",
                      std::chrono::seconds(300));
  ASSERT_TRUE(finalized.starts_with(R"({"status":"completed")")) << finalized;
  auto live = read_transcript(session);
  ASSERT_TRUE(live) << live.error();
  // The live lines passed the promotion gate: no batch pass ran.
  EXPECT_EQ(live->first, "live") << program_log_lines({"live pipeline", "promot", "settled"});

  const std::string transcribed = invoke_and_wait(
      "transcribe",
      R"({"req":{"session_id":)" + js_string(id) + R"(,"model":)" + js_string(model_file_) + "}}",
      std::chrono::seconds(300));
  ASSERT_EQ(transcribed.find("rejected"), std::string::npos) << transcribed;
  auto batch = read_transcript(session);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_NE(batch->first, "live");

  std::string figures = fmt::format("model {} (far end: {}):", size_, ends_.far_end_voices);
  RecordProperty("far_end_voices", ends_.far_end_voices);
  const int threads = batch_threads();
  // Edits against the known words, over both tracks.
  double known_words = 0;
  double finalized_edits = 0;
  double cli_edits = 0;
  std::string texts;
  for (const bool on_mic : {true, false}) {
    const std::string name = on_mic ? "mic" : "system";
    const std::string known = known_text(on_mic);
    std::string wav;
    for (const auto& [track, part] : batch->second)
      if (track == name) wav = part.wav;
    ASSERT_FALSE(wav.empty()) << "no " << name << " track in the batch transcript";
    ASSERT_EQ(batch->second.size(), 2u) << "one chunk of two tracks expected";
    const fs::path plain = home_ / (name + "-track.wav");
    ASSERT_TRUE(unseal_track(session / wav, plain));
    if (on_mic) {
      // Nothing of the far end reaches this microphone: the canceller must
      // leave the user's words as recorded, the last one under the far end.
      auto recorded = sealfile::testing::read_session_track(session / "chunks/0001/mic.wav");
      auto cancelled = sealfile::testing::read_session_track(session / wav);
      ASSERT_TRUE(recorded && cancelled);
      std::string lost;
      for (const auto& stretch :
           tamsu::testing::quieter_stretches(recorded->samples, cancelled->samples, 10.0))
        lost += fmt::format(" {:.2f} s ({:.0f} dB)", stretch.at_seconds, stretch.down_db);
      EXPECT_TRUE(lost.empty()) << wav << " is more than 10 dB below mic.wav at" << lost;
    }
    const std::string cli = whisper_cli(plain, name, threads);
    // The same reading of the file that was played in: what the recording
    // itself (the sound server, resampling, echo cancellation) costs, beside
    // the bound, recorded only.
    const std::string played = whisper_cli(home_ / (name + ".wav"), name + "-played", threads);
    const std::string finalized_text = track_text(batch->second, name);
    const std::string live_text = track_text(live->second, name);
    const double cli_rate = word_error_rate(words_of(known), words_of(cli));
    const double finalized_rate = word_error_rate(words_of(known), words_of(finalized_text));
    const double live_rate = word_error_rate(words_of(known), words_of(live_text));
    const double played_rate = word_error_rate(words_of(known), words_of(played));
    figures += fmt::format(
        " {}: finalized {:.3f}, live promoted {:.3f}, whisper-cli {:.3f} (on the played file "
        "{:.3f});",
        name, finalized_rate, live_rate, cli_rate, played_rate);
    RecordProperty(name + "_finalized_wer", fmt::format("{:.3f}", finalized_rate));
    RecordProperty(name + "_live_wer", fmt::format("{:.3f}", live_rate));
    RecordProperty(name + "_whisper_cli_wer", fmt::format("{:.3f}", cli_rate));
    RecordProperty(name + "_played_whisper_cli_wer", fmt::format("{:.3f}", played_rate));
    const auto size = static_cast<double>(words_of(known).size());
    known_words += size;
    finalized_edits += finalized_rate * size;
    cli_edits += cli_rate * size;
    texts += fmt::format("\n{} finalized: {}\n{} whisper-cli: {}\n{} played, whisper-cli: {}", name,
                         finalized_text, name, cli, name, played);
    for (const Turn& turn : kTurns) {
      if (turn.mic != on_mic) continue;
      EXPECT_TRUE(sentence_heard(turn.text, words_of(finalized_text)))
          << "finalized " << name << " misses: " << turn.text << "\nheard: " << finalized_text;
      EXPECT_TRUE(sentence_heard(turn.text, words_of(live_text)))
          << "live " << name << " misses: " << turn.text << "\nheard: " << live_text;
    }
  }
  std::cout << figures << texts << "\n";
  // At most two words of the meeting's 50 (4 points) more than whisper-cli
  // misreads on the same files. The batch pass decodes each track with its
  // long silences cut where whisper-cli reads the whole file, so the tiny
  // model's close calls fall differently: over many runs the two differed
  // by up to two words either way, and a bound of one word (two points)
  // failed 2 runs of 13. A pass that drops or garbles speech is
  // far beyond it (the old entropy threshold cost 15 points), and a missing
  // sentence fails below. The live lines are held to every sentence only:
  // the sliding window loses words where it commits
  // (docs/benchmarks-transcription.md); their rate is recorded, not bounded.
  EXPECT_LE(finalized_edits, cli_edits + 2.0 + 1e-9) << "the texts are printed above";
}

}  // namespace
}  // namespace tamsu::shell
