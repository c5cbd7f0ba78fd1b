/*
 * Checks engine selection against real files in a temporary models folder, with fixed processor
 * and memory readings so that pool sizes do not depend on the machine. Each fixture test arranges
 * files, lists them through choice(), and compares the resulting engine or the exact error. The
 * order matters: choice() lists the folder when it is called, so later file changes leave its rows
 * stale, which one test uses on purpose. Builds without the Whisper or ONNX engines check the
 * refusal, skip the test or leave out that part.
 */
#include "tamsu/transcribe/engine_selection.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/providers-local/transducer_batch.hpp"
#if TAMSU_TRANSCRIBE_WITH_ONNX
#include "tamsu/providers-local/transducer_model.hpp"
#endif
#include "tamsu/testing/temp_dir.hpp"
#include "whisper_model_writer.hpp"
#if TAMSU_TRANSCRIBE_WITH_WHISPER
#include "tamsu/testing/threads.hpp"
#include "whisper_load_lock.hpp"
#endif

namespace tamsu::transcribe {
namespace {

namespace fs = std::filesystem;
namespace pl = providers_local;
using Kind = TranscribeError::Kind;

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

// The first case is bound by processors: 8 threads in total give 4 slots of 2, though memory would
// allow 10. The last is bound by memory: 3 GiB leaves 1 GiB after the reserve, room for one slot,
// and its 32 threads are capped at 4. The two between check the floor of one slot and one thread,
// with too little memory and with no reading at all.
TEST(TransducerPoolSize, FollowsProcessorsAndMemory) {
  EXPECT_EQ(transducer_pool_size(16, 10 * kGiB), (TransducerPool{4, 2}));
  EXPECT_EQ(transducer_pool_size(2, 1 * kGiB), (TransducerPool{1, 1}));
  EXPECT_EQ(transducer_pool_size(0, std::nullopt), (TransducerPool{1, 1}));
  EXPECT_EQ(transducer_pool_size(64, 3 * kGiB), (TransducerPool{1, 4}));
}

// Without terms there must be no prompt at all, not an empty sentence.
TEST(WhisperPrompt, NamesTheMeetingContext) {
  EXPECT_EQ(whisper_initial_prompt({}), std::nullopt);
  EXPECT_EQ(whisper_initial_prompt({"Alice", "Bob"}),
            std::optional<std::string>("Meeting context \u2014 Alice, Bob."));
}

class EngineSelection : public ::testing::Test {
 protected:
  fs::path models() const { return dir_.path() / "models"; }
  void SetUp() override { fs::create_directories(models()); }

  // Call this after the files are in place: the rows are a listing of the folder at this moment.
  // The active name only affects that listing and is not an override.
  EngineChoice choice(const std::optional<std::string>& active = std::nullopt) const {
    EngineChoice c;
    c.models_dir = models();
    c.rows = pl::installed_speech_models(active, models(), {});
    c.processors = [] { return std::size_t{16}; };
    c.mem_available = [] { return std::optional<std::uint64_t>(10 * kGiB); };
    return c;
  }

  // Writes a model file with the smallest dimensions, for tests that need a load to succeed. A
  // failed assertion here returns from this helper only, and the calling test goes on.
  void write_whisper(const std::string& name) const {
    testing::WhisperModelSpec spec;
    spec.dims = testing::whisper_minimal_dims();
    ASSERT_TRUE(testing::write_whisper_model(models() / name, spec));
  }

  testing::TempDir dir_;
};

TEST_F(EngineSelection, NothingInstalled) {
  auto engine = select_asr_engine(choice());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), TranscribeError::of(Kind::Config, kNoModelInstalled));
  // Spelled out besides the constant, so that a change to the words the user sees fails here.
  EXPECT_EQ(engine.error().text,
            "No transcription model is installed. Install one in Settings \u2192 Providers.");
}

// Covers all three outcomes for an override that gives no engine: refused by name or location,
// refused because of a link, and accepted but not on disk.
TEST_F(EngineSelection, OverridesNameACatalogueFileInTheModelsFolder) {
  for (const char* outside : {"../x.bin", "/etc/passwd", "ggml-base.bin/../../x.bin", ""}) {
    EngineChoice c = choice();
    c.model_override = outside;
    auto engine = select_asr_engine(c);
    ASSERT_FALSE(engine) << outside;
    EXPECT_EQ(engine.error().kind, Kind::Config) << outside;
  }
  // A catalogue name that is a link out of the folder is refused too.
  std::ofstream(dir_.path() / "elsewhere.bin") << "x";
  // The name passes the catalogue check and the target exists, so only the comparison of resolved
  // paths can refuse it.
  fs::create_symlink(dir_.path() / "elsewhere.bin", models() / "ggml-tiny.bin");
  EngineChoice linked = choice();
  linked.model_override = "ggml-tiny.bin";
  auto refused = select_asr_engine(linked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "model file ggml-tiny.bin lies outside the models folder");

  EngineChoice missing = choice();
  missing.model_override = "ggml-small.en.bin";
  auto absent = select_asr_engine(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), TranscribeError::of(Kind::ModelMissing, "ggml-small.en.bin"));
  // The error text is the bare file name, with no advice to download anything.
  EXPECT_EQ(absent.error().text.find("download"), std::string::npos);
}

// A finalization's load that waits for another model's while the user
// deletes its model says the model is missing, as when it was deleted
// before; it answered "load whisper model: load whisper model …: Failed to
// create a new whisper context.", the words for a damaged file.
TEST_F(EngineSelection, AWhisperModelDeletedWhileItsLoadWaitsIsMissing) {
#if TAMSU_TRANSCRIBE_WITH_WHISPER
  write_whisper("ggml-base.bin");
  const fs::path path = models() / "ggml-base.bin";
  // Starts out as a success holding an empty handle, so the check below passes only if the load
  // really stored an error.
  std::expected<EngineHandle, TranscribeError> engine;
  // The file exists at the first check and is removed while the load waits for the lock, so the
  // answer comes from the second check after the failed load.
  ASSERT_TRUE(tamsu::testing::run_held_up_by(
      pl::whisper_model_load_lock(), [&] { engine = load_whisper_engine(path, {}); },
      [&] { fs::remove(path); }));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), TranscribeError::of(Kind::ModelMissing, "ggml-base.bin"));
#else
  GTEST_SKIP() << "this build has no Whisper engine";
#endif
}

TEST_F(EngineSelection, TheTransducerFolderGivesAnUnloadedPool) {
  const fs::path folder = models() / "nemotron" / pl::kTransducerModelId;
  fs::create_directories(folder);
  // One-byte files are enough for the folder to be listed as a transducer model. None of them
  // could be loaded, so the success further down also shows that selection does not read them.
  for (std::string_view name : pl::kTransducerFiles) std::ofstream(folder / name) << "x";
  auto unloadable = select_asr_engine(choice());
  ASSERT_FALSE(unloadable);
  EXPECT_EQ(unloadable.error().text, "this build has no transducer engine");

  EngineChoice with_loader = choice();
#if TAMSU_TRANSCRIBE_WITH_ONNX
  with_loader.transducer_loader = [](const fs::path& model_folder, std::uint32_t threads) {
    return pl::transducer_batch_loader(model_folder, {threads, true});
  };
  auto engine = select_asr_engine(with_loader);
  ASSERT_TRUE(engine) << engine.error().text;
  EXPECT_EQ((*engine)->provider(), pl::kTransducerProvider);
  EXPECT_EQ((*engine)->model(), pl::kTransducerModelId);
  // 16 processors and 10 GiB from the fixture give 4 slots.
  EXPECT_EQ((*engine)->max_parallel_tracks(), 4U);
  // The handle is typed as the general engine; the cast reaches the pool's own count of loaded
  // slots.
  const auto* pool = dynamic_cast<const pl::TransducerBatchEngine*>(engine->get());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->loaded_slots(), 0U);
#else
  (void)with_loader;
#endif
}

TEST_F(EngineSelection, WhisperFilesLoadByPreference) {
#if TAMSU_TRANSCRIBE_WITH_WHISPER
  write_whisper("ggml-base.bin");
  auto engine = select_asr_engine(choice());
  ASSERT_TRUE(engine) << engine.error().text;
  EXPECT_EQ((*engine)->provider(), pl::kWhisperBatchProvider);
  EXPECT_EQ((*engine)->model(), "ggml-base");
  EXPECT_EQ((*engine)->max_parallel_tracks(), 1U);

  // An active model that is not installed falls to the next row.
  const std::optional<std::string> active = "ggml-large-v3.bin";
  // These rows are used twice: here for the fallback, and again below after the file they name has
  // been removed.
  EngineChoice c = choice(active);
  auto fallen = select_asr_engine(c);
  ASSERT_TRUE(fallen);
  EXPECT_EQ((*fallen)->model(), "ggml-base");
  EXPECT_EQ(active, std::optional<std::string>("ggml-large-v3.bin"));

  // The file vanished between the listing and the load.
  fs::remove(models() / "ggml-base.bin");
  auto gone = select_asr_engine(c);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), TranscribeError::of(Kind::ModelMissing, "ggml-base.bin"));

  // With ggml-base.bin gone this is the only model in the folder, so it becomes the first row. It
  // is still there after the load fails, so the error is Config and not ModelMissing.
  std::ofstream(models() / "ggml-tiny.bin") << "not a model";
  EngineChoice garbage = choice();
  auto refused = select_asr_engine(garbage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Config);
  // The words appear twice because the engine's own message, which begins the same way, is put
  // behind the prefix added by load_whisper_engine.
  EXPECT_TRUE(refused.error().text.starts_with("load whisper model: load whisper model "))
      << refused.error().text;
#else
  // A program without the engines refuses the file, and says why.
  write_whisper("ggml-base.bin");
  // The file has to exist, since a missing one would be reported before the absent engine is
  // noticed.
  auto refused = select_asr_engine(choice());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TranscribeError::of(Kind::Config, "this build has no Whisper engine"));
#endif
}

}  // namespace
}  // namespace tamsu::transcribe
