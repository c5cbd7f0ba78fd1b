/*
 * Runs the capability probe against a fake worker and the download path against a local test
 * server. The fake takes its output, exit status and hanging from environment variables, so each
 * probe case sets them before it starts the child. The probe cases also look for leftover child
 * processes and threads. The file tests download generated shards, then check the installed state,
 * the staging folder and the count of partial bytes.
 */
#include "tamsu/models/builtin_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_tamsu_llm.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/models/download.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"
#include "test_bytes.hpp"

namespace tamsu::models {
namespace {

namespace fs = std::filesystem;
namespace fake = testing::fake_llm;
using namespace std::chrono_literals;
using testing::ScopedEnv;

TEST(CapabilityProbe, TheFakeWorkersReportsAndFailures) {
  struct Case {
    std::string name;
    // The fake's environment; nullptr removes the variable.
    std::vector<std::pair<const char*, const char*>> env;
    // The verdict, or the failure's text.
    std::string result;
  };
  // This report and the next lie on either side of the memory floor, one byte apart, to pin down
  // that the comparison includes the floor itself.
  const std::string six = fake::probe_report("gpu", 6000000000);
  const std::string under = fake::probe_report("gpu", 5999999999);
  const std::string upper = fake::probe_report("GPU", 80000000000);
  const std::string cpu = fake::probe_report("cpu", 80000000000);
  // The parse error points at column 3: the "fa" of "fake" could still begin the JSON word false,
  // and the "k" is where that breaks.
  const std::string banner = "fake-tamsu-llm 0.1 ready\n" + six + "\n";
  // A line of spaces that ends in a carriage return counts as blank too, and the line after the
  // report must not be read.
  const std::string blank_first = "\n  \r\n" + six + "\r\nignored\n";
  // The same record with its fields given by position instead of by name, which the reader has to
  // accept as well.
  const std::string list_form = R"([[["Fake","vulkan","gpu",6000000000]],1])";
  // The environment values are pointers into the strings above, so those have to outlive this
  // table. A result is either the verdict's log name or the whole error text.
  const Case cases[] = {
      {"exactly 6 GB", {{fake::kProbeEnv, six.c_str()}}, "Fast"},
      {"a byte less", {{fake::kProbeEnv, under.c_str()}}, "Unsupported"},
      {"kind in capitals", {{fake::kProbeEnv, upper.c_str()}}, "Unsupported"},
      {"a processor", {{fake::kProbeEnv, cpu.c_str()}}, "Unsupported"},
      {"blank lines first", {{fake::kProbeEnv, blank_first.c_str()}}, "Fast"},
      {"the list form", {{fake::kProbeEnv, list_form.c_str()}}, "Fast"},
      {"a banner first",
       {{fake::kProbeEnv, banner.c_str()}},
       "probe output: expected ident at line 1 column 3"},
      {"no ram_bytes",
       {{fake::kProbeEnv, R"({"devices":[]})"}},
       "probe output: missing field `ram_bytes` at line 1 column 14"},
      {"a failure status",
       {{fake::kProbeEnv, ""}, {fake::kProbeExitEnv, "3"}, {fake::kProbeStderrEnv, "no driver\n"}},
       "probe exited exit status: 3: no driver\n"},
      {"success and no output", {{fake::kProbeEnv, " \n\n"}}, "probe printed nothing"},
      {"never exits", {{fake::kProbeHangEnv, "1"}}, "probe gave up after 0.3 s"},
  };
  // Taken before the first probe, so a thread left behind by any of the runs shows up as a
  // difference.
  const int threads_before = testing::thread_count();
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // The settings stay in force until the end of the iteration, which covers the whole run of the
    // child.
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const auto start = std::chrono::steady_clock::now();
    // Only the case that never exits waits out the short deadline; the others
    // get time to start on a loaded machine (a sanitizer build on two cores).
    const bool hangs = c.result.starts_with("probe gave up");
    // The 300 ms deadline is also what the expected "0.3 s" in the message comes from, so the two
    // have to change together.
    auto got = run_capability_probe({.program = fake::kProgram, .deadline = hangs ? 300ms : 5s});
    const std::string result =
        got ? std::string(capability_log_name(got->capability)) : got.error();
    EXPECT_EQ(result, c.result) << c.name;
    // Each bound lies above its deadline, 3 s over 300 ms and 6 s over 5 s. For the hanging case
    // it shows that the probe really gave up and did not wait for the child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangs ? 3s : 6s) << c.name;
    // A child that was killed but not waited for would still be listed here.
    EXPECT_TRUE(testing::child_pids().empty()) << c.name;
    EXPECT_TRUE(testing::wait_for_thread_count(threads_before)) << c.name;
  }
}

TEST(CapabilityProbe, AReportReadsWhole) {
  auto got = run_capability_probe({.program = fake::kProgram});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->capability, ModelCapability::Fast);
  // The order is kind, name, backend and memory. 8589934592 bytes is 8 GiB, above the floor, which
  // agrees with the Fast verdict.
  EXPECT_EQ(describe_devices(got->report), "[gpu Fake device vulkan 8589934592]");
  EXPECT_EQ(got->report.ram_bytes, 17179869184u);
  EXPECT_EQ(capability_line(ModelCapability::Unsupported),
            "Needs a graphics card with 6 GB of memory or more.");
  EXPECT_EQ(capability_name(ModelCapability::Fast), "fast");
}

TEST(CapabilityProbe, AWorkerThatIsNotThere) {
  testing::TempDir dir;
  // A program that can't be started has no exit status, so the text comes from the branch for a
  // failed run.
  auto missing = run_capability_probe({.program = dir.path() / "none"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "probe: No such file or directory (os error 2)");

  // A folder with the worker's name exists but is not a regular file, and must be reported like a
  // worker that is absent.
  fs::create_directory(dir.path() / "tamsu-llm");
  EXPECT_EQ(
      worker_beside(dir.path() / "tamsu").error(),
      fmt::format("built-in model worker missing at {}", (dir.path() / "tamsu-llm").string()));
  fs::remove(dir.path() / "tamsu-llm");
  fs::create_symlink(fake::kProgram, dir.path() / "tamsu-llm");
  // The link is accepted because its target is a regular file, and the result keeps the link's own
  // path.
  EXPECT_EQ(worker_beside(dir.path() / "tamsu"), dir.path() / "tamsu-llm");
  EXPECT_EQ(worker_beside("tamsu").error(), "app binary has no parent dir");
  // Nothing exists at this path: an override is handed back unchecked.
  EXPECT_EQ(builtin_worker_path(dir.path() / "elsewhere"), dir.path() / "elsewhere");
}

// The built-in model's row with generated shards on the test server.
struct ServedModel {
  http::testing::TestServer server;
  Catalogue catalogue;
  // The two lengths differ, so mixed-up shards would be noticed. Together they make the 260000
  // bytes the download test expects as its total.
  std::vector<std::string> shards = {test_bytes::body_of(70000, 1), test_bytes::body_of(190000, 2)};

  ServedModel() {
    ModelRegistryEntry row{.id = std::string(kBuiltinModelId),
                           .display_name = "Gemma 4 E4B",
                           .kind = ModelKind::LanguageModel};
    for (std::size_t i = 0; i < shards.size(); ++i) {
      // The index is padded to five digits and starts at one, giving 00001-of-00002 and
      // 00002-of-00002.
      const std::string name = fmt::format("{}-{:05}-of-00002.gguf", kBuiltinModelId, i + 1);
      // The digest is computed from the served body, so the row carries a true pin and the
      // download can be verified against it.
      row.files.push_back(ModelFile{name, test_bytes::digest_of(shards[i]), shards[i].size()});
      row.size_bytes += shards[i].size();
      server.serve("/llm/" + name, {.body = shards[i]});
    }
    // The row is copied into the catalogue, so its files and total size must be complete by now.
    catalogue.llm.push_back(row);
    catalogue.llm_base_url = server.url("/llm");
    catalogue.ca_file = server.ca_file();
  }
};

TEST(BuiltinModelFiles, DownloadStagesMarksAndIsInstalled) {
  ServedModel served;
  testing::TempDir models;
  DownloaderOptions options;
  // The test server's certificate is signed by its own authority, which the client has to be told
  // to accept.
  options.client.ca_file = served.catalogue.ca_file;
  std::vector<std::uint64_t> progress;
  DownloadContext context;
  // The total covers both shards, 70000 + 190000, and must be the same in each call, not restart
  // for the second shard.
  context.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    progress.push_back(done);
    EXPECT_EQ(total, 260000u);
  };
  EXPECT_EQ(
      download_llm_model(served.catalogue, "gemma", llm_models_dir(models.path()), context, options)
          .error()
          .message,
      "unknown LLM model gemma");
  EXPECT_FALSE(builtin_model_installed(served.catalogue, models.path()));

  auto got = download_llm_model(served.catalogue, kBuiltinModelId, llm_models_dir(models.path()),
                                context, options);
  ASSERT_TRUE(got) << got.error().alternate();
  // The download returns the same path that the lookup gives, which is the first shard and not the
  // folder.
  EXPECT_EQ(*got, builtin_model_file(served.catalogue, models.path()));
  EXPECT_EQ(*got, models.path() / "llm" / kBuiltinModelId /
                      fmt::format("{}-00001-of-00002.gguf", kBuiltinModelId));
  EXPECT_TRUE(builtin_model_installed(served.catalogue, models.path()));
  // Once the files are in place no staging folder may remain, or its contents would still be
  // counted as a partial download.
  EXPECT_FALSE(fs::exists(builtin_staging_dir(models.path())));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 260000u);

  // A shard cut short is no longer an installed model.
  fs::resize_file(*got, 10);
  // The marker is still in the folder and still matches, so it is the size check that turns this
  // result.
  EXPECT_FALSE(builtin_model_installed(served.catalogue, models.path()));
}

TEST(BuiltinModelFiles, PartialBytesCountOnlyTheStagingFoldersFiles) {
  testing::TempDir models;
  EXPECT_EQ(builtin_partial_bytes(models.path()), 0u);
  const fs::path staging = builtin_staging_dir(models.path());
  fs::create_directories(staging / "sub");
  test_bytes::write_bytes(staging / "a.gguf", std::string(300, 'a'));
  test_bytes::write_bytes(staging / "b.gguf.part", std::string(45, 'b'));
  test_bytes::write_bytes(staging / "sub" / "c", std::string(1000, 'c'));
  // 300 + 45 = 345. The 1000 bytes in the subfolder are left out, since the count does not go
  // below the staging folder's first level.
  EXPECT_EQ(builtin_partial_bytes(models.path()), 345u);
}

}  // namespace
}  // namespace tamsu::models
