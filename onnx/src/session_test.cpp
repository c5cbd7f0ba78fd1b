/*
 * Exercises the onnxruntime wrapper end to end against a small real model that a Python script
 * generates once for the whole suite. The fixture keeps the model path in static members and gives
 * each test the same three inputs, so expected outputs can be worked out by hand. The tests cover
 * results, descriptions, error kinds and texts, loading from memory, worker threads and concurrent
 * runs. The last test stands outside the fixture and checks which onnxruntime library the process
 * has loaded.
 */
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"
#include <tamsu/onnx/onnx.hpp>

extern char** environ;

namespace tamsu::onnx {
namespace {

namespace fs = std::filesystem;

// Runs the generator as a child process (no shell) and waits for it.
bool make_test_model(const fs::path& output) {
  std::string python = TAMSU_PYTHON;
  std::string script = TAMSU_MAKE_TEST_MODEL;
  std::string out = output.string();
  // posix_spawn takes mutable char pointers and a null-terminated array, so argv points into the
  // three local strings, which must stay alive and unchanged until the spawn returns.
  std::vector<char*> argv = {python.data(), script.data(), out.data(), nullptr};
  pid_t pid = 0;
  // The interpreter is given as a path, since posix_spawn does not search PATH; the child inherits
  // this process's environment.
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return false;
  }
  // A child killed by a signal has no exit code, so WIFEXITED is tested first and such an end
  // counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class OnnxSession : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one model file and must not
  // change it.
  static void SetUpTestSuite() {
    dir_ = new tamsu::testing::TempDir("tamsu-onnx");
    folder_ = dir_->path();
    model_ = folder_ / "test.onnx";
    ASSERT_TRUE(make_test_model(model_)) << "the test model generator failed";
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static Session load(const SessionOptions& options) {
    auto session = Session::from_file(model_, options);
    EXPECT_TRUE(session.has_value()) << session.error().message;
    return std::move(*session);
  }

  // The options are destroyed on return, so a session loaded this way has to work without them.
  static Session load() {
    auto options = SessionOptions::create();
    EXPECT_TRUE(options.has_value());
    return load(*options);
  }

  static inline tamsu::testing::TempDir* dir_ = nullptr;
  static inline fs::path folder_;
  static inline fs::path model_;

  // x_ is read as two rows of three values; steps_ and ids_ each include a negative number so that
  // sign handling shows in the results.
  const std::vector<float> x_ = {1, 0, 0, 1, 1, 1};
  const std::vector<std::int64_t> steps_ = {4, -7};
  const std::vector<std::int32_t> ids_ = {2, -1};

  std::vector<Input> good_inputs() const {
    return {Input::f32("x", x_, {2, 3}), Input::i64("steps", steps_, {2}),
            Input::i32("ids", ids_, {2})};
  }
};

TEST_F(OnnxSession, RunsTheGraphAndReturnsTheNumbers) {
  const Session session = load();
  auto outputs = session.run(good_inputs());
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 3u);

  const Tensor* y = find_output(*outputs, "y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->shape, (std::vector<std::int64_t>{2, 2}));
  // [1,0,0]·W + b = [1, 2] + [0.5, -1]; [1,1,1]·W + b = [9, 12] + [0.5, -1].
  const auto y_values = y->f32();
  ASSERT_TRUE(y_values.has_value());
  // The values are copied into vectors because EXPECT_EQ needs operator==, which std::span lacks.
  // Exact float comparison works here, since 1.5, 1, 9.5 and 11 are all exactly representable.
  EXPECT_EQ(std::vector<float>(y_values->begin(), y_values->end()),
            (std::vector<float>{1.5F, 1.0F, 9.5F, 11.0F}));

  const auto steps = find_output(*outputs, "next_steps")->i64();
  ASSERT_TRUE(steps.has_value());
  // The graph adds one to each step: 4 becomes 5 and -7 becomes -6.
  EXPECT_EQ(std::vector<std::int64_t>(steps->begin(), steps->end()),
            (std::vector<std::int64_t>{5, -6}));

  const auto ids = find_output(*outputs, "ids_scaled")->i32();
  ASSERT_TRUE(ids.has_value());
  // The graph multiplies each id by three: 2 becomes 6 and -1 becomes -3.
  EXPECT_EQ(std::vector<std::int32_t>(ids->begin(), ids->end()),
            (std::vector<std::int32_t>{6, -3}));

  // Reading as another type names both types.
  const auto wrong = y->i64();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ErrorKind::WrongType);
  EXPECT_EQ(wrong.error().message, "output `y` holds float values, not int64");
}

TEST_F(OnnxSession, DescribesInputsOutputsAndMetadata) {
  const Session session = load();
  ASSERT_EQ(session.inputs().size(), 3u);
  EXPECT_EQ(session.inputs()[0].name, "x");
  EXPECT_EQ(session.inputs()[0].type, ElementType::Float);
  // -1 marks a dimension the model leaves open, here the number of rows; that is why other tests
  // can run the same model with two rows or with one.
  EXPECT_EQ(session.inputs()[0].shape, (std::vector<std::int64_t>{-1, 3}));
  EXPECT_EQ(session.inputs()[1].name, "steps");
  EXPECT_EQ(session.inputs()[1].type, ElementType::Int64);
  EXPECT_EQ(session.inputs()[2].type, ElementType::Int32);
  ASSERT_EQ(session.outputs().size(), 3u);
  EXPECT_EQ(session.outputs()[0].name, "y");
  EXPECT_EQ(session.outputs()[0].shape, (std::vector<std::int64_t>{-1, 2}));

  auto window = session.metadata_value("window_size");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(*window, std::optional<std::string>("65"));
  // The outer result reports failure and the inner optional reports absence, so a key the model
  // lacks is a success holding nullopt.
  auto missing = session.metadata_value("vocab_size");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(OnnxSession, ReturnsAskedOutputsInTheAskedOrder) {
  const Session session = load();
  // y is the graph's first output but is asked for last, so an implementation that kept the
  // graph's order would fail here.
  auto outputs = session.run(good_inputs(), {"ids_scaled", "y"});
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].name, "ids_scaled");
  EXPECT_EQ((*outputs)[1].name, "y");
  // size() counts elements, not rows: shape [2, 2] gives 4.
  EXPECT_EQ((*outputs)[1].size(), 4u);
}

TEST_F(OnnxSession, BadRunsComeBackAsErrors) {
  const Session session = load();
  // Six values fill shape [2, 3] exactly, so the element type is the only thing wrong with that
  // case.
  const std::vector<std::int64_t> x_as_int(6, 1);
  // Eight values fill [2, 4], so the run passes the wrapper's own count check and fails only on
  // the model's fixed width of 3.
  const std::vector<float> eight(8, 1.0F);
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    std::vector<std::string> outputs;
    ErrorKind kind;
    std::string message;
  };
  // Each case breaks one thing, so the expected error is unambiguous. The shape [3, 3] asks for 9
  // values where 6 are given. The shape [-2, -3] multiplies to 6, the right count, so it is
  // refused only if the sign of each dimension is checked and not just the product.
  const std::vector<Case> cases = {
      {"missing input",
       {Input::f32("x", x_, {2, 3}), Input::i32("ids", ids_, {2})},
       {},
       ErrorKind::MissingInput,
       "missing input `steps`"},
      {"unknown input",
       [&] {
         auto in = good_inputs();
         in.push_back(Input::f32("z", x_, {6}));
         return in;
       }(),
       {},
       ErrorKind::BadName,
       "unknown input `z`"},
      {"input twice",
       [&] {
         auto in = good_inputs();
         in.push_back(Input::i32("ids", ids_, {2}));
         return in;
       }(),
       {},
       ErrorKind::BadName,
       "input `ids` is given twice"},
      {"wrong type",
       {Input::i64("x", x_as_int, {2, 3}), Input::i64("steps", steps_, {2}),
        Input::i32("ids", ids_, {2})},
       {},
       ErrorKind::WrongType,
       "input `x` takes float, not int64"},
      {"too few values",
       {Input::f32("x", x_, {3, 3}), Input::i64("steps", steps_, {2}),
        Input::i32("ids", ids_, {2})},
       {},
       ErrorKind::Shape,
       "input `x` holds 6 values, which do not fill shape [3, 3]"},
      {"negative dimension",
       {Input::f32("x", x_, {-2, -3}), Input::i64("steps", steps_, {2}),
        Input::i32("ids", ids_, {2})},
       {},
       ErrorKind::Shape,
       "input `x` holds 6 values, which do not fill shape [-2, -3]"},
      {"unknown output",
       good_inputs(),
       {"y", "logits"},
       ErrorKind::BadName,
       "unknown output `logits`"},
  };
  for (const auto& c : cases) {
    auto result = session.run(c.inputs, c.outputs);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }

  // A shape the graph refuses is onnxruntime's to report.
  auto refused = session.run({Input::f32("x", eight, {2, 4}), Input::i64("steps", steps_, {2}),
                              Input::i32("ids", ids_, {2})});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Runtime);
  EXPECT_FALSE(refused.error().ort_message.empty());
  EXPECT_EQ(refused.error().message, "running the model: " + refused.error().ort_message);
}

TEST_F(OnnxSession, LoadsFromBytesAndReportsBadModels) {
  auto options = SessionOptions::create();
  ASSERT_TRUE(options.has_value());

  std::ifstream file(model_, std::ios::binary);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto as_bytes = std::as_bytes(std::span(bytes.data(), bytes.size()));
  auto from_bytes = Session::from_bytes(as_bytes, *options);
  ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error().message;
  auto outputs = from_bytes->run(good_inputs(), {"next_steps"});
  ASSERT_TRUE(outputs.has_value());
  // Only next_steps was asked for, so it sits at index 0; its first value is 4 + 1.
  EXPECT_EQ((*outputs)[0].i64()->front(), 5);

  const std::string garbage = "not a model at all";
  auto bad =
      Session::from_bytes(std::as_bytes(std::span(garbage.data(), garbage.size())), *options);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::Load);
  EXPECT_FALSE(bad.error().ort_message.empty());

  const fs::path absent = folder_ / "absent.onnx";
  auto missing = Session::from_file(absent, *options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::Load);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves
  // onnxruntime's own wording after it free.
  EXPECT_EQ(missing.error().message.rfind("cannot load model " + absent.string() + ": ", 0), 0u)
      << missing.error().message;
}

TEST_F(OnnxSession, AppliesOptionsAndRunsWorkersOnApplicationThreads) {
  auto options = SessionOptions::create();
  ASSERT_TRUE(options.has_value());
  ASSERT_TRUE(options->set_graph_optimization(GraphOptimization::Layout).has_value());
  ASSERT_TRUE(options->register_cpu_provider(false).has_value());
  ASSERT_TRUE(options->disable_cpu_memory_arena().has_value());
  ASSERT_TRUE(options->set_intra_op_threads(3).has_value());
  ASSERT_TRUE(options->set_inter_op_threads(1).has_value());
  ASSERT_TRUE(options->set_sequential_execution().has_value());
  ASSERT_TRUE(options->add_config_entry("session.intra_op.allow_spinning", "0").has_value());
  const auto spinning = options->config_entry("session.intra_op.allow_spinning");
  ASSERT_TRUE(spinning.has_value()) << spinning.error().message;
  EXPECT_EQ(spinning->value_or("unset"), "0");
  // This key differs from the one set above only in inter versus intra, and it was not set, so the
  // lookup must succeed with an empty optional.
  const auto unset = options->config_entry("session.inter_op.allow_spinning");
  ASSERT_TRUE(unset.has_value()) << unset.error().message;
  EXPECT_FALSE(unset->has_value());
  // The name has 14 bytes, within the limit of 15, so it is not cut and the thread counts below
  // can search for it in full.
  ASSERT_TRUE(options->use_application_threads("ort-background", 2 * 1024 * 1024).has_value());

  // Setting the options starts no thread; this zero is the baseline for the count of 2 below.
  ASSERT_EQ(tamsu::testing::threads_named("ort-background"), 0);
  {
    // The options go before the session, which keeps the thread settings.
    auto session = [&] {
      // Moving into a local destroys the options when the lambda returns, before the session runs.
      auto moved = std::move(*options);
      return load(moved);
    }();
    auto outputs = session.run(good_inputs());
    ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
    EXPECT_EQ(find_output(*outputs, "y")->f32()->back(), 11.0F);
    // Three intra-op threads: the caller plus two workers.
    EXPECT_EQ(tamsu::testing::threads_named("ort-background"), 2);
  }
  // Joined with the session; a joined thread can stay listed a moment.
  EXPECT_TRUE(tamsu::testing::wait_for_threads_named("ort-background", 0));
}

TEST_F(OnnxSession, RunsConcurrentlyFromSeveralThreads) {
  const Session session = load();
  // Each thread writes only its own slot, so no lock is needed; the slots are read after the
  // joins.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each call gets a number no other call uses: t = 2 and i = 7 send 2007 and expect 2008,
        // so results swapped between concurrent runs are noticed.
        const std::vector<std::int64_t> steps = {t * 1000 + i};
        const std::vector<std::int32_t> ids = {t};
        auto outputs = session.run({Input::f32("x", std::span(x_).first(3), {1, 3}),
                                    Input::i64("steps", steps, {1}), Input::i32("ids", ids, {1})},
                                   {"next_steps"});
        if (!outputs || (*outputs)[0].i64()->front() != t * 1000 + i + 1) {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, (std::vector<int>(4, 0)));
}

TEST(OnnxRuntime, IsTheShippedLibraryBesideTheBinary) {
  ASSERT_TRUE(initialize().has_value());
  // Matches on the prefix, so any patch release of 1.29 passes.
  EXPECT_EQ(runtime_version().rfind("1.29.", 0), 0u) << runtime_version();

  std::string loaded;
  // The callback must be a plain function pointer, so the lambda captures nothing and gets the
  // string through the void pointer. Returning 1 ends the walk at the first match.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("libonnxruntime.so") != std::string::npos) {
          *static_cast<std::string*>(out) = name;
          return 1;
        }
        return 0;
      },
      &loaded);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Checked before canonical, which throws for a path that does not exist, such as an empty one.
  ASSERT_FALSE(loaded.empty());
  // canonical resolves symlinks on both sides, so the files themselves are compared even when the
  // loaded name and libonnxruntime.so.1 are different links to one library.
  EXPECT_EQ(fs::canonical(loaded), fs::canonical(self.parent_path() / "libonnxruntime.so.1"));
}

}  // namespace
}  // namespace tamsu::onnx
