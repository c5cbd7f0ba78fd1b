// A meeting of known text on a real speech model, through the whole
// program: two tracks of speech (the far end's three voices on the
// speakers, the user on the microphone, with pauses and one overlap)
// played into the private sound server's devices while the running program
// records them (this fixture: the program in its window on a private
// desktop and sound server, the model installed in its profile). The far
// end speaks with three real neural voices (piper-tts with the piper
// voices the test-data tool fetched, common/testing/piper_say.py); a voice
// that is not there, or piper-tts not loading, leaves that line to its
// espeak-ng voice, as the log says. The user speaks with espeak-ng, a synthesiser unlike all three,
// so no far-end voice is heard on the microphone too.
//
// The model is whisper-tiny from the test-data tool
// (models/testing/fetch_test_models.py, $TAMSU_TEST_MODELS_DIR); without it
// the cases skip. TAMSU_REAL_MEETING_MODEL=base runs it on the base model
// for the figures in docs/benchmarks-transcription.md.
#pragma once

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
using testing::file_bytes;
using testing::js_string;
using testing::page_invoke;
using testing::WebDriver;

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

class RealMeetingWindows : public testing::OwnDesktopTest {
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

    start_program_with_sound(TAMSU_AUTOMATION_PROGRAM,
                             {{"TAMSU_TEST_MODEL_CATALOGUE", (home_ / "catalogue.json").string()}});
  }

  fs::path session_of(const std::string& id) const { return profile_ / "sessions" / id; }

  // Finds the microphone and the speakers' monitor the meeting is played
  // into, makes the vault for this machine (sessions are sealed; this
  // process takes its key in too) and starts recording the two: the
  // start's answer, or an empty text after a failure it reported.
  std::string start_meeting_recording() {
    WebDriver& driver = *driver_;
    std::uint64_t mic = 0;
    std::uint64_t speakers = 0;
    const std::string listed = page_invoke(driver, "list_audio_sources");
    auto sources = json::parse_json(listed);
    if (sources && sources->as_list()) {
      for (const json::JsonValue& source : *sources->as_list()) {
        const std::string name = *source.find("node_name")->as_string();
        if (name == "t_mic") mic = *source.find("id")->as_u64();
        if (name == "t_out.monitor") speakers = *source.find("id")->as_u64();
      }
    }
    if (mic == 0 || speakers == 0) {
      ADD_FAILURE() << "the meeting's devices are not listed: " << listed;
      return {};
    }
    const std::string vault = page_invoke(driver, "init_vault_machine_mode");
    if (vault != "null") {
      ADD_FAILURE() << "init_vault_machine_mode: " << vault;
      return {};
    }
    if (auto opened = open_profile_key(home_.path(), profile_.path()); !opened) {
      ADD_FAILURE() << opened.error();
      return {};
    }
    return page_invoke(
        driver, "start_recording",
        fmt::format(R"({{"req":{{"mic_source_id":{},"system_source_id":{}}}}})", mic, speakers));
  }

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

  SpeechEnds ends_;
  std::string size_;
  std::string model_file_;
  fs::path model_;
};

}  // namespace
}  // namespace tamsu::shell
