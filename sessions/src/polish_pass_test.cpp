/*
 * Runs the polishing pass against a scripted chat model on a small session in a temporary folder,
 * then reads the files back and compares texts, edit stamps, counts and requests. The helpers
 * parse the numbered lines out of the prompt that the pass built and answer with a "cleaned" list,
 * so a reply depends on what was really sent. The fixture writes one transcript to both
 * transcript.json and transcript.dedup.json, and a test sets its responder before it starts the
 * pass. Later tests check threads and batch order, a transcript that changes during the pass, and
 * errors that must come before the first request.
 */
#include "tamsu/sessions/polish_pass.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "session_fixtures.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sessions/dedup_pass.hpp"
#include "tamsu/sessions/speakers.hpp"
#include "tamsu/summarize/fake_chat_transport.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;
using records::TranscriptTrack;
using summarize::FakeChatTransport;

// The texts of a polish prompt's "  [i] (label): text" lines, in order.
std::vector<std::string> prompt_texts(const std::string& user) {
  // For "\n  [0] (Me): me\n" the text starts three characters after the "): " that closes the
  // label and runs to the line's end. The first "): " after the index is taken, so a text
  // containing the same characters stays whole.
  std::vector<std::string> texts;
  std::size_t at = 0;
  while ((at = user.find("\n  [", at)) != std::string::npos) {
    const std::size_t colon = user.find("): ", at);
    const std::size_t end = user.find('\n', colon);
    texts.push_back(user.substr(colon + 3, end - colon - 3));
    // The search goes on from the newline itself, not from behind it, because that newline is also
    // the start of the next "\n  [" match. Stepping past it would skip every second segment.
    at = end;
  }
  return texts;
}

// What a tidy model makes of a text: a capital first letter and a full stop.
std::string tidy(std::string text) {
  // Only the ASCII letters a to z are raised. A text that is already tidy, such as "Sounds good.",
  // comes back as it was, and the tests rely on that for their unchanged segment.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  if (!text.ends_with('.')) text += '.';
  return text;
}

// The list is sent as given, with no check of its length, so a test can also use it to build a
// reply that is too short.
FakeChatTransport::Reply cleaned(const std::vector<std::string>& texts) {
  json::JsonValue::List list;
  for (const auto& text : texts) list.emplace_back(text);
  return json::JsonValue(json::JsonValue::Object{{"cleaned", std::move(list)}});
}

// The reply holds one text per prompt line in the same order, which is what lets the pass match
// texts to segments by position.
FakeChatTransport::Responder tidy_responder() {
  return [](const FakeChatTransport::Call& call) {
    std::vector<std::string> texts = prompt_texts(call.user);
    for (auto& text : texts) text = tidy(text);
    return cleaned(texts);
  };
}

// Gives each word of the text 200 ms, one straight after the other. "so we ship friday" from 0
// yields so at 0, we at 200, ship at 400 and friday at 600.
records::Segment worded(std::uint32_t start, std::string text) {
  records::Segment segment = seg(start, start + 1000, text);
  std::uint32_t at = start;
  for (std::size_t from = 0; from <= text.size();) {
    // After the last word find gives npos, which is cut down to the text's size; from then becomes
    // size + 1 and ends the loop. An empty text gets a single empty word.
    const std::size_t space = std::min(text.find(' ', from), text.size());
    segment.words.push_back({text.substr(from, space - from), at, at + 200});
    at += 200;
    from = space + 1;
  }
  return segment;
}

// Four chunks; the second has no segment, the third (position 2) has
// chunk_index 9.
struct PolishPassFixture : ::testing::Test {
  tamsu::testing::TempDir profile;
  fs::path folder = profile / "s-1";
  // Declared before the context because members are initialized in order of declaration and the
  // context's initializer uses the clock.
  common::FakeClock clock;
  FakeChatTransport fake;
  // Zero threads keep the requests on the calling thread and in batch order, so a test may index
  // the recorded calls by batch.
  PolishPassContext context{.threads = 0, .clock = clock};

  void SetUp() override {
    // The chunk indexes 4, 5, 9 and 10 differ from the positions 0 to 3, so code that confuses the
    // two cannot pass by luck.
    chunked_manifest(folder, "s-1", {{4, 300}, {5, 300}, {9, 300}, {10, 300}});
    records::SessionTranscript transcript;
    transcript.session_id = "s-1";
    transcript.provider = "whisper_local";
    transcript.transcribed_at_unix_seconds = 1700000000;
    transcript.chunks = {
        {4,
         {{TranscriptTrack::MicAec, "chunks/0004/mic_aec.wav", {worded(0, "so we ship friday")}},
          {TranscriptTrack::System, "chunks/0004/system.wav", {seg(2000, 3000, "Sounds good.")}}}},
        {5, {{TranscriptTrack::Mic, "chunks/0005/mic.wav", {}}}},
        {9,
         {{TranscriptTrack::System, "chunks/0009/system.wav", {seg(0, 900, "who owns it")}},
          {TranscriptTrack::Mic, "chunks/0009/mic.wav", {seg(1000, 1900, "me")}}}},
        {10, {{TranscriptTrack::Mic, "chunks/0010/mic.wav", {seg(0, 900, "bye")}}}},
    };
    write_transcript_file(folder / "transcript.json", transcript);
    write_transcript_file(folder / "transcript.dedup.json", transcript);
  }

  records::SessionTranscript dedup() const {
    return read_transcript_file(folder / "transcript.dedup.json");
  }
  // The chunk is given by its position in the list, not by its chunk_index. The checked at()
  // throws on a wrong position, which fails the test instead of reading outside a vector.
  std::string text_at(std::size_t chunk, std::size_t track, std::size_t segment) const {
    return dedup().chunks.at(chunk).tracks.at(track).segments.at(segment).text;
  }
};

TEST(PolishBatches, OneBatchPerChunkWithSegmentsLabelledByTrack) {
  records::SessionTranscript transcript;
  transcript.chunks = {
      {7,
       {{TranscriptTrack::MicAec, "", {seg(0, 1, "a"), seg(1, 2, "b")}},
        {TranscriptTrack::System, "", {seg(0, 1, "c")}}}},
      {8, {{TranscriptTrack::Mic, "", {}}, {TranscriptTrack::System, "", {}}}},
      {3,
       {{TranscriptTrack::System, "", {seg(0, 1, "x")}},
        {TranscriptTrack::Mic, "", {seg(0, 1, "y")}}}},
  };
  // Chunk 8 has tracks but no segments and gets no batch. The batch after it still carries
  // position 2, its place in the transcript, and neither its place among the batches (1) nor its
  // chunk_index (3).
  const auto batches = build_polish_batches(transcript);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].chunk_position, 0u);
  // Each pair is the track's position, then the segment's within that track: {1, 0} is the text
  // "c" of the second track.
  EXPECT_EQ(batches[0].positions, (std::vector<SegmentPosition>{{0, 0}, {0, 1}, {1, 0}}));
  EXPECT_EQ(batches[1].chunk_position, 2u);
  EXPECT_EQ(batches[1].positions, (std::vector<SegmentPosition>{{0, 0}, {1, 0}}));
  std::vector<std::string> labels;
  for (const auto& batch : batches)
    for (const auto& input : batch.inputs) labels.push_back(input.label + ":" + input.text);
  // Segments follow the order of the tracks, not the speaker or the start time, so "Them:x"
  // precedes "Me:y" where the system track is listed first.
  EXPECT_EQ(labels, (std::vector<std::string>{"Me:a", "Me:b", "Them:c", "Them:x", "Me:y"}));
}

TEST(PolishBatches, ThreadsByProviderKind) {
  using records::ProviderKind;
  // Model servers on this machine share its processor, so their count follows the machine's thread
  // budget and stops at 5: a budget of 3 gives 3, one of 8 gives 5.
  const std::size_t local_servers = std::min<std::size_t>(runtime::finalize_thread_count(), 5);
  const std::pair<ProviderKind, std::size_t> cases[] = {
      {ProviderKind::Local, 0},
      {ProviderKind::LmStudio, local_servers},
      {ProviderKind::Ollama, local_servers},
      {ProviderKind::Groq, 5},
      {ProviderKind::Openai, 5},
      {ProviderKind::Anthropic, 5},
      {ProviderKind::TamsuGateway, 5},
  };
  for (const auto& [kind, threads] : cases) {
    EXPECT_EQ(polish_threads_for(kind), threads) << records::provider_kind_text(kind);
  }
}

TEST_F(PolishPassFixture, CleanedTextsReplaceTheSegmentsAndBothFilesGetOneStamp) {
  fake.set_responder(tidy_responder());
  auto stats = polish_session(folder, "s-1", fake, context);
  ASSERT_TRUE(stats) << stats.error().text;
  // Three batches went out for the three chunks with segments. Four of the five texts changed,
  // "Sounds good." came back equal, and no batch failed.
  EXPECT_EQ(*stats, (PolishStats{3, 4, 1, 0, {}}));

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].user.find("  [0] (Me): so we ship friday\n  [1] (Them): Sounds good.\n"),
            std::string::npos)
      << calls[0].user;
  EXPECT_NE(calls[1].user.find("  [0] (Them): who owns it\n  [1] (Me): me\n"), std::string::npos)
      << calls[1].user;
  EXPECT_EQ(calls[0].tool, "emit_polished");

  const auto polished = dedup();
  const auto& said = polished.chunks[0].tracks[0].segments[0];
  EXPECT_EQ(said.text, "So we ship friday.");
  // The words follow the new text where they still align.
  ASSERT_FALSE(said.words.empty());
  // Only "so" and the end of "friday" were altered, so "we" must keep the 200 ms start that
  // worded() gave it.
  EXPECT_EQ(said.words[1].text, "we");
  EXPECT_EQ(said.words[1].start_ms, 200u);
  EXPECT_EQ(text_at(2, 0, 0), "Who owns it.");
  EXPECT_EQ(text_at(3, 0, 0), "Bye.");
  // The stamp comes from the fake clock, so it can be compared exactly, and transcript.json must
  // carry the same one although the polished texts are checked in the dedup file.
  const std::int64_t now = common::unix_seconds(clock.wall_now());
  EXPECT_EQ(polished.edited_at_unix_seconds, now);
  EXPECT_EQ(read_transcript_file(folder / "transcript.json").edited_at_unix_seconds, now);
  const auto markdown = read_session_markdown(folder, MarkdownMode::NonBlank);
  ASSERT_TRUE(markdown);
  EXPECT_NE(markdown->find("Who owns it."), std::string::npos) << *markdown;
}

TEST_F(PolishPassFixture, AReplyOfAnotherLengthOrAFailureKeepsThatChunkRaw) {
  log::Capture logs;
  fake.set_responder([](const FakeChatTransport::Call& call) -> FakeChatTransport::Reply {
    std::vector<std::string> texts = prompt_texts(call.user);
    for (auto& text : texts) text = tidy(text);
    // The texts are already tidied here, hence the capital and the full stop in the comparison.
    // Dropping one of two texts leaves no sure match between reply and segments, so neither may be
    // applied.
    if (texts.front() == "Who owns it.") texts.pop_back();  // the chunk at position 2
    if (texts.front() == "Bye.")
      return std::unexpected(summarize::ProviderError::http("timed out"));
    return cleaned(texts);
  });
  auto stats = polish_session(folder, "s-1", fake, context);
  ASSERT_TRUE(stats) << stats.error().text;
  // Failures are counted by batch: the two failed ones hold three segments, yet the count is 2.
  // The text kept is that of the first failure, the length mismatch, not of the later timeout.
  EXPECT_EQ(*stats,
            (PolishStats{3, 1, 1, 2, "the model's reply did not match the transcript's segments"}));
  EXPECT_EQ(logs.count("polish chunk-pos 2: length mismatch \u2014 keeping raw"), 1);
  EXPECT_EQ(logs.count("polish chunk-pos 3: http error: timed out"), 1);
  EXPECT_EQ(text_at(0, 0, 0), "So we ship friday.");
  EXPECT_EQ(text_at(2, 0, 0), "who owns it");
  EXPECT_EQ(text_at(2, 1, 0), "me");
  EXPECT_EQ(text_at(3, 0, 0), "bye");
}

TEST_F(PolishPassFixture, AMaskedWordMakesAnEqualTextPolished) {
  auto transcript = dedup();
  // The model only echoes here, so the change to "well s***" is the pass's own masking. It counts
  // as polished because the result is compared with the stored text after masking.
  transcript.chunks[3].tracks[0].segments[0].text = "well shit";
  transcript.edited_at_unix_seconds = 111;
  write_transcript_file(folder / "transcript.dedup.json", transcript);
  fake.set_responder(
      [](const FakeChatTransport::Call& call) { return cleaned(prompt_texts(call.user)); });
  auto stats = polish_session(folder, "s-1", fake, context);
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(*stats, (PolishStats{3, 1, 4, 0, {}}));
  EXPECT_EQ(text_at(3, 0, 0), "well s***");
  EXPECT_NE(dedup().edited_at_unix_seconds, 111);
}

TEST_F(PolishPassFixture, NothingChangedLeavesTheStampsAndStillRewritesTheFiles) {
  auto transcript = dedup();
  // An arbitrary old stamp in both files shows whether the pass touched it.
  transcript.edited_at_unix_seconds = 111;
  write_transcript_file(folder / "transcript.dedup.json", transcript);
  write_transcript_file(folder / "transcript.json", transcript);
  fake.set_responder(
      [](const FakeChatTransport::Call& call) { return cleaned(prompt_texts(call.user)); });
  auto stats = polish_session(folder, "s-1", fake, context);
  ASSERT_TRUE(stats) << stats.error().text;
  // All five segments came back equal, so none counts as polished and no new stamp is due.
  EXPECT_EQ(*stats, (PolishStats{3, 0, 5, 0, {}}));
  EXPECT_EQ(dedup().edited_at_unix_seconds, 111);
  EXPECT_EQ(read_transcript_file(folder / "transcript.json").edited_at_unix_seconds, 111);
  EXPECT_TRUE(fs::exists(folder / "transcript.md"));

  // No segment at all: no request, no stamp, both files written.
  for (auto& chunk : transcript.chunks)
    for (auto& track : chunk.tracks) track.segments.clear();
  transcript.edited_at_unix_seconds.reset();
  write_transcript_file(folder / "transcript.dedup.json", transcript);
  // The first run left this file behind; only after its removal does its presence prove that the
  // second run wrote it.
  fs::remove(folder / "transcript.md");
  auto empty = polish_session(folder, "s-1", fake, context);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PolishStats{});
  // These are still the three requests of the first run.
  EXPECT_EQ(fake.call_count(), 3u);
  EXPECT_TRUE(fs::exists(folder / "transcript.md"));
  // The dedup file has no stamp now, and the missing value must not wipe the one in
  // transcript.json.
  EXPECT_EQ(read_transcript_file(folder / "transcript.json").edited_at_unix_seconds, 111);
}

TEST_F(PolishPassFixture, ASessionWithoutTranscriptJsonIsPolishedAllTheSame) {
  fs::remove(folder / "transcript.json");
  fake.set_responder(tidy_responder());
  auto stats = polish_session(folder, "s-1", fake, context);
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(stats->segments_polished, 4u);
  // The pass updates transcript.json where there is one but must not create it.
  EXPECT_FALSE(fs::exists(folder / "transcript.json"));
}

TEST_F(PolishPassFixture, OnTheCallingThreadOneAtATimeOrOnItsOwnPoolInBatchOrder) {
  // Twelve chunks of one segment each.
  records::SessionTranscript transcript = dedup();
  transcript.chunks.clear();
  for (std::uint32_t i = 0; i < 12; ++i) {
    transcript.chunks.push_back(
        {i + 1, {{TranscriptTrack::Mic, "", {seg(0, 900, fmt::format("part {}", i))}}}});
  }
  write_transcript_file(folder / "transcript.dedup.json", transcript);
  struct Seen {
    // The responder runs on up to five threads at once, so the fields below are changed under this
    // mutex.
    std::mutex mutex;
    std::set<std::string> threads;
    bool all_background = true;
    bool on_caller = true;
  };
  const std::string caller = runtime::current_thread_name();
  const auto caller_id = std::this_thread::get_id();
  for (const std::size_t threads : {std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE(threads);
    Seen seen;
    // The first five requests wait for one another, so a pool shows its
    // five threads at once; then early batches answer last.
    std::mutex gate_mutex;
    std::condition_variable gate;
    int arrived = 0;
    FakeChatTransport model;
    model.set_responder([&](const FakeChatTransport::Call& call) {
      {
        std::lock_guard lock(seen.mutex);
        seen.threads.insert(runtime::current_thread_name());
        seen.all_background = seen.all_background && runtime::has_background_mark();
        seen.on_caller = seen.on_caller && std::this_thread::get_id() == caller_id;
      }
      const std::vector<std::string> texts = prompt_texts(call.user);
      // Skips the five characters of "part ", so "part 11" gives 11.
      const int part = std::stoi(texts.at(0).substr(5));
      // Without a pool the requests come one by one, and each of the first four would sit out the
      // full five seconds at the gate.
      if (threads > 0) {
        std::unique_lock lock(gate_mutex);
        ++arrived;
        gate.notify_all();
        // The count never falls, so requests after the fifth pass straight through. The time limit
        // turns a pool that is too small into a failed check on requests in flight instead of a
        // hang.
        gate.wait_for(lock, 5s, [&] { return arrived >= 5; });
        // Released before the sleep, or the sleeps would follow one another under the lock and the
        // replies could not overtake each other.
        lock.unlock();
        // Part 0 sleeps 24 ms and part 11 only 2 ms, so a pass that stored replies in order of
        // arrival would put texts into the wrong chunks.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (12 - part)));
      }
      return cleaned({fmt::format("Part {} done.", part)});
    });
    // The previous run left "Part 0 done." and the like in the file. The model would send equal
    // texts back, and the second run would count no segment as polished.
    write_transcript_file(folder / "transcript.dedup.json", transcript);
    PolishPassContext run{.threads = threads, .clock = clock};
    auto stats = polish_session(folder, "s-1", model, run);
    ASSERT_TRUE(stats) << stats.error().text;
    EXPECT_EQ(stats->segments_polished, 12u);
    const auto polished = dedup();
    for (std::size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(polished.chunks[i].tracks[0].segments[0].text, fmt::format("Part {} done.", i));
    }
    if (threads == 0) {
      EXPECT_EQ(model.max_in_flight(), 1u);
      EXPECT_TRUE(seen.on_caller);
      EXPECT_EQ(seen.threads, std::set<std::string>{caller});
    } else {
      EXPECT_EQ(model.max_in_flight(), 5u);
      EXPECT_FALSE(seen.on_caller);
      EXPECT_TRUE(seen.all_background);
      EXPECT_EQ(seen.threads,
                (std::set<std::string>{"tamsu-polish-0", "tamsu-polish-1", "tamsu-polish-2",
                                       "tamsu-polish-3", "tamsu-polish-4"}));
    }
  }
}

TEST_F(PolishPassFixture, ADedupWrittenWhileABatchWaitsWinsAndNothingIsWritten) {
  const auto before_json = read_transcript_file(folder / "transcript.json");
  // With zero threads this runs inside the pass's first request, after the pass has read the
  // transcript and before it writes anything.
  fake.set_responder([&](const FakeChatTransport::Call& call) {
    // The first request is still out when the dedup pass writes.
    if (fake.call_count() == 1) {
      auto dedup = dedup_session(folder, "s-1", {profile.path(), false});
      // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda must return a
      // reply.
      EXPECT_TRUE(dedup) << dedup.error().text;
    }
    std::vector<std::string> texts = prompt_texts(call.user);
    for (auto& text : texts) text = tidy(text);
    return cleaned(texts);
  });
  auto stats = polish_session(folder, "s-1", fake, context);
  ASSERT_FALSE(stats);
  // Every request was answered, yet the whole result is given up: the replies belong to a
  // transcript that is no longer the one on disk.
  EXPECT_EQ(stats.error(),
            SessionError::of(SessionError::Kind::Config, std::string(kTranscriptChangedText)));
  EXPECT_EQ(text_at(0, 0, 0), "so we ship friday");
  EXPECT_EQ(read_transcript_file(folder / "transcript.json"), before_json);
  const auto markdown = read_session_markdown(folder, MarkdownMode::NonBlank);
  ASSERT_TRUE(markdown);
  EXPECT_EQ(markdown->find("So we ship friday."), std::string::npos);
}

// A speaker is named after the requests, while the pass waits for the
// transcript's lock: `transcript.md` shows the name.
TEST_F(PolishPassFixture, ASpeakerNamedWhileThePassWaitsToWriteKeepsTheName) {
  records::SessionTranscript transcript = dedup();
  transcript.chunks[0].tracks[1].segments[0].speaker_id = 3;
  write_transcript_file(folder / "transcript.dedup.json", transcript);
  fake.set_responder(tidy_responder());
  // Taken before the pass starts. The requests go out without this lock, so all three can arrive
  // while the test holds it.
  std::unique_lock mutation(recording::session_mutation_lock());
  std::optional<Result<PolishStats>> stats;
  std::thread polishing([&] { stats.emplace(polish_session(folder, "s-1", fake, context)); });
  // Polls for at most 1000 times 5 ms, so a pass that never sends its requests cannot hang the
  // test here.
  for (int i = 0; i < 1000 && fake.call_count() < 3; ++i) std::this_thread::sleep_for(5ms);
  // Long enough for the pass to reach the lock.
  std::this_thread::sleep_for(200ms);
  // An ASSERT would return with the thread still joinable, and destroying such a std::thread ends
  // the program.
  EXPECT_TRUE(set_session_speaker_label(folder, "s-1", {3, "Ada", std::nullopt}, 1700000000));
  // Must come before the join, which would otherwise wait for a pass that is itself waiting for
  // this lock.
  mutation.unlock();
  polishing.join();
  // The other thread fills stats, so it is read only after the join.
  ASSERT_TRUE(stats && *stats) << (stats ? stats->error().text : "no answer");
  const auto markdown = read_session_markdown(folder, MarkdownMode::NonBlank);
  ASSERT_TRUE(markdown);
  EXPECT_NE(markdown->find("**Ada**: Sounds good."), std::string::npos) << *markdown;
}

TEST_F(PolishPassFixture, ErrorsBeforeAnyRequest) {
  const auto missing = polish_session(profile / "nope", "nope", fake, context);
  EXPECT_EQ(missing.error(), SessionError::of(SessionError::Kind::SessionNotFound, "nope"));
  fs::remove(folder / "transcript.dedup.json");
  // transcript.json is still in the folder, but the pass must not fall back on it.
  const auto no_dedup = polish_session(folder, "s-1", fake, context);
  ASSERT_FALSE(no_dedup);
  EXPECT_EQ(no_dedup.error().kind, SessionError::Kind::Config);
  EXPECT_TRUE(no_dedup.error().text.starts_with("read transcript.dedup.json: "))
      << no_dedup.error().text;
  write_bytes(folder / "transcript.dedup.json", "{not json");
  EXPECT_EQ(polish_session(folder, "s-1", fake, context).error().kind, SessionError::Kind::Config);
  // All three failures are found before the model is asked, so a broken session costs no request.
  EXPECT_EQ(fake.call_count(), 0u);
}

}  // namespace
}  // namespace tamsu::sessions
