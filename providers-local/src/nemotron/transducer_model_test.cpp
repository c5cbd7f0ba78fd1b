// The transducer on generated ONNX graphs with the real names, types,
// shapes and metadata (testing/make_speech_models.py).
#include "tamsu/providers-local/transducer_model.hpp"

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/providers-local/transducer_batch.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::providers_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A model folder from the generator with these extra options.
fs::path make_models(const fs::path& folder, std::vector<std::string> options = {}) {
  // The fixed arguments come first and the caller's options follow, so an option list such as
  // {"--meta", "window_size=64"} reaches the generator unchanged after the folder.
  std::vector<std::string> args = {TAMSU_PYTHON, TAMSU_MAKE_SPEECH_MODELS, "transducer",
                                   folder.string()};
  args.insert(args.end(), options.begin(), options.end());
  // EXPECT is used because ASSERT would need a function returning void. After a failed generator
  // the test is marked failed but goes on, so a load error further down may just follow from this
  // one.
  EXPECT_TRUE(testing::run_program(args)) << "the model generator failed";
  return folder;
}

// The generator is seeded anew on each call, so equal counts give equal samples and a shorter
// result is a prefix of a longer one. noise(8960) repeats the first 8960 samples of noise(9000).
std::vector<float> noise(std::size_t count) {
  std::mt19937 random(11);
  std::normal_distribution<float> value(0.0F, 0.1F);
  std::vector<float> samples(count);
  for (float& s : samples) s = value(random);
  return samples;
}

// Feeds samples that count as real audio. samples_in has to grow with the front end, as it tells
// where the audio ends; silence that must not count is pushed into front_end directly instead.
void push(TransducerStream& stream, std::span<const float> samples) {
  stream.front_end.push_samples(samples);
  stream.samples_in += samples.size();
}

// Shares one generated model folder among the tests of the suite, since running the generator for
// each would be slow. Treat the folder as read-only: a test that removes files works on a copy.
class TransducerModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    make_models(dir_->path() / "model");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path model_folder() { return dir_->path() / "model"; }

  // A pointer lets the set-up and tear-down hooks decide when the folder exists, which a static
  // object would tie to program start and exit.
  static inline testing::TempDir* dir_ = nullptr;
};

// Runs two chunks through one stream to show that the state kept in it, both the decoder's and the
// encoder's, carries from one step to the next.
TEST_F(TransducerModelTest, TheGreedyStepEmitsTheScriptedTokenThenBlank) {
  auto model = load_transducer_model(model_folder(), {2, true});
  ASSERT_TRUE(model) << model.error().display();
  EXPECT_EQ(model->tokens.size(), 1025U);

  TransducerStream stream;
  // 9000 samples complete the first window but not the second. Window starts lie 8960 samples
  // apart, so the later push of 8960 completes exactly one more.
  push(stream, noise(9000));
  auto pieces = transducer_step(stream, *model);
  ASSERT_TRUE(pieces) << pieces.error().display();
  // The piece keeps its word-start mark U+2581, and its time is 0 because it comes from the first
  // encoder frame. The mark is gone in the segment texts that the client and engine tests compare.
  EXPECT_EQ(*pieces, (std::vector<TokenPiece>{{"\u2581t5", 0}}));
  EXPECT_EQ(stream.chunks_done, 1U);
  ASSERT_TRUE(stream.decoder_state);

  push(stream, noise(8960));
  pieces = transducer_step(stream, *model);
  ASSERT_TRUE(pieces);
  EXPECT_TRUE(pieces->empty()) << "after the token, every frame is blank";
  EXPECT_EQ(stream.chunks_done, 2U);
  // The encoder's caches went through both runs.
  EXPECT_EQ(stream.encoder_cache.last_channel_len, std::vector<std::int64_t>{2});
  EXPECT_EQ(stream.encoder_cache.last_channel.values.front(), 2.0F);
  // The cache is both an output of one run and an input of the next, so its shape must stay the
  // same however many chunks have passed.
  EXPECT_EQ(stream.encoder_cache.last_channel.shape, (std::vector<std::int64_t>{1, 24, 70, 1024}));
}

// Calls the encoder without a stream, so the raw frames can be compared with the feature window
// that went in.
TEST_F(TransducerModelTest, EncoderFramesBeyondTheEncodedLengthAreDropped) {
  auto model = load_transducer_model(model_folder(), {1, false});
  ASSERT_TRUE(model);
  FeatureFrontEnd front;
  front.push_samples(noise(9000));
  auto window = front.next_window();
  ASSERT_TRUE(window);
  EncoderCache cache = new_encoder_cache();
  auto frames = encoder_step(*model, *window, cache);
  ASSERT_TRUE(frames);
  // The graph gives 8 frames and an encoded length of 7.
  EXPECT_EQ(frames->shape, (std::vector<std::int64_t>{1, 128, 7}));
  // Values lie bin by bin, so index 1 of the result is bin 0, frame 1, and index 8 of the window
  // is bin 0, feature frame 8. One encoder frame thus stands for 8 feature frames, and a shift of
  // 56 gives 7.
  EXPECT_EQ(frames->values[1], (*window)[8]) << "frame 1 of bin 0 is feature frame 8";
}

TEST_F(TransducerModelTest, FlushWindowsAfterTheAudioAreNotDecoded) {
  auto model = load_transducer_model(model_folder(), {1, false});
  ASSERT_TRUE(model);
  TransducerStream stream;
  push(stream, noise(9000));
  // The silence bypasses push(), so samples_in stays at 9000. The window at 8960 still starts 40
  // samples before that end and is decoded; the one at 17920 is not.
  stream.front_end.push_samples(std::vector<float>(kFlushSamples, 0.0F));
  auto pieces = transducer_step(stream, *model);
  ASSERT_TRUE(pieces);
  // Windows start at 0, 8960 and 17920: the last starts after the audio.
  EXPECT_EQ(stream.chunks_done, 2U);
}

TEST(TransducerModel, TokenAndMetadataErrors) {
  struct Case {
    std::vector<std::string> options;
    std::string display;
  };
  // Display texts are compared whole, including the None and Some("...") forms. The last case has
  // two faults and expects the chunk_shift message, which fixes the order of the checks:
  // chunk_shift is looked at before feat_dim.
  const std::vector<Case> cases = {
      {{"--token-rows", "1024"},
       "model files mismatch: tokens.txt has 1024 rows (blank row None), expected 1025 ending in "
       "<blk>"},
      {{"--last-token", "<unk>"},
       "model files mismatch: tokens.txt has 1025 rows (blank row Some(\"<unk>\")), expected 1025 "
       "ending in <blk>"},
      {{"--meta", "window_size=64"},
       "model files mismatch: encoder metadata window_size = Some(\"64\"), expected 65"},
      {{"--drop-meta", "feat_dim"},
       "model files mismatch: encoder metadata feat_dim = None, expected 128"},
      {{"--drop-meta", "feat_dim", "--meta", "chunk_shift=57"},
       "model files mismatch: encoder metadata chunk_shift = Some(\"57\"), expected 56"},
  };
  testing::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a numbered folder of its own, so files written for one case can't satisfy or
    // spoil the next.
    const fs::path folder = make_models(dir.path() / std::to_string(n++), c.options);
    auto model = load_transducer_model(folder, {1, false});
    ASSERT_FALSE(model) << c.display;
    EXPECT_EQ(model.error().display(), c.display);
  }

  const fs::path folder = make_models(dir.path() / "missing");
  // The folder is complete before this removal, so the error can be pinned to the joiner's full
  // path and the system's error text.
  fs::remove(folder / "joiner.onnx");
  auto model = load_transducer_model(folder, {1, false});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().display(), "cannot load " + (folder / "joiner.onnx").string() +
                                         ": No such file or directory (os error 2)");
  // joiner.onnx is still gone here, so two files are now absent and just the kind of the error is
  // compared.
  fs::remove(folder / "tokens.txt");
  EXPECT_EQ(load_transducer_model(folder, {1, false}).error().kind, TransducerError::Kind::Load);
}

// Covers three odd joiners: one of the wrong width, one giving NaN and one that won't choose
// blank. Each has its own stream, because a stream carries decoder state and a chunk count.
TEST(TransducerModel, JoinerOutputsOfTheWrongWidthOrNotNumbers) {
  testing::TempDir dir;
  auto narrow = load_transducer_model(
      make_models(dir.path() / "narrow", {"--joiner-width", "1024"}), {1, false});
  // Loading succeeds despite the narrow joiner: the width is found out when the first step runs
  // it.
  ASSERT_TRUE(narrow) << narrow.error().display();
  TransducerStream stream;
  push(stream, noise(9000));
  auto pieces = transducer_step(stream, *narrow);
  ASSERT_FALSE(pieces);
  EXPECT_EQ(pieces.error().display(),
            "model files mismatch: joiner logits width 1024, expected 1025");
  // A failed joiner leaves the stream to start the prediction network over.
  EXPECT_FALSE(stream.decoder_state);
  // A chunk whose decoding failed isn't counted, so the count tells how many chunks were really
  // decoded.
  EXPECT_EQ(stream.chunks_done, 0U);

  auto nan = load_transducer_model(make_models(dir.path() / "nan", {"--joiner-nan"}), {1, false});
  ASSERT_TRUE(nan);
  TransducerStream nan_stream;
  push(nan_stream, noise(9000));
  pieces = transducer_step(nan_stream, *nan);
  ASSERT_TRUE(pieces);
  EXPECT_TRUE(pieces->empty()) << "logits that are not numbers count as blank";

  auto chatty =
      load_transducer_model(make_models(dir.path() / "chatty", {"--never-blank"}), {1, false});
  ASSERT_TRUE(chatty);
  TransducerStream chatty_stream;
  push(chatty_stream, noise(9000));
  // Without a limit on symbols per frame this step would not end, as the decoder moves on to the
  // next frame when it sees a blank.
  pieces = transducer_step(chatty_stream, *chatty);
  ASSERT_TRUE(pieces);
  // At most 10 symbols per encoder frame, 7 frames.
  ASSERT_EQ(pieces->size(), 70U);
  // Pieces 0 to 9 fill the limit of frame 0 and share time 0. Piece 10 is the first of frame 1,
  // and frames are 80 ms apart: 7 frames make the 560 ms of a chunk.
  EXPECT_EQ((*pieces)[9].time_ms, 0U);
  EXPECT_EQ((*pieces)[10].time_ms, 80U);
}

// Drives the whole client from 16-bit audio to final segments on a real runtime, with the stream
// closed right after one frame.
TEST_F(TransducerModelTest, TheLiveClientTranscribesWithAPrivateModel) {
  runtime::RuntimeOptions options;
  options.worker_threads = 2;
  auto rt = runtime::Runtime::create(options);
  ASSERT_TRUE(rt);
  LiveAsrCounters counters;
  TransducerStreamingClient client(*rt, "nemotron-test", live_transducer_loader(model_folder()),
                                   common::real_clock(), counters);
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  // Nobody reads events_rx during the run, and the client awaits its sends, so the capacity must
  // hold every event that the run awaits.
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(256);
  // Three seconds at 16 kHz, sent as a single frame of 48000 samples with values from -2000 to
  // 1999.
  AudioFrame frame(3 * 16000);
  std::mt19937 random(5);
  for (auto& s : frame) s = static_cast<std::int16_t>(random() % 4000) - 2000;
  ASSERT_TRUE(audio_tx.try_send(std::move(frame)));
  // Dropping the sender ends the audio. The queued frame is still received first; after it the
  // client sees the end, decodes the rest and returns.
  audio_tx.reset();

  auto result = std::make_shared<std::optional<StreamResult>>();
  auto audio = std::make_shared<runtime::Receiver<AudioFrame>>(std::move(audio_rx));
  auto task =
      rt->spawn("track", [&client, audio, events = events_tx, result](runtime::CancellationToken) {
        // The inner lambda captures nothing and takes everything as parameters. Parameters are
        // kept in the coroutine's frame, whereas captures would live in a lambda object that is
        // destroyed while the coroutine still runs.
        return
            [](StreamingClient* c, std::shared_ptr<runtime::Receiver<AudioFrame>> a,
               runtime::Sender<StreamEvent> e,
               std::shared_ptr<std::optional<StreamResult>> out) -> boost::asio::awaitable<void> {
              auto running = c->run(std::move(*a), std::move(e));
              *out = co_await std::move(running);
            }(&client, audio, events, result);
      });
  ASSERT_TRUE(task.wait_for(60s));
  ASSERT_TRUE(result->has_value());
  // There are two layers: the optional shows that the coroutine finished, and the value inside it
  // whether the run succeeded.
  ASSERT_TRUE(result->value().has_value()) << result->value().error();
  const std::vector<Segment>& finals = *result->value();
  ASSERT_EQ(finals.size(), 1U);
  EXPECT_EQ(finals[0].text, "t5");
  EXPECT_EQ(finals[0].start_ms, 0U);
  EXPECT_GT(counters.decode_count.load(), 0U);
}

// Follows one engine through its first load, an empty track and a track shorter than a window,
// then a second engine whose loader fails.
TEST_F(TransducerModelTest, TheBatchEngineDecodesAWholeTrackInOneSlot) {
  TransducerBatchEngine engine("nemotron-speech-streaming-en-0.6b-560ms-int8", 2,
                               transducer_batch_loader(model_folder(), {1, true}));
  EXPECT_EQ(engine.loaded_slots(), 0U) << "nothing loads before the first call";
  auto empty = engine.transcribe({}, std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(engine.loaded_slots(), 1U) << "an empty track still loads the model";

  // Shorter than one window: the flush completes it.
  auto segments = engine.transcribe(noise(4000), std::nullopt);
  ASSERT_TRUE(segments) << segments.error().message;
  ASSERT_EQ(segments->size(), 1U);
  EXPECT_EQ((*segments)[0].text, "t5");
  EXPECT_EQ((*segments)[0].start_ms, 0U);

  // Construction succeeds with an absent folder because loading waits for the first call, which is
  // where the error with its prefix appears.
  TransducerBatchEngine broken("m", 1, transducer_batch_loader(dir_->path() / "absent", {1, true}));
  auto failed = broken.transcribe(noise(100), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("nemotron load: ")) << failed.error().message;
}

// A real model whose decoding waits while `held` is set, so a test can keep
// its slot busy.
class HeldTransducer final : public LiveTransducer {
 public:
  // Owns the model but just refers to the two flags, so these must outlive any engine that holds
  // this object. The test below declares them before its engine for that reason.
  HeldTransducer(std::unique_ptr<LiveTransducer> model, std::atomic<bool>& held,
                 std::atomic<int>& stepping)
      : model_(std::move(model)), held_(held), stepping_(stepping) {}
  void push(std::span<const float> samples, bool counted) override {
    model_->push(samples, counted);
  }
  std::expected<std::vector<TokenPiece>, TransducerError> step() override {
    // Counted before the wait, so the test can see that a decode has begun while it is still held.
    ++stepping_;
    // The 10 s limit keeps a failed assertion from hanging the test: leaving early destroys the
    // futures, and a future from std::async waits for its task.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (held_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return model_->step();
  }
  std::uint64_t chunks_done() const override { return model_->chunks_done(); }
  void restart() override { model_->restart(); }

 private:
  std::unique_ptr<LiveTransducer> model_;
  std::atomic<bool>& held_;
  std::atomic<int>& stepping_;
};

// The user deletes the model set while a finalization decodes with it: the
// slot already loaded still holds the whole model, so a track that would
// have loaded a further slot waits for it instead of failing the run.
TEST_F(TransducerModelTest, ATrackWhoseFurtherSlotCannotLoadDecodesInTheLoadedOne) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "nemotron-test";
  // The test deletes the folder, so it takes a copy and leaves the suite's shared one whole.
  fs::copy(model_folder(), folder, fs::copy_options::recursive);
  std::atomic<bool> held = true;
  std::atomic<int> stepping = 0;
  std::atomic<int> loads = 0;
  LiveTransducerLoader real = transducer_batch_loader(folder, {1, false});
  TransducerBatchEngine engine(
      "nemotron-test", 2,
      [&]() -> std::expected<std::unique_ptr<LiveTransducer>, TransducerError> {
        // Counts attempts, including those that fail, so a value of 2 shows that the second track
        // tried to load a further slot.
        ++loads;
        auto model = real();
        if (!model) return std::unexpected(model.error());
        return std::make_unique<HeldTransducer>(std::move(*model), held, stepping);
      },
      [] { return std::optional<std::uint64_t>(64ULL << 30); });

  auto first = std::async(std::launch::async, [&] { return engine.transcribe(noise(4000), {}); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  // The folder may go once slot 0 is decoding, since its model is loaded by then. Deleting sooner
  // could make the first track's own load fail.
  while (stepping == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(stepping.load(), 1) << "slot 0 never began its decode";
  fs::remove_all(folder);

  // Started after the deletion, so its load can't succeed, and while slot 0 is still held, so it
  // can't simply take a free slot.
  auto second = std::async(std::launch::async, [&] { return engine.transcribe(noise(4000), {}); });
  while (loads < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // A timeout is the wanted result: a track that passed on its load error would have finished
  // within these 200 ms.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout)
      << "the second track did not wait for the loaded slot";
  // Releases the first decode, which frees the slot for the second track. Both results are due
  // after this, so the order of the get() calls doesn't matter.
  held = false;
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_EQ(b->size(), 1U);
  EXPECT_EQ((*b)[0].text, "t5");
  // The failed load added no slot, so both tracks were decoded by the same model.
  EXPECT_EQ(engine.loaded_slots(), 1U);

  // With no slot holding a model the load's failure is the track's.
  TransducerBatchEngine unloaded("nemotron-test", 2, real,
                                 [] { return std::optional<std::uint64_t>(64ULL << 30); });
  auto failed = unloaded.transcribe(noise(100), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("nemotron load: ")) << failed.error().message;
}

}  // namespace
}  // namespace tamsu::providers_local
