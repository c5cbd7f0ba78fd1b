#include "tamsu/models/download.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_bytes.hpp"

namespace tamsu::models {
namespace {

namespace fs = std::filesystem;
using http::testing::Script;
using http::testing::TestServer;

std::string body_of(std::size_t size, unsigned seed = 7) { return test_bytes::body_of(size, seed); }
using test_bytes::digest_of;
using test_bytes::read_bytes;
using test_bytes::write_bytes;

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Records each back-off and what the part file held then, without waiting.
class RecordingSleeper : public common::Sleeper {
 public:
  explicit RecordingSleeper(fs::path part) : part_(std::move(part)) {}
  void sleep_for(std::chrono::nanoseconds duration) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    part_sizes.push_back(size_or_zero(part_));
  }
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::uint64_t> part_sizes;

 private:
  fs::path part_;
};

struct Fixture {
  TestServer server;
  testing::TempDir dir;
  fs::path final_path = dir.path() / "model.bin";
  fs::path part = dir.path() / "model.bin.part";
  RecordingSleeper sleeper{part};
  DownloaderOptions options;
  std::vector<std::uint64_t> progress;

  Fixture() {
    options.client.ca_file = server.ca_file();
    options.sleeper = &sleeper;
  }
  std::expected<fs::path, DownloadError> fetch(const std::string& path, const std::string& body,
                                               CancelFlag cancel = {}) {
    DownloadContext context;
    context.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
      progress.push_back(done);
    };
    context.cancel = std::move(cancel);
    return download_model_file(
        FileDownload{server.url(path), part, final_path, body.size(), digest_of(body)}, context,
        options);
  }
};

TEST(ModelDownload, ResumesACutTransferWithARangeRequest) {
  Fixture f;
  const std::string body = body_of(10 * 1000 * 1000);
  f.server.serve("/m", Script{.body = body, .cut_at = 4194304});
  auto got = f.fetch("/m", body);
  ASSERT_TRUE(got) << got.error().alternate();
  ASSERT_EQ(f.sleeper.part_sizes, std::vector<std::uint64_t>{4194304});
  auto requests = f.server.requests_for("/m");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[1].range, "bytes=4194304-");
  EXPECT_EQ(read_bytes(f.final_path), body);
  EXPECT_FALSE(fs::exists(f.part));
}

TEST(ModelDownload, CleanEarlyEndIsRetriedAsAShortBody) {
  Fixture f;
  const std::string body = body_of(300000);
  f.server.serve("/m", Script{.body = body, .cut_at = 100000, .no_length = true});
  auto got = f.fetch("/m", body);
  ASSERT_TRUE(got) << got.error().alternate();
  EXPECT_EQ(f.sleeper.part_sizes, std::vector<std::uint64_t>{100000});
  EXPECT_EQ(f.server.requests_for("/m").at(1).range, "bytes=100000-");
  EXPECT_EQ(read_bytes(f.final_path), body);
}

TEST(ModelDownload, IgnoredRangeStartsOverAtZero) {
  Fixture f;
  const std::string body = body_of(3000000);
  write_bytes(f.part, body.substr(0, 2000000));
  f.server.serve("/m", Script{.body = body, .ignore_range = true});
  auto got = f.fetch("/m", body);
  ASSERT_TRUE(got) << got.error().alternate();
  EXPECT_EQ(f.server.requests_for("/m").at(0).range, "bytes=2000000-");
  ASSERT_FALSE(f.progress.empty());
  EXPECT_LT(f.progress.front(), 2000000u);
  EXPECT_EQ(read_bytes(f.final_path), body);
}

// A partial answer is appended only where it says it starts; one that
// starts elsewhere (or says nothing of where) starts the file over.
TEST(ModelDownload, APartialAnswerFromAnotherByteStartsOverAtZero) {
  struct Case {
    const char* name;
    std::optional<std::size_t> start;  // where the answer says it starts; none: no Content-Range
  };
  const std::string body = body_of(3000000);
  const std::size_t had = 1000000;
  for (const Case& c : {Case{"from zero", 0}, Case{"further on", 1500000},
                        Case{"short of it", 400000}, Case{"unsaid", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    write_bytes(f.part, body.substr(0, had));
    f.server.route("/m", [&](const http::testing::RecordedRequest& request) {
      if (request.range.empty()) return http::testing::Reply{.body = body};
      const std::size_t from = c.start.value_or(0);
      http::testing::Reply reply{.status = 206, .body = body.substr(from)};
      if (c.start) {
        reply.headers = {
            {"Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size())}};
      }
      return reply;
    });
    auto got = f.fetch("/m", body);
    ASSERT_TRUE(got) << got.error().alternate();
    EXPECT_TRUE(read_bytes(f.final_path) == body);
    auto requests = f.server.requests_for("/m");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, fmt::format("bytes={}-", had));
    EXPECT_EQ(requests[1].range, "");
  }
}

// An answer below 400 that is neither the file nor its rest (no content, not
// modified, a redirect without an address) is no body: it fails and leaves
// what the part file had for the next try.
TEST(ModelDownload, AnAnswerThatIsNoBodyKeepsWhatWasDownloaded) {
  const std::string body = body_of(300000);
  const std::string had = body.substr(0, 100000);
  for (int status : {204, 304, 302, 300}) {
    SCOPED_TRACE(status);
    Fixture f;
    write_bytes(f.part, had);
    f.server.route("/m", [&](const http::testing::RecordedRequest&) {
      return http::testing::Reply{.status = status};
    });
    auto got = f.fetch("/m", body);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().alternate().find(fmt::format("HTTP status {}", status)),
              std::string::npos)
        << got.error().alternate();
    EXPECT_EQ(size_or_zero(f.part), had.size());
    EXPECT_TRUE(read_bytes(f.part) == had);
    EXPECT_FALSE(fs::exists(f.final_path));
  }
}

TEST(ModelDownload, OversizedPartGets416ThenAFullDownload) {
  Fixture f;
  const std::string body = body_of(200000);
  write_bytes(f.part, body + "extra");
  f.server.serve("/m", Script{.body = body});
  auto got = f.fetch("/m", body);
  ASSERT_TRUE(got) << got.error().alternate();
  auto requests = f.server.requests_for("/m");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "bytes=200005-");
  EXPECT_EQ(requests[1].range, "");
  EXPECT_EQ(read_bytes(f.final_path), body);
}

// A part file whose bytes are not the served file's (a torn tail left by a
// kill, or the start of an older file under the same name) is never joined
// to the rest: the call ends with the served file alone.
TEST(ModelDownload, APartFileOfOtherBytesIsNeverJoinedToTheServedFile) {
  const std::string body = body_of(600000);
  std::string torn = body.substr(0, 400000);
  std::fill(torn.end() - 4096, torn.end(), '\0');
  struct Case {
    const char* name;
    std::string part;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"torn tail", torn, {"bytes=400000-", ""}},
      {"older file's start", body_of(250000, 9), {"bytes=250000-", ""}},
      {"older file of the same size", body_of(600000, 9), {""}},
  };
  for (const auto& c : cases) {
    Fixture f;
    write_bytes(f.part, c.part);
    f.server.serve("/m", Script{.body = body});
    auto got = f.fetch("/m", body);
    ASSERT_TRUE(got) << c.name << ": " << got.error().alternate();
    std::vector<std::string> ranges;
    for (const auto& request : f.server.requests_for("/m")) ranges.push_back(request.range);
    EXPECT_EQ(ranges, c.ranges) << c.name;
    EXPECT_EQ(read_bytes(f.final_path), body) << c.name;
    EXPECT_FALSE(fs::exists(f.part)) << c.name;
  }
}

// The pinned size is the whole, whatever the answer states: a server or a
// proxy that sends no length (or a resumed answer without one) still shows
// how far the download is, never 0 % to the end.
TEST(ModelDownload, ProgressIsOfThePinnedSizeWithOrWithoutAStatedLength) {
  struct Case {
    const char* name;
    Script script;
    std::size_t already;  // bytes in the part file before
  };
  const std::string body = body_of(3000000);
  for (const Case& c :
       {Case{"stated", Script{.body = body}, 0},
        Case{"unstated", Script{.body = body, .no_length = true}, 0},
        Case{"resumed, unstated", Script{.body = body, .no_length = true}, 1000000}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.already > 0) write_bytes(f.part, body.substr(0, c.already));
    f.server.serve("/m", c.script);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    DownloadContext context;
    context.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
      reports.emplace_back(done, total);
    };
    auto got = download_model_file(
        FileDownload{f.server.url("/m"), f.part, f.final_path, body.size(), digest_of(body)},
        context, f.options);
    ASSERT_TRUE(got) << got.error().alternate();
    ASSERT_FALSE(reports.empty());
    // A resumed file first tells what it held, then only new bytes.
    const std::size_t first_new = c.already > 0 ? 1 : 0;
    if (c.already > 0) {
      EXPECT_EQ(reports.front().first, c.already);
    }
    ASSERT_GT(reports.size(), first_new);
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].second, body.size());
      if (i >= first_new) {
        EXPECT_GT(reports[i].first, c.already);
      }
    }
    EXPECT_EQ(reports.back().first, body.size());
  }
}

TEST(ModelDownload, ThreeServiceUnavailableAnswersFailAfterTheBackOff) {
  Fixture f;
  f.options.sleeper = &common::real_sleeper();
  const std::string body = body_of(1000);
  f.server.serve("/m", Script{.body = body, .statuses_first = {503, 503, 503}});
  const auto start = std::chrono::steady_clock::now();
  auto got = f.fetch("/m", body);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  // The server's origin only: an address's path may carry a token.
  EXPECT_EQ(got.error().message,
            "GET " + http::url_origin(f.server.url("/m")) + " returned 503 Service Unavailable");
  EXPECT_EQ(f.server.requests_for("/m").size(), 3u);
  EXPECT_GE(took, std::chrono::milliseconds(740));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(ModelDownload, FinalFailuresEndAfterOneAttempt) {
  struct Case {
    const char* name;
    Script script;
    std::string want;  // in the failure's text with its causes
  };
  Fixture f;
  const std::string body = body_of(5000);
  const std::string plain = fmt::format("http://127.0.0.1:{}/m", f.server.port());
  std::vector<Case> cases = {
      {"404", Script{.status = 404}, "returned an error status: HTTP status 404 Not Found"},
      {"off-https", Script{.redirect_to = plain},
       "refused a redirect off https to " + http::url_origin(plain)},
      {"wrong-bytes", Script{.body = body_of(5000, 99)}, "sha256 mismatch for model.bin: got "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    f.server.serve(path, c.script);
    f.sleeper.sleeps.clear();
    auto got = f.fetch(path, body);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().alternate().find(c.want), std::string::npos) << got.error().alternate();
    EXPECT_EQ(f.server.requests_for(path).size(), 1u);
    EXPECT_TRUE(f.sleeper.sleeps.empty());
    EXPECT_FALSE(fs::exists(f.part));
  }
}

TEST(ModelDownload, TenthRedirectIsTooMany) {
  Fixture f;
  const std::string body = body_of(100);
  f.server.serve("/m", Script{.body = body});
  for (int i = 0; i < 10; ++i) {
    f.server.serve(fmt::format("/r{}", i),
                   Script{.redirect_to = f.server.url(i == 9 ? "/m" : fmt::format("/r{}", i + 1))});
  }
  auto refused = f.fetch("/r0", body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().alternate(),
            "GET " + http::url_origin(f.server.url("/r0")) + ": too many redirects");
  auto followed = f.fetch("/r1", body);
  EXPECT_TRUE(followed) << followed.error().alternate();
}

TEST(ModelDownload, FinishedPartIsRenamedWithoutARequest) {
  Fixture f;
  const std::string body = body_of(70000);
  write_bytes(f.part, body);
  auto got = f.fetch("/nothing-served", body);
  ASSERT_TRUE(got) << got.error().alternate();
  EXPECT_TRUE(f.server.requests().empty());
  EXPECT_EQ(read_bytes(f.final_path), body);
}

TEST(ModelDownload, CancelDuringAStallReturnsQuicklyAndDropsItsPartialFile) {
  Fixture f;
  const std::string body = body_of(400000);
  f.server.serve("/m", Script{.body = body, .stall_after = 100000});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    while (size_or_zero(f.part) < 100000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = f.fetch("/m", body, cancel);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kCancelledText);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(1) + std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(f.part));
}

TEST(ModelDownload, AnInstalledFileThatCannotBeCheckedNowIsKept) {
  testing::TempDir dir;
  Catalogue catalogue;
  catalogue.models.push_back(
      ModelRegistryEntry{.id = "ggml-tiny.bin",
                         .files = {ModelFile{"ggml-tiny.bin", std::string(64, 'a'), 4}},
                         .kind = ModelKind::SingleFile});
  catalogue.whisper_base_url = "https://127.0.0.1:9/hub";
  write_bytes(dir.path() / "ggml-tiny.bin", "abcd");
  DownloadContext context;
  context.stop = std::make_shared<std::atomic<bool>>(true);
  auto got = download_whisper_model(catalogue, "tiny", dir.path(), context, DownloaderOptions{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kStoppedText);
  EXPECT_EQ(read_bytes(dir.path() / "ggml-tiny.bin"), "abcd");
}

// The server's file changed since the pin (and since the part file was
// begun): an answer that states another whole size than the pinned one
// fails at once, as a final size mismatch, without reading its body or
// trying again, and the part file goes.
TEST(ModelDownload, AServedFileOfAnotherSizeFailsAtOnceAndInstallsNothing) {
  struct Case {
    const char* name;
    std::size_t served;  // the size the server's file has now
    std::size_t had;     // bytes of the pinned file in the part file before
  };
  const std::string pinned = body_of(3000000);
  for (const Case& c :
       {Case{"shorter, resumed", 2000000, 1000000}, Case{"longer, resumed", 4000000, 1000000},
        Case{"shorter, from zero", 2000000, 0}, Case{"longer, from zero", 4000000, 0}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.had > 0) write_bytes(f.part, pinned.substr(0, c.had));
    f.server.serve("/m", Script{.body = body_of(c.served, 11)});
    auto got = f.fetch("/m", pinned);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().alternate().find("size mismatch"), std::string::npos)
        << got.error().alternate();
    EXPECT_NE(got.error().alternate().find(std::to_string(c.served)), std::string::npos)
        << got.error().alternate();
    EXPECT_FALSE(is_transient(got.error()));
    EXPECT_EQ(f.server.requests_for("/m").size(), 1u);
    EXPECT_TRUE(f.sleeper.sleeps.empty());
    EXPECT_FALSE(fs::exists(f.part));
    EXPECT_FALSE(fs::exists(f.final_path));
  }
}

// A whole answer of another size to a resumed request is not the file (a
// captive portal's page, a proxy's): it fails as a size mismatch, and what
// the part file held stays, so the download resumes once the file is
// served again.
TEST(ModelDownload, AWholeAnswerOfAnotherSizeKeepsTheBytesAlreadyDownloaded) {
  const std::string pinned = body_of(3000000);
  const std::string had = pinned.substr(0, 1000000);
  for (std::size_t served : {std::size_t{5000}, std::size_t{4000000}}) {
    SCOPED_TRACE(served);
    Fixture f;
    write_bytes(f.part, had);
    f.server.serve("/m", Script{.body = body_of(served, 11), .ignore_range = true});
    auto got = f.fetch("/m", pinned);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().alternate().find("size mismatch"), std::string::npos)
        << got.error().alternate();
    EXPECT_FALSE(is_transient(got.error()));
    EXPECT_TRUE(read_bytes(f.part) == had);
    EXPECT_FALSE(fs::exists(f.final_path));

    f.server.serve("/m", Script{.body = pinned});
    auto resumed = f.fetch("/m", pinned);
    ASSERT_TRUE(resumed) << resumed.error().alternate();
    EXPECT_EQ(f.server.requests_for("/m").back().range, "bytes=1000000-");
    EXPECT_TRUE(read_bytes(f.final_path) == pinned);
  }
}

// A cancel that comes while the finished transfer is being checked ends the
// download there: nothing is installed and the part file goes, as with a
// cancel during the transfer.
TEST(ModelDownload, ACancelDuringTheCheckInstallsNothingAndDropsTheUnfinishedFile) {
  Fixture f;
  const std::string body = body_of(3000000);
  f.server.serve("/m", Script{.body = body});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  DownloadContext context;
  // The last report comes once the whole body is in, just before the check.
  context.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
    if (done == body.size()) cancel->store(true);
  };
  context.cancel = cancel;
  auto got = download_model_file(
      FileDownload{f.server.url("/m"), f.part, f.final_path, body.size(), digest_of(body)}, context,
      f.options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kCancelledText);
  EXPECT_FALSE(fs::exists(f.final_path));
  EXPECT_FALSE(fs::exists(f.part));
}

TEST(ModelHolds, DeleteTryFailsWhileADownloadHoldsAndADownloadWaitsBehindADelete) {
  auto download = acquire_model_hold("ggml-x.bin", false, false);
  ASSERT_TRUE(download);
  EXPECT_FALSE(acquire_model_hold("ggml-x.bin", true, true));
  download.reset();

  auto deleting = acquire_model_hold("ggml-x.bin", true, true);
  ASSERT_TRUE(deleting);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto hold = acquire_model_hold("ggml-x.bin", false, false);
    got = hold.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  deleting.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace tamsu::models

namespace tamsu::models {
namespace {

// The voice models' set of two files on a loopback server, each fetched
// from its source and installed under another name.
struct VoiceSetFixture {
  TestServer server;
  testing::TempDir dir;
  std::string first;
  std::string second;
  Catalogue catalogue;
  DownloaderOptions options;
  fs::path installed = dir.path() / "voiceprints";
  fs::path staging = dir.path() / "voiceprints.staging";

  VoiceSetFixture(std::string first_body, std::string second_body, std::string first_source,
                  std::string second_source)
      : first(std::move(first_body)), second(std::move(second_body)) {
    catalogue.hub_base_url = server.url("");
    catalogue.sets.push_back(ModelRegistryEntry{
        .id = std::string(kVoiceModelsId),
        .display_name = "Voice models",
        .files = {ModelFile{"segmentation-3.0.onnx", digest_of(first), first.size(),
                            std::move(first_source)},
                  ModelFile{"model.onnx", digest_of(second), second.size(),
                            std::move(second_source)}},
        .size_bytes = first.size() + second.size(),
        .kind = ModelKind::FileSet,
        .install_folder = "voiceprints",
    });
    options.client.ca_file = server.ca_file();
  }
  const ModelRegistryEntry& row() const { return catalogue.sets.front(); }
  std::expected<fs::path, DownloadError> download(const DownloadContext& context = {}) {
    return download_model_set(catalogue, kVoiceModelsId, dir.path(), context, options);
  }
  // An older copy's files.
  std::string old_first = body_of(1000, 8);
  std::string old_second = body_of(2000, 9);
  void place_old_copy(const fs::path& folder) const {
    fs::create_directories(folder);
    write_bytes(folder / "segmentation-3.0.onnx", old_first);
    write_bytes(folder / "model.onnx", old_second);
  }
  bool old_copy_in(const fs::path& folder) const {
    return read_bytes(folder / "segmentation-3.0.onnx") == old_first &&
           read_bytes(folder / "model.onnx") == old_second;
  }
  bool new_copy_installed() const {
    return model_set_installed(row(), dir.path()) &&
           read_bytes(installed / "segmentation-3.0.onnx") == first &&
           read_bytes(installed / "model.onnx") == second;
  }
};

// A set from two repositories, each file installed under another name: the
// folder appears whole under its final name, and a file whose one byte
// differs fails the set and leaves the folder as it was.
TEST(ModelSetDownload, InstallsUnderTheReadNamesAndAChangedByteInstallsNothing) {
  VoiceSetFixture f(body_of(700 * 1000, 3), body_of(90 * 1000, 4),
                    "pub-a/seg/resolve/1234/model.onnx", "pub-b/emb/resolve/5678/voxceleb.onnx");
  std::string changed = f.second;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
  f.server.serve("/pub-a/seg/resolve/1234/model.onnx", Script{.body = f.first});
  f.server.serve("/pub-b/emb/resolve/5678/voxceleb.onnx", Script{.body = changed});
  auto refused = f.download();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().alternate().find("sha256 mismatch for model.onnx"), std::string::npos)
      << refused.error().alternate();
  EXPECT_FALSE(fs::exists(f.installed));
  EXPECT_FALSE(model_set_installed(f.row(), f.dir.path()));

  f.server.serve("/pub-b/emb/resolve/5678/voxceleb.onnx", Script{.body = f.second});
  std::vector<std::uint64_t> progress;
  DownloadContext context;
  context.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    EXPECT_EQ(total, f.first.size() + f.second.size());
    progress.push_back(done);
  };
  auto got = f.download(context);
  ASSERT_TRUE(got) << got.error().alternate();
  EXPECT_EQ(*got, f.installed);
  EXPECT_EQ(read_bytes(f.installed / "segmentation-3.0.onnx"), f.first);
  EXPECT_EQ(read_bytes(f.installed / "model.onnx"), f.second);
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_TRUE(model_set_installed(f.row(), f.dir.path()));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), f.first.size() + f.second.size());
}

// A new copy of a set over an older one: a failure at any file step (a
// crash there, or a disk that refuses the step) leaves the old copy whole
// or the new one whole under the final name, never neither, and is told.
TEST(ModelSetDownload, ReplacingAnOldCopyKeepsOneWholeCopyAtEveryFailedStep) {
  VoiceSetFixture f(body_of(40 * 1000, 5), body_of(30 * 1000, 6), "a/seg.onnx", "b/emb.onnx");
  f.server.serve("/a/seg.onnx", Script{.body = f.first});
  f.server.serve("/b/emb.onnx", Script{.body = f.second});

  for (std::size_t n = 1;; ++n) {
    ASSERT_LT(n, 50u);
    fs::remove_all(f.installed);
    fs::remove_all(f.staging);
    f.place_old_copy(f.installed);
    std::expected<fs::path, DownloadError> got;
    bool fired = false;
    {
      syncsafe::testing::WriteFaults faults(f.dir.path(), n);
      got = f.download();
      fired = faults.fired();
    }
    const bool old_whole = f.old_copy_in(f.installed);
    const bool new_whole = f.new_copy_installed();
    if (!fired) {
      ASSERT_TRUE(got) << got.error().alternate();
      EXPECT_TRUE(new_whole);
      EXPECT_FALSE(fs::exists(f.staging));
      break;
    }
    EXPECT_TRUE(old_whole || new_whole) << "step " << n;
    if (!new_whole) {
      EXPECT_FALSE(got) << "step " << n;
    }
  }
}

// A crash between the swap and the removal of what it swapped out leaves
// the older copy, marker and all, under the staging name. The download run
// again (its queue entry is still there) removes it; with the installed
// copy gone, its files are checked like any staged file and never taken.
TEST(ModelSetDownload, AnOlderCopyLeftUnderTheStagingNameIsRemovedAndNeverTaken) {
  VoiceSetFixture f(body_of(40 * 1000, 5), body_of(30 * 1000, 6), "a/seg.onnx", "b/emb.onnx");
  f.server.serve("/a/seg.onnx", Script{.body = f.first});
  f.server.serve("/b/emb.onnx", Script{.body = f.second});
  ASSERT_TRUE(f.download());
  // Of the pinned sizes, and marked: only the digests tell it apart.
  f.old_first = body_of(f.first.size(), 8);
  f.old_second = body_of(f.second.size(), 9);
  for (const bool installed_kept : {true, false}) {
    f.place_old_copy(f.staging);
    write_bytes(f.staging / ".verified", verified_marker_text(f.row()));
    if (!installed_kept) fs::remove_all(f.installed);
    auto again = f.download();
    ASSERT_TRUE(again) << again.error().alternate();
    EXPECT_TRUE(f.new_copy_installed()) << installed_kept;
    EXPECT_FALSE(fs::exists(f.staging)) << installed_kept;
  }
}

TEST(ModelSetDownload, CompiledSetsArePinnedToRevisionsOfTheHub) {
  const Catalogue& catalogue = compiled_catalogue();
  for (std::string_view id : {kVoiceModelsId, kSearchModelId}) {
    const ModelRegistryEntry* row = find_model_set(catalogue, id);
    ASSERT_NE(row, nullptr) << id;
    auto base = pinned_base_url(catalogue, *row);
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(*base, "https://huggingface.co");
    std::uint64_t total = 0;
    for (const auto& file : row->files) {
      EXPECT_NE(file.source.find("/resolve/"), std::string::npos) << file.source;
      // A 40-digit commit, never a branch that can move.
      const auto at = file.source.find("/resolve/") + 9;
      EXPECT_EQ(file.source.find('/', at) - at, 40u) << file.source;
      total += file.size_bytes;
    }
    EXPECT_EQ(row->size_bytes, total);
  }
  EXPECT_EQ(find_model_set(catalogue, kVoiceModelsId)->install_folder, "voiceprints");
  EXPECT_EQ(find_model_set(catalogue, kSearchModelId)->install_folder, "embeddings");
}

}  // namespace
}  // namespace tamsu::models
