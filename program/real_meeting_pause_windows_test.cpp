// The meeting recorded with two pauses, one mid-sentence and one that
// starts in a silence and takes the beginning of the next turn, then
// finalized and transcribed again by the batch pass. Every turn whose start
// was recorded must sit in the transcript where the meeting's audio holds
// it: its place in the played files less the pauses before it, against the
// first turn, before any pause, within 300 ms in the batch transcript (on
// whisper-tiny the turns sat within 100 ms of each other, pauses or none)
// and within 1.5 s in the live lines the recording wrote (below). The
// batch transcript holds none of the words said while paused, and capture's
// stamps put each pause between the pause's answer and the resume's
// sending.
#include <map>
#include <optional>

#include "real_meeting.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::shell {
namespace {

using namespace std::chrono_literals;

using Span = std::pair<double, double>;  // ms in a played file

// The stretches of a track louder than silence, split where it is quiet
// for half a second or more: the turns of that track, in order.
std::vector<Span> loud_spans(const std::vector<float>& samples) {
  std::vector<Span> spans;
  constexpr std::size_t kBlock = 160;
  std::optional<double> from;
  double last_loud = 0;
  for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
    float peak = 0;
    for (std::size_t i = at; i < at + kBlock; ++i) peak = std::max(peak, std::abs(samples[i]));
    const double ms = static_cast<double>(at) / 16.0;
    if (peak > 0.02f) {
      if (!from) from = ms;
      last_loud = ms + 10;
    } else if (from && ms - last_loud >= 500) {
      spans.emplace_back(*from, last_loud);
      from.reset();
    }
  }
  if (from) spans.emplace_back(*from, last_loud);
  return spans;
}

std::vector<Span> loud_spans(const fs::path& wav) {
  auto samples = tamsu::testing::read_pcm16_wav(wav);
  return samples ? loud_spans(*samples) : std::vector<Span>();
}

// Where the recording of one track stopped and started again, in ms on the
// sound server's clock, as capture stamped it: from the end of each
// chunk's file (its first frame's stamp and the samples framed after it,
// as the manifest holds them) to the start of the next one's (its first
// frame's stamp less the silence its file starts with to place that frame:
// the file starts where the recording resumed, also when the sound server
// delivers the first samples after that late). Nothing when a chunk lacks
// its stamp, count or file.
std::optional<std::vector<Span>> breaks_on_clock(const fs::path& session,
                                                 const records::SessionManifest& manifest,
                                                 bool mic) {
  std::vector<Span> breaks;
  for (std::size_t i = 0; i + 1 < manifest.chunks.size(); ++i) {
    const records::ChunkManifest& before = manifest.chunks[i];
    const records::ChunkManifest& after = manifest.chunks[i + 1];
    const auto stamp = mic ? before.mic_host_ns : before.system_host_ns;
    const auto samples = mic ? before.mic_samples : before.system_samples;
    const auto next = mic ? after.mic_host_ns : after.system_host_ns;
    const auto next_samples = mic ? after.mic_samples : after.system_samples;
    auto next_file = sealfile::testing::read_session_track(
        session / (mic ? after.mic_wav_relative : after.system_wav_relative));
    if (!stamp || !samples || !next || !next_samples || !next_file) return std::nullopt;
    const std::size_t lead =
        next_file->samples.size() - std::min<std::size_t>(next_file->samples.size(), *next_samples);
    breaks.emplace_back(static_cast<double>(*stamp) / 1e6 + static_cast<double>(*samples) / 16.0,
                        static_cast<double>(*next) / 1e6 - static_cast<double>(lead) / 16.0);
  }
  return breaks;
}

// Where one track of a chunk turns loud, in ms on the sound server's
// clock: each louder stretch of its file placed by the chunk's stamp (the
// file starts with the silence that places its first frame at it).
// Nothing when the chunk lacks its stamp, count or file.
std::optional<std::vector<double>> onsets_on_clock(const fs::path& session,
                                                   const records::ChunkManifest& chunk, bool mic) {
  auto track = sealfile::testing::read_session_track(
      session / (mic ? chunk.mic_wav_relative : chunk.system_wav_relative));
  const auto stamp = mic ? chunk.mic_host_ns : chunk.system_host_ns;
  const auto framed = mic ? chunk.mic_samples : chunk.system_samples;
  if (!track || !stamp || !framed) return std::nullopt;
  std::vector<float> samples(track->samples.size());
  std::transform(track->samples.begin(), track->samples.end(), samples.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
  const double lead_ms =
      static_cast<double>(track->samples.size() -
                          std::min<std::size_t>(track->samples.size(), *framed)) /
      16.0;
  std::vector<double> onsets;
  for (const Span& span : loud_spans(samples))
    onsets.push_back(static_cast<double>(*stamp) / 1e6 - lead_ms + span.first);
  return onsets;
}

// The sound server's clock, in ms, at the start of the played files: where
// chunk 1's system track first turns loud (the first turn), on the clock,
// less where that turn starts in the played file.
std::optional<double> played_from_on_clock(const fs::path& session,
                                           const records::SessionManifest& manifest,
                                           double first_turn_ms) {
  if (manifest.chunks.empty()) return std::nullopt;
  const auto onsets = onsets_on_clock(session, manifest.chunks.front(), false);
  if (!onsets || onsets->empty()) return std::nullopt;
  return onsets->front() - first_turn_ms;
}

struct HeardWord {
  std::string word;  // as words_of gives it
  double ms = 0;     // on the meeting's time line
};

// One track's words in transcript.json, on the meeting's time line: each
// chunk after the ones before it, at the length its track files hold (the
// meeting's audio, chunk after chunk).
std::vector<HeardWord> heard_words(const fs::path& session, const std::string& name) {
  std::vector<HeardWord> out;
  auto bytes = sealfile::read_session_file(session / "transcript.json");
  if (!bytes) return out;
  auto value = json::parse_json(std::string(bytes->begin(), bytes->end()));
  if (!value || value->find("chunks") == nullptr) return out;
  std::map<std::uint64_t, double> starts;
  double at = 0;
  for (std::uint64_t index = 1;; ++index) {
    const fs::path dir = session / "chunks" / fmt::format("{:04}", index);
    if (!fs::exists(dir)) break;
    starts[index] = at;
    std::size_t longest = 0;
    for (const char* file : {"mic.wav", "system.wav"}) {
      auto track = sealfile::testing::read_session_track(dir / file);
      if (track) longest = std::max(longest, track->samples.size());
    }
    at += static_cast<double>(longest) / 16.0;
  }
  for (const json::JsonValue& chunk : *value->find("chunks")->as_list()) {
    const double start = starts[*chunk.find("chunk_index")->as_u64()];
    for (const json::JsonValue& track : *chunk.find("tracks")->as_list()) {
      std::string track_name = *track.find("track")->as_string();
      if (track_name == "mic_aec") track_name = "mic";
      if (track_name != name) continue;
      for (const json::JsonValue& segment : *track.find("segments")->as_list()) {
        for (const json::JsonValue& word : *segment.find("words")->as_list()) {
          for (const std::string& w : words_of(*word.find("text")->as_string()))
            out.push_back({w, start + static_cast<double>(*word.find("start_ms")->as_u64())});
        }
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HeardWord& a, const HeardWord& b) { return a.ms < b.ms; });
  return out;
}

// One track's final words in the live transcript the recording wrote
// (live_transcript.jsonl, whatever finalization made of it since), on the
// meeting's time line as the live engine stamps them; a line without
// word times at its own start.
std::vector<HeardWord> live_heard_words(const fs::path& session, const std::string& name) {
  std::vector<HeardWord> out;
  auto lines = records::read_live_transcript_file(session / records::kLiveTranscriptFileName);
  if (!lines) return out;
  const records::Track track = name == "mic" ? records::Track::Mic : records::Track::System;
  for (const records::LiveTranscriptLine& line : *lines) {
    if (!line.final || line.track != track) continue;
    if (line.words.empty()) {
      for (const std::string& w : words_of(line.text))
        out.push_back({w, static_cast<double>(line.start_ms)});
      continue;
    }
    for (const records::Word& word : line.words)
      for (const std::string& w : words_of(word.text))
        out.push_back({w, static_cast<double>(word.start_ms)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HeardWord& a, const HeardWord& b) { return a.ms < b.ms; });
  return out;
}

// Where a turn begins among a track's words: its first two words heard
// one after the other; else its second and third, after the word heard
// before them (the first, misheard) when that is less than 800 ms earlier.
std::optional<double> turn_heard_at(const std::vector<HeardWord>& heard, const Turn& turn) {
  const std::vector<std::string> said = words_of(turn.text);
  if (said.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i + 1 < heard.size(); ++i)
    if (heard[i].word == said[0] && heard[i + 1].word == said[1]) return heard[i].ms;
  for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
    if (heard[i].word != said[1] || heard[i + 1].word != said[2]) continue;
    return i > 0 && heard[i].ms - heard[i - 1].ms < 800 ? heard[i - 1].ms : heard[i].ms;
  }
  return std::nullopt;
}

TEST_F(RealMeetingWindows, AfterPausesEveryTurnSitsWhereTheMeetingsAudioHoldsIt) {
  WebDriver& driver = *driver_;
  std::vector<Span> turns;
  {
    const std::vector<Span> mic_spans = loud_spans(home_ / "mic.wav");
    const std::vector<Span> system_spans = loud_spans(home_ / "system.wav");
    std::size_t on_mic = 0;
    std::size_t on_system = 0;
    for (const Turn& turn : kTurns) {
      const std::vector<Span>& spans = turn.mic ? mic_spans : system_spans;
      std::size_t& next = turn.mic ? on_mic : on_system;
      ASSERT_LT(next, spans.size()) << "the played files do not hold every turn";
      turns.push_back(spans[next++]);
    }
  }
  // When the pauses are asked for and ended: mid-sentence, from the middle
  // of the first turn to just before the second; and from the silence
  // after the third turn over the start of the fourth, to just before the
  // fifth.
  const std::vector<Span> planned = {
      {(turns[0].first + turns[0].second) / 2, turns[1].first - 300},
      {turns[2].second + 150, std::min(turns[2].second + 2650, turns[4].first - 300)}};

  const std::string started = start_meeting_recording();
  auto snapshot = json::parse_json(started);
  ASSERT_TRUE(snapshot && snapshot->find("session_id")) << started;
  const std::string id = *snapshot->find("session_id")->as_string();
  auto to_mic = sound_->play("t_mic_sink", home_ / "mic.wav");
  auto to_speakers = sound_->play("t_out", home_ / "system.wav");
  const auto played_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(to_mic && to_speakers);
  const auto since = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - played_at)
        .count();
  };
  // Each pause from its answer to the resume's sending, in ms of the
  // monotonic clock capture stamps its frames on (steady_clock's): the
  // least the recording can have left out.
  const auto monotonic_ms = [] {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::vector<Span> pressed;
  for (const auto& [from, to] : planned) {
    while (since() < from) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(page_invoke(driver, "pause_recording").find("rejected"), std::string::npos);
    const double answered = monotonic_ms();
    while (since() < to) std::this_thread::sleep_for(5ms);
    pressed.emplace_back(answered, monotonic_ms());
    ASSERT_EQ(page_invoke(driver, "resume_recording").find("rejected"), std::string::npos);
  }
  for (auto* player : {&*to_mic, &*to_speakers}) ASSERT_TRUE(player->wait_for(120s));
  // Time for the live engine to finish the last turn (see the other case):
  // until each track's last words are in a final line, at most 8 s. The
  // live lines stand on the meeting's time line, which the pauses left
  // out, and the played files' ends do not.
  double paused_ms = 0;
  for (const auto& [from, to] : planned) paused_ms += to - from;
  const auto live_settled = [&] {
    auto lines =
        records::read_live_transcript_file(session_of(id) / records::kLiveTranscriptFileName);
    if (!lines) return false;
    bool mic_done = false;
    bool system_done = false;
    for (const records::LiveTranscriptLine& line : *lines) {
      if (!line.final) continue;
      const double reaches = line.end_ms + paused_ms + 1500;
      if (line.track == records::Track::Mic && reaches >= ends_.mic_ms) mic_done = true;
      if (line.track == records::Track::System && reaches >= ends_.system_ms) system_done = true;
    }
    return mic_done && system_done;
  };
  const auto playing_ended = std::chrono::steady_clock::now();
  bool settled = live_settled();
  while (!settled && std::chrono::steady_clock::now() - playing_ended < 8s) {
    std::this_thread::sleep_for(100ms);
    settled = live_settled();
  }
  std::cout << fmt::format("live lines {} {} ms after the meeting's end\n",
                           settled ? "settled" : "still open",
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - playing_ended)
                               .count());
  const std::string stopped = invoke_and_wait("stop_recording", "{}", 60s);
  ASSERT_TRUE(stopped.starts_with("\"")) << stopped;
  const fs::path session = session_of(id);
  const std::string finalized = invoke_and_wait(
      "recording_finalize_and_summarize",
      R"({"req":{"session_id":)" + js_string(id) + R"(,"skip_label_gate":true}})", 300s);
  ASSERT_TRUE(finalized.starts_with(R"({"status":"completed")")) << finalized;

  // Each pause as the recording holds it, in ms of the played files, for
  // each track: where capture's stamps say its audio stopped and resumed
  // (the commands' round trips, which a loaded machine stretches, are no
  // measure of it).
  std::map<bool, std::vector<Span>> pauses;
  {
    auto bytes = sealfile::read_session_file(session / "manifest.json");
    ASSERT_TRUE(bytes) << bytes.error().display();
    auto manifest = records::decode_session_manifest(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(manifest);
    const auto played_from = played_from_on_clock(session, *manifest, turns[0].first);
    ASSERT_TRUE(played_from) << "chunk 1 holds no stamped first turn";
    std::string figures;
    for (const bool mic : {true, false}) {
      const auto breaks = breaks_on_clock(session, *manifest, mic);
      ASSERT_TRUE(breaks) << "a chunk lacks its stamp, its count or its file";
      std::vector<Span> long_breaks;
      for (const auto& [from, to] : *breaks) {
        pauses[mic].emplace_back(from - *played_from, to - *played_from);
        figures += fmt::format(" {} {:.0f}-{:.0f};", mic ? "mic" : "system", from - *played_from,
                               to - *played_from);
        if (to - from > 1000) long_breaks.emplace_back(from, to);
      }
      ASSERT_EQ(long_breaks.size(), 2U)
          << "the two pauses, as the recording holds them:" << figures;
      // Nothing recorded after a pause was answered nor before its resume
      // was sent, but for one capture period (64 ms) and the stamps' own
      // jitter: the recording's own side of the pause, whatever the players
      // did.
      for (std::size_t k = 0; k < pressed.size(); ++k) {
        EXPECT_LE(long_breaks[k].first, pressed[k].first + 100)
            << (mic ? "mic" : "system") << " recorded " << long_breaks[k].first - pressed[k].first
            << " ms past pause " << k << "'s answer";
        EXPECT_GE(long_breaks[k].second, pressed[k].second - 100)
            << (mic ? "mic" : "system") << " recorded " << pressed[k].second - long_breaks[k].second
            << " ms before resume " << k << " was sent";
        figures += fmt::format(
            " {} pause {}: stopped {:.0f} ms after its answer, resumed {:.0f} "
            "ms after its sending;",
            mic ? "mic" : "system", k, long_breaks[k].first - pressed[k].first,
            long_breaks[k].second - pressed[k].second);
      }
    }
    figures += fmt::format(
        " played files started {:.0f} ms after the players were spawned;",
        *played_from -
            std::chrono::duration<double, std::milli>(played_at.time_since_epoch()).count());
    // How late each turn whose start was recorded reached the sound server
    // against its place in the played files (the players' lag, or a
    // recording that placed its audio late: the same figure).
    for (std::size_t i = 0; i < std::size(kTurns); ++i) {
      const auto& held = pauses[kTurns[i].mic];
      if (std::any_of(held.begin(), held.end(), [&](const Span& pause) {
            return pause.first <= turns[i].first + 500 && turns[i].first < pause.second;
          }))
        continue;
      const double expected = *played_from + turns[i].first;
      std::optional<double> nearest;
      for (const records::ChunkManifest& chunk : manifest->chunks) {
        for (const double onset :
             onsets_on_clock(session, chunk, kTurns[i].mic).value_or(std::vector<double>{})) {
          if (!nearest || std::abs(onset - expected) < std::abs(*nearest - expected))
            nearest = onset;
        }
      }
      if (nearest && std::abs(*nearest - expected) < 2000)
        figures +=
            fmt::format(" turn {} reached the server {:.0f} ms late;", i, *nearest - expected);
    }
    std::cout << "planned pauses: " << planned[0].first << "-" << planned[0].second << ", "
              << planned[1].first << "-" << planned[1].second << "; recorded:" << figures << "\n";
  }

  // Each turn's place in the played files less the pauses before it, less
  // where the transcript puts it: the same for every turn.
  using Words = std::vector<HeardWord> (*)(const fs::path&, const std::string&);
  const auto check = [&](const char* transcript, Words words, bool every_turn, double bound_ms) {
    SCOPED_TRACE(transcript);
    std::optional<double> first;
    std::string figures;
    for (std::size_t i = 0; i < std::size(kTurns); ++i) {
      double removed = 0;
      bool start_paused = false;
      for (const auto& [from, to] : pauses[kTurns[i].mic]) {
        if (to <= turns[i].first) removed += to - from;
        if (from <= turns[i].first && turns[i].first < to) start_paused = true;
      }
      if (start_paused) continue;
      const auto heard = turn_heard_at(words(session, kTurns[i].mic ? "mic" : "system"), kTurns[i]);
      if (!heard) {
        EXPECT_FALSE(every_turn) << "turn " << i << " not found: " << kTurns[i].text;
        continue;
      }
      const double offset = turns[i].first - removed - *heard;
      figures += fmt::format(" turn {}: {:.0f} ms;", i, offset);
      if (!first) first = offset;
      EXPECT_NEAR(offset, *first, bound_ms)
          << "turn " << i << " is off by " << offset - *first << " ms against the first";
    }
    ASSERT_TRUE(first) << "the first turn was not found";
    std::cout << transcript << ", played less pauses less heard:" << figures << "\n";
  };
  // The live lines may lose words where they commit: only the turns found.
  // And the live decoder times the first word after the short silence a
  // pause leaves behind up to a second early (909 and 1019 ms in two runs
  // of five, the batch pass's time within 100 ms of the others in all of
  // them): held to less than either pause's length, which a time counting
  // the pause would be off by.
  check("live", live_heard_words, false, 1500.0);
  const std::string transcribed = invoke_and_wait(
      "transcribe",
      R"({"req":{"session_id":)" + js_string(id) + R"(,"model":)" + js_string(model_file_) + "}}",
      300s);
  ASSERT_EQ(transcribed.find("rejected"), std::string::npos) << transcribed;
  check("batch", heard_words, true, 300.0);
  // Said only while paused: the end of the first turn, the start of the
  // fourth.
  for (const auto& [track, words] :
       {std::pair{"system", std::vector<std::string>{"planning", "today"}},
        std::pair{"mic", std::vector<std::string>{"ask", "team"}}}) {
    for (const HeardWord& heard : heard_words(session, track)) {
      EXPECT_EQ(std::find(words.begin(), words.end(), heard.word), words.end())
          << track << " holds \"" << heard.word << "\", said while paused, at " << heard.ms
          << " ms";
    }
  }
}

}  // namespace
}  // namespace tamsu::shell
