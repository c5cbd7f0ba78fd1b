#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "queue_fixture.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/models/asr_models.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/syncsafe/write_faults.hpp"

// The download queue over a catalogue served by the test server: real
// downloads that resume, fail, fill the disk or are cancelled.
namespace tamsu::models {
namespace {

using namespace queue_testing;
using http::testing::Script;

TEST(DownloadQueue, ARecreatedQueueResumesFromItsPartialFile) {
  QueueFixture f;
  ServedCatalogue served;
  served.server.serve("/hub/ggml-tiny.bin", Script{.body = served.whisper, .stall_after = 4194304});
  auto c = served.queue_config(f);
  const fs::path part = c.models_dir / "ggml-tiny.bin.part";
  {
    DownloadQueue queue(c);
    queue.start();
    ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::file_size(part, ec) == 4194304;
    }));
  }
  EXPECT_EQ(fs::file_size(part), 4194304u);
  served.server.serve("/hub/ggml-tiny.bin", Script{.body = served.whisper});
  DownloadQueue again(c);
  again.start();
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
  EXPECT_EQ(f.events.payloads("download:finished").at(0),
            R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"installed"})");
  EXPECT_EQ(served.server.requests_for("/hub/ggml-tiny.bin").back().range, "bytes=4194304-");
  auto rows = asr_model_rows(served.catalogue, std::nullopt, c.models_dir, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, c.models_dir / "ggml-tiny.bin");
}

// A build that left a row's pins or address unset (the transducer and the
// built-in model need them from the build) can never download it: the
// queue says so at once, as it does for a pin the server does not meet,
// instead of showing minutes of retries that cannot succeed.
TEST(DownloadQueue, ARowWithoutItsPinsFailsAtOnceWithoutARequest) {
  struct Case {
    const char* name;
    std::function<void(Catalogue&)> unpin;
  };
  const std::vector<Case> cases = {
      {"no digests", [](Catalogue& c) { c.models[1].files[1].sha256.clear(); }},
      {"no address", [](Catalogue& c) { c.transducer_base_url.clear(); }},
  };
  for (const auto& unpinned : cases) {
    QueueFixture f;
    ServedCatalogue served;
    unpinned.unpin(served.catalogue);
    DownloadQueue queue(served.queue_config(f));
    queue.start();
    ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, std::string(kTransducerId)));
    ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }))
        << unpinned.name;
    EXPECT_EQ(f.events.payloads("download:finished").at(0),
              fmt::format(R"({{"id":"{}","kind":"asr","outcome":"failed"}})", kTransducerId))
        << unpinned.name;
    const auto rows = queue.queue_status_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state.phase, DownloadState::Phase::Failed) << unpinned.name;
    EXPECT_EQ(rows[0].state.error,
              fmt::format("download model: catalogue pin missing for {}", kTransducerId));
    for (const auto& payload : f.events.payloads("download-queue:changed"))
      EXPECT_EQ(payload.find("retrying"), std::string::npos) << unpinned.name << ": " << payload;
    EXPECT_TRUE(served.server.requests_for("/release/f0.onnx").empty()) << unpinned.name;
  }
}

// A download resumed after a restart shows the share it already holds while
// the rest is still to come: a Whisper part file, and a set whose first two
// files were verified in an earlier run, against a server that answers and
// then sends nothing.
TEST(DownloadQueue, AResumedDownloadShowsWhatItHoldsBeforeMoreArrives) {
  struct Case {
    std::string_view id;
    float shown;  // the share held before the download starts again
  };
  for (const Case& c : {Case{"ggml-tiny.bin", 0.41f}, Case{kTransducerId, 0.55f}}) {
    SCOPED_TRACE(c.id);
    QueueFixture f;
    ServedCatalogue served;
    auto config = served.queue_config(f);
    const std::size_t held = 4194304;
    // The rest's head, then nothing.
    served.server.enqueue(
        "/hub/ggml-tiny.bin",
        http::testing::Reply{
            .raw = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\n"
                               "Content-Range: bytes {}-{}/{}\r\n\r\n",
                               served.whisper.size() - held, held, served.whisper.size() - 1,
                               served.whisper.size()),
            .hold_open = true});
    fs::create_directories(config.models_dir);
    test_bytes::write_bytes(config.models_dir / "ggml-tiny.bin.part",
                            served.whisper.substr(0, held));
    const fs::path staging =
        config.models_dir / "nemotron" / (std::string(kTransducerId) + ".staging");
    fs::create_directories(staging);
    test_bytes::write_bytes(staging / "f0.onnx", served.set[0]);
    test_bytes::write_bytes(staging / "f1.onnx", served.set[1]);
    served.server.serve("/release/f2.onnx", Script{.body = served.set[2], .stall_after = 0});
    DownloadQueue queue(config);
    queue.start();
    ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, c.id));
    EXPECT_TRUE(eventually([&] {
      auto rows = queue.queue_status_rows();
      return rows.size() == 1 && rows[0].state.phase == DownloadState::Phase::Downloading &&
             rows[0].state.pct >= c.shown && rows[0].state.pct < 1.0f;
    }));
  }
}

// The disk fills while a model comes: the entry tells why it stopped, the
// bytes already written stay for the next attempt, nothing is installed,
// and once there is room again the download goes on from where it was.
TEST(DownloadQueue, ADiskThatFillsMidDownloadKeepsWhatCameAndResumesLater) {
  QueueFixture f;
  ServedCatalogue served;
  const std::size_t first = 4194304;
  served.server.route("/hub/ggml-tiny.bin", [&](const http::testing::RecordedRequest& request) {
    if (!request.range.empty()) {
      const std::size_t from = std::stoul(request.range.substr(6));
      return http::testing::Reply{
          .status = 206,
          .headers = {{"Content-Range",
                       fmt::format("bytes {}-{}/{}", from, served.whisper.size() - 1,
                                   served.whisper.size())}},
          .body = served.whisper.substr(from)};
    }
    return http::testing::Reply{
        .chunks = {{0ms, served.whisper.substr(0, first)}, {300ms, served.whisper.substr(first)}}};
  });
  auto c = served.queue_config(f);
  c.retry_delay = 1h;
  const fs::path part = c.models_dir / "ggml-tiny.bin.part";
  fs::create_directories(c.models_dir);
  syncsafe::testing::AppendFaults disk(c.models_dir);
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == first;
  }));
  disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
  ASSERT_TRUE(eventually([&] {
    auto rows = queue.queue_status_rows();
    return rows.size() == 1 && rows[0].state.phase == DownloadState::Phase::Retrying;
  }));
  const DownloadState state = queue.queue_status_rows().at(0).state;
  EXPECT_EQ(state.attempt, 2u);
  EXPECT_NE(state.error.find("No space left on device"), std::string::npos) << state.error;
  EXPECT_EQ(fs::file_size(part), first);
  EXPECT_FALSE(fs::exists(c.models_dir / "ggml-tiny.bin"));
  EXPECT_TRUE(f.events.payloads("download:finished").empty());

  disk.fail_with(std::nullopt);
  ASSERT_TRUE(queue.retry_download("ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
  EXPECT_EQ(f.events.payloads("download:finished").at(0),
            R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"installed"})");
  EXPECT_EQ(served.server.requests_for("/hub/ggml-tiny.bin").back().range,
            fmt::format("bytes={}-", first));
  EXPECT_TRUE(read_text(c.models_dir / "ggml-tiny.bin") == served.whisper);
}

// The pinned address may carry a token in its path: what the queue keeps
// and tells names the server only, as the log does.
TEST(DownloadQueue, AFailedDownloadKeepsAndTellsOnlyTheServersOrigin) {
  QueueFixture f;
  ServedCatalogue served;
  served.catalogue.whisper_base_url = served.server.url("/hub/t0ken-8841");
  served.server.serve("/hub/t0ken-8841/ggml-tiny.bin", Script{.status = 404});
  auto c = served.queue_config(f);
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
  const std::string origin = served.server.url("");
  const std::string stored = queue.entries().at(0).last_error.value_or("");
  EXPECT_NE(stored.find(origin.substr(0, origin.size() - 1)), std::string::npos) << stored;
  std::vector<std::string> told = f.events.payloads("download-queue:changed");
  told.push_back(read_text(c.queue_file));
  told.push_back(stored);
  for (const std::string& text : told) EXPECT_EQ(text.find("t0ken"), std::string::npos) << text;

  // An older file's whole address is cut as it is read.
  std::ofstream(c.queue_file) << R"([{"kind":"asr","id":"ggml-tiny.bin","attempts":1,)"
                              << R"("last_error":"GET https://h.example/t0ken/x returned 500"}])";
  DownloadQueue reread(c);
  reread.load_download_queue();
  EXPECT_EQ(reread.entries().at(0).last_error, "GET https://h.example returned 500");
}

// A server's reason phrase and the address it redirects to are any bytes:
// what is not UTF-8 in them is kept as U+FFFD, so the queue file holding
// the failure still reads.
TEST(DownloadQueue, AFailureInWordsThatAreNotUtf8KeepsTheQueueReadable) {
  const struct {
    Script script;
    std::string_view error_end;
  } cases[] = {
      {{.status = 404, .reason = "Introuvable \xE9"}, "HTTP status 404 Introuvable \uFFFD"},
      {{.redirect_to = "http://caf\xE9.example/m"},
       "refused a redirect off https to http://caf\uFFFD.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_end);
    QueueFixture f;
    ServedCatalogue served;
    served.server.serve("/hub/ggml-tiny.bin", c.script);
    auto config = served.queue_config(f);
    {
      DownloadQueue queue(config);
      queue.start();
      ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
      ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
    }
    DownloadQueue reread(config);
    reread.load_download_queue();
    ASSERT_EQ(reread.entries().size(), 1u);
    const std::string stored = reread.entries().at(0).last_error.value_or("");
    EXPECT_TRUE(stored.ends_with(c.error_end)) << stored;
  }
}

TEST(DownloadQueue, CancellingAStagedInstallKeepsVerifiedFilesUntilTheJobEnds) {
  QueueFixture f;
  ServedCatalogue served;
  served.server.serve("/release/f0.onnx", Script{.body = served.set[0]});
  served.server.serve("/release/f1.onnx", Script{.body = served.set[1]});
  served.server.serve("/release/f2.onnx", Script{.body = served.set[2], .stall_after = 100000});
  auto c = f.config();
  c.catalogue = &served.catalogue;
  const fs::path staging = c.models_dir / "nemotron" / (std::string(kTransducerId) + ".staging");
  std::atomic<bool> staged_seen_at_job_end{false};
  auto install = served.installer(c.models_dir);
  c.installer = [&](const QueueEntry& entry, const JobFlags& flags, const StatusCallback& status) {
    auto result = install(entry, flags, status);
    staged_seen_at_job_end = fs::exists(staging / "f0.onnx") && fs::exists(staging / "f1.onnx") &&
                             !fs::exists(staging / "f2.onnx.part");
    return result;
  };
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, std::string(kTransducerId)));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(staging / "f2.onnx.part", ec) == 100000;
  }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(queue.cancel_download(kTransducerId));
  EXPECT_TRUE(queue.queue_status_rows().empty());
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
  // The stalled body would keep the job waiting for good; the bound leaves
  // room for a loaded machine's scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(staged_seen_at_job_end.load());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(f.events.payloads("download:finished").at(0),
            fmt::format(R"({{"id":"{}","kind":"asr","outcome":"cancelled"}})", kTransducerId));
}

TEST(DownloadQueue, StagedInstallFetchesOnlyWhatIsMissingAndIsListed) {
  QueueFixture f;
  ServedCatalogue served;
  for (std::size_t i = 0; i < served.set.size(); ++i) {
    served.server.serve(fmt::format("/release/f{}.onnx", i), Script{.body = served.set[i]});
  }
  auto c = f.config();
  const fs::path staging = c.models_dir / "nemotron" / (std::string(kTransducerId) + ".staging");
  fs::create_directories(staging);
  std::ofstream(staging / "f0.onnx", std::ios::binary) << served.set[0];
  DownloadContext context;
  DownloaderOptions options;
  options.client.ca_file = served.catalogue.ca_file;
  auto got = download_nemotron_model(served.catalogue, c.models_dir / "nemotron", context, options);
  ASSERT_TRUE(got) << got.error().alternate();
  EXPECT_TRUE(served.server.requests_for("/release/f0.onnx").empty());
  EXPECT_TRUE(fs::exists(*got / ".verified"));
  auto rows = asr_model_rows(served.catalogue, std::nullopt, c.models_dir, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, c.models_dir / "nemotron" / kTransducerId);
  // Installed: a second call asks for nothing.
  const auto before = served.server.requests().size();
  ASSERT_TRUE(
      download_nemotron_model(served.catalogue, c.models_dir / "nemotron", context, options));
  EXPECT_EQ(served.server.requests().size(), before);
}

// A queue file from an older build, or edited by hand, may hold one id
// twice. Once the model is installed neither entry is left: the second
// must not install it again, nor, failed before, go on telling that the
// installed model could not be downloaded.
TEST(DownloadQueue, AnInstallEndsEveryEntryOfItsIdALoadedFileHolds) {
  const struct {
    const char* name;
    const char* entry;  // written twice
    bool retry;         // both failed for good: the user asks again
  } cases[] = {
      {"queued twice", R"({"kind":"asr","id":"ggml-tiny.bin"})", false},
      {"failed twice",
       R"({"kind":"asr","id":"ggml-tiny.bin","attempts":5,"last_error":"HTTP status 500"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture f;
    ServedCatalogue served;
    served.server.serve("/hub/ggml-tiny.bin", Script{.body = served.whisper});
    auto config = served.queue_config(f);
    auto install = std::move(config.installer);
    config.installer = [&](const QueueEntry& entry, const JobFlags& flags,
                           const StatusCallback& status) {
      ++f.calls;
      return install(entry, flags, status);
    };
    std::ofstream(config.queue_file) << "[" << c.entry << "," << c.entry << "]";
    DownloadQueue queue(config);
    queue.load_download_queue();
    ASSERT_EQ(queue.entries().size(), 2u);
    queue.start();
    if (c.retry) {
      ASSERT_TRUE(queue.retry_download("ggml-tiny.bin"));
    }
    ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
    // Time for a second job, were one to start.
    EXPECT_FALSE(eventually([&] { return f.calls.load() > 1; }, 300ms));
    EXPECT_TRUE(queue.queue_status_rows().empty());
    EXPECT_FALSE(queue.is_download_pending("ggml-tiny.bin"));
    EXPECT_EQ(read_text(config.queue_file), "[]");
    EXPECT_EQ(f.events.payloads("download:finished").at(0),
              R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"installed"})");
    EXPECT_EQ(served.server.requests_for("/hub/ggml-tiny.bin").size(), 1u);
  }
}

}  // namespace
}  // namespace tamsu::models
