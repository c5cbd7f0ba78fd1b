// The meeting (real_meeting.hpp) recorded and finalized. The live
// transcript the finalization promotes and the batch pass's transcript are
// scored per track against the known text, beside whisper.cpp's own
// whisper-cli on the same track files, the same model and the engine's
// decoding settings: the batch pass may misread at most two words more
// than whisper-cli, and neither transcript may miss a sentence. The
// microphone hears nothing of the speakers, so its echo-cancelled track
// must keep every 100 ms of the user's words within 10 dB of the recorded
// microphone.
#include "real_meeting.hpp"

namespace tamsu::shell {
namespace {

TEST_F(RealMeetingWindows, FinalizedTracksReadAsWellAsWhisperCliAndNoSentenceIsMissing) {
  WebDriver& driver = *driver_;
  const std::string started = start_meeting_recording();
  auto snapshot = json::parse_json(started);
  ASSERT_TRUE(snapshot && snapshot->find("session_id")) << started;
  // The installed model transcribes live.
  EXPECT_NE(*snapshot->find("live_mode_label")->as_string(), "off") << started;
  const std::string id = *snapshot->find("session_id")->as_string();
  auto to_mic = sound_->play("t_mic_sink", home_ / "mic.wav");
  ASSERT_TRUE(to_mic) << to_mic.error();
  auto to_speakers = sound_->play("t_out", home_ / "system.wav");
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
  // The live lines passed the promotion gate: no batch pass ran. A machine
  // too busy to end both tracks' last decodes within the stop's 10 s has
  // the stop cut a track off: that live transcript lacks the track's last
  // lines, and the finalization rightly transcribes the meeting again (on
  // two processors shared with five busy processes 1 run of 9, with eight
  // 2 of 4).
  const std::string promotion = program_log_lines({"live pipeline", "promot"});
  if (promotion.find("track tasks still running after") == std::string::npos) {
    EXPECT_EQ(live->first, "live") << promotion;
  } else {
    std::cout << "the stop cut a live track off; the live lines were not promoted\n";
    EXPECT_NE(promotion.find("line(s) while recording"), std::string::npos) << promotion;
  }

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
