// The Whisper engine against a generated model: loading, its errors, the
// decoding parameters, and that nothing reaches the library for no audio.
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"
#include "whisper_load_lock.hpp"
#include "whisper_model_writer.hpp"
#include "whisper_params.hpp"
#include <tamsu/logging/capture.hpp>
#include <tamsu/providers-local/whisper_engine.hpp>
#include <tamsu/providers-local/whisper_engines.hpp>

namespace tamsu::providers_local {
namespace {

namespace fs = std::filesystem;

class TempDir : public tamsu::testing::TempDir {
 public:
  TempDir() : tamsu::testing::TempDir("tamsu-whisper") {}
};

// One minimal model for the whole binary: writing it takes a moment.
class MinimalModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    path_ = new std::string((dir_->path() / "ggml-minimal.en.bin").string());
    auto written = testing::write_whisper_model(*path_, {});
    ASSERT_TRUE(written) << written.error();
  }
  static void TearDownTestSuite() {
    delete path_;
    delete dir_;
  }
  static const std::string& model_path() { return *path_; }

 private:
  static inline TempDir* dir_ = nullptr;
  static inline std::string* path_ = nullptr;
};

TEST_F(MinimalModel, LoadsWithItsNameAndHeldThreadCount) {
  struct Case {
    std::int32_t threads;
    std::uint32_t live;
  };
  for (const Case c : {Case{-3, 1}, Case{0, 1}, Case{1, 1}, Case{4, 4}, Case{32, 8}}) {
    auto engine = load_live_whisper_engine({model_path(), c.threads, std::nullopt, std::nullopt});
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ((*engine)->threads(), c.live) << c.threads;
    EXPECT_EQ((*engine)->model(), "ggml-minimal.en");
    EXPECT_EQ((*engine)->provider(), "whisper_local");
    EXPECT_EQ((*engine)->max_parallel_tracks(), 1U);
  }
  auto batch = load_whisper_engine({model_path(), 32, std::nullopt, std::nullopt});
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ((*batch)->threads(), 32U);
}

// What the rest of the program reaches through the seam is this engine.
TEST_F(MinimalModel, TheLinkedEnginesAreWhisperCpps) {
  const WhisperEngines* engines = linked_whisper_engines();
  ASSERT_NE(engines, nullptr);
  auto batch = engines->load_batch({model_path(), 3, std::nullopt, "Ana"});
  ASSERT_TRUE(batch) << batch.error();
  const auto* whisper = dynamic_cast<const WhisperEngine*>(batch->get());
  ASSERT_NE(whisper, nullptr);
  EXPECT_EQ(whisper->threads(), 3U);
  EXPECT_EQ(whisper->initial_prompt(), std::optional<std::string>("Ana"));
  auto missing = engines->load_batch({model_path() + ".gone", 1, std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("whisper model file not found: ")) << missing.error();

  WhisperStreamingOptions options;
  options.model_path = model_path();
  options.threads = 2;
  auto decoder = engines->live_decoder_loader(options)();
  ASSERT_TRUE(decoder) << decoder.error();
  EXPECT_NE(*decoder, nullptr);
  EXPECT_EQ(engines->backend(), whisper_backend());
}

TEST_F(MinimalModel, KeepsLanguageAndPromptByTheirRules) {
  auto blank = load_live_whisper_engine({model_path(), 1, "  \t", std::string("  \0 ", 4)});
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ((*blank)->language(), std::nullopt);
  EXPECT_EQ((*blank)->initial_prompt(), std::nullopt);

  auto kept = load_live_whisper_engine({model_path(), 1, " en", std::string(1000, 'a')});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)->language(), " en");
  EXPECT_EQ((*kept)->initial_prompt(), std::string(800, 'a'));
}

TEST_F(MinimalModel, ConcurrentLoadsAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> loaded{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (load_live_whisper_engine({model_path(), 1, std::nullopt, std::nullopt})) ++loaded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded.load(), 4);
}

TEST_F(MinimalModel, LibraryLogLinesReachTheFacade) {
  log::Capture capture;
  install_whisper_log_hooks();
  ASSERT_TRUE(load_live_whisper_engine({model_path(), 1, std::nullopt, std::nullopt}));
  int whisper_lines = 0;
  for (const auto& r : capture.records()) whisper_lines += r.target == "whisper" ? 1 : 0;
  EXPECT_GT(whisper_lines, 0);
}

TEST_F(MinimalModel, BackEndIsACpuVariantOfThisBuild) {
  // Loaded from this test's own folder, where the build ships the variants;
  // the processor picks which one.
  auto backend = whisper_backend();
  ASSERT_TRUE(backend) << backend.error();
  EXPECT_TRUE(backend->starts_with("CPU (")) << *backend;
  log::Capture capture;
  ASSERT_TRUE(load_whisper_engine({model_path(), 2, std::nullopt, std::nullopt}));
  bool logged = false;
  for (const auto& r : capture.records()) {
    logged |=
        r.target == "tamsu::providers_local" &&
        r.message == "whisper engine: model=ggml-minimal.en threads=2 whisper_backend=" + *backend;
  }
  EXPECT_TRUE(logged);
}

// A model file cut short (a download or copy that stopped) is refused with
// the load's error. Cut inside its vocabulary, whisper.cpp threw out of the
// load (std::out_of_range from a map lookup on the bytes that were never
// read), which ended the program. Cut right after the last tensor's header,
// the file loaded with that tensor all zeros.
TEST_F(MinimalModel, AModelCutShortIsRefused) {
  std::ifstream in(model_path(), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 4096U);
  // The file ends with the decoder's final norm bias: n_text_state floats.
  const std::size_t last_tensor_bytes =
      static_cast<std::size_t>(testing::WhisperModelSpec{}.dims.n_text_state) * sizeof(float);
  TempDir dir;
  for (const std::size_t length : {std::size_t{64}, std::size_t{3000}, whole.size() / 2,
                                   whole.size() - last_tensor_bytes, whole.size() - 1}) {
    const std::string cut = (dir.path() / fmt::format("cut-{}.bin", length)).string();
    std::ofstream(cut, std::ios::binary) << whole.substr(0, length);
    auto engine = load_whisper_engine({cut, 1, std::nullopt, std::nullopt});
    ASSERT_FALSE(engine) << length;
    EXPECT_EQ(engine.error(),
              "load whisper model " + cut + ": Failed to create a new whisper context.");
  }
}

// A language whisper.cpp does not know is detected instead, and said once
// per setting rather than at every decode (a live track decodes every
// second).
TEST_F(MinimalModel, AnUnknownLanguageIsSaidOnce) {
  auto engine = load_whisper_engine({model_path(), 1, std::string("Klingon"), std::nullopt});
  ASSERT_TRUE(engine) << engine.error();
  const std::vector<float> tone(16000, 0.1F);
  log::Capture capture;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*engine)->transcribe(tone, std::nullopt));
  EXPECT_EQ(capture.count_containing("whisper knows no language \"Klingon\""), 1);
}

TEST(WhisperLoad, BadPathsGiveTheirErrors) {
  TempDir dir;
  const std::string missing = (dir.path() / "nope.bin").string();
  const std::string garbage = (dir.path() / "garbage.bin").string();
  std::ofstream(garbage) << "this is not a whisper model";
  auto not_found = [](const std::string& p) {
    return "whisper model file not found: " + p + " (install a model in Settings → Providers)";
  };

  struct Case {
    std::string path;
    std::string error;
  };
  const std::string with_nul = garbage + std::string("\0x", 2);
  const std::vector<Case> cases = {
      {missing, not_found(missing)},
      {dir.path().string(), not_found(dir.path().string())},
      {with_nul, not_found(with_nul)},
      {"/tmp/\xff.bin", "model path is not valid UTF-8: /tmp/\xEF\xBF\xBD.bin"},
      {garbage, "load whisper model " + garbage + ": Failed to create a new whisper context."},
  };
  for (const Case& c : cases) {
    auto engine = load_live_whisper_engine({c.path, 1, std::nullopt, std::nullopt});
    ASSERT_FALSE(engine) << c.path;
    EXPECT_EQ(engine.error(), c.error);
  }
  // A failed load does not keep the load lock.
  auto again = load_live_whisper_engine({garbage, 1, std::nullopt, std::nullopt});
  EXPECT_FALSE(again);
}

// A model the user deletes while its load waits for another one's is
// missing, as one deleted before the load began; the load found the file,
// waited, and then failed to open it as a damaged model ("Failed to create
// a new whisper context").
TEST_F(MinimalModel, AModelDeletedWhileItsLoadWaitsIsNotFound) {
  TempDir dir;
  const std::string path = (dir.path() / "ggml-base.en.bin").string();
  fs::copy_file(model_path(), path);
  std::expected<std::shared_ptr<WhisperEngine>, std::string> engine;
  ASSERT_TRUE(tamsu::testing::run_held_up_by(
      whisper_model_load_lock(),
      [&] {
        engine = load_whisper_engine({path, 1, std::nullopt, std::nullopt});
      },
      [&] { fs::remove(path); }));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(),
            "whisper model file not found: " + path + " (install a model in Settings → Providers)");
}

TEST(WhisperTranscribe, ZeroSamplesTouchNothing) {
  // No context at all: any use of the library would crash.
  const WhisperEngine engine({"ggml-base.en", std::nullopt, std::nullopt, nullptr, 1});
  auto segments = engine.transcribe({}, std::string("en"));
  ASSERT_TRUE(segments);
  EXPECT_TRUE(segments->empty());
  auto pieces = collect_whisper_live_segments(std::make_shared<WhisperEngine>(engine), {});
  ASSERT_TRUE(pieces);
  EXPECT_TRUE(pieces->empty());
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(WhisperParams, FixedFieldsAndTexts) {
  const std::optional<std::string> language = "de";
  const std::optional<std::string> prompt = "Tamsu meeting";
  const DecodeParams params = whisper_full_params(6, language, prompt);
  const ::whisper_full_params& p = params.raw();
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.greedy.best_of, 1);
  EXPECT_EQ(p.n_threads, 6);
  EXPECT_FALSE(p.translate);
  EXPECT_TRUE(p.no_context);
  EXPECT_FALSE(p.no_timestamps);
  EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
  EXPECT_TRUE(p.token_timestamps);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_TRUE(p.suppress_nst);
  EXPECT_EQ(p.temperature, 0.0F);
  EXPECT_EQ(p.no_speech_thold, 0.6F);
  EXPECT_STREQ(p.language, "de");
  EXPECT_STREQ(p.initial_prompt, "Tamsu meeting");
  EXPECT_NE(static_cast<const void*>(p.language), static_cast<const void*>(language->c_str()));
  EXPECT_EQ(p.n_max_text_ctx, 16384);
  EXPECT_FALSE(p.single_segment);
  EXPECT_FALSE(p.vad);

  const DecodeParams none = whisper_full_params(1, std::nullopt, std::nullopt);
  EXPECT_EQ(none.raw().language, nullptr);
  EXPECT_EQ(none.raw().initial_prompt, nullptr);
}

TEST(WhisperParams, EnvironmentOverridesParseOrFallBack) {
  struct Case {
    const char* value;
    float expected;
  };
  // From "1e-10" on: steps whisper.cpp's list of temperatures from 0 to 1
  // would never finish, or finish after thousands of fallback decodes.
  const Case cases[] = {
      {"0.4", 0.4F},   {" 0.4", 0.2F},   {"0.4 ", 0.2F},  {"abc", 0.2F},
      {nullptr, 0.2F}, {"", 0.2F},       {"1e-1", 0.1F},  {"+0.5", 0.5F},
      {"-0", -0.0F},   {"0x1p3", 0.2F},  {"\xff", 0.2F},  {"1e-10", 0.2F},
      {"1e-45", 0.2F}, {"0.0001", 0.2F}, {"0.01", 0.01F}, {"-0.5", -0.5F},
  };
  for (const Case& c : cases) {
    EnvVar temp("TAMSU_WHISPER_TEMP_INC", c.value);
    EXPECT_EQ(whisper_full_params(1, std::nullopt, std::nullopt).raw().temperature_inc, c.expected)
        << (c.value ? c.value : "(unset)");
  }

  EnvVar entropy("TAMSU_WHISPER_ENTROPY_THOLD", "2.5");
  EnvVar logprob("TAMSU_WHISPER_LOGPROB_THOLD", "-0.75e0");
  const DecodeParams params = whisper_full_params(1, std::nullopt, std::nullopt);
  EXPECT_EQ(params.raw().entropy_thold, 2.5F);
  EXPECT_EQ(params.raw().logprob_thold, -0.75F);
  EnvVar bad_entropy("TAMSU_WHISPER_ENTROPY_THOLD", "2.5x");
  EXPECT_EQ(whisper_full_params(1, std::nullopt, std::nullopt).raw().entropy_thold, 2.4F);
}

// Thresholds stricter than whisper.cpp's own send clean speech to the
// sampled fallback decode, which reads it worse than whisper-cli does.
TEST(WhisperParams, FallbackDefaultsAreWhisperCppOwn) {
  EnvVar temp("TAMSU_WHISPER_TEMP_INC", nullptr);
  EnvVar entropy("TAMSU_WHISPER_ENTROPY_THOLD", nullptr);
  EnvVar logprob("TAMSU_WHISPER_LOGPROB_THOLD", nullptr);
  const ::whisper_full_params library = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  const DecodeParams params = whisper_full_params(1, std::nullopt, std::nullopt);
  const ::whisper_full_params& ours = params.raw();
  EXPECT_EQ(ours.temperature_inc, library.temperature_inc);
  EXPECT_EQ(ours.entropy_thold, library.entropy_thold);
  EXPECT_EQ(ours.logprob_thold, library.logprob_thold);
  EXPECT_EQ(ours.no_speech_thold, library.no_speech_thold);
}

}  // namespace
}  // namespace tamsu::providers_local
