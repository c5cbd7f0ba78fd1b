#include "tamsu/models/download_queue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "queue_fixture.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_bytes.hpp"

namespace tamsu::models {
namespace {

using namespace queue_testing;
using http::testing::Script;

TEST(QueueFile, ExactTextAndLenientDefaults) {
  EXPECT_EQ(write_queue_file({}).value(), "[]");
  EXPECT_EQ(write_queue_file({QueueEntry{QueueKind::Asr, "ggml-tiny.bin", 2, "boom"},
                              QueueEntry{QueueKind::Llm, "gemma-4-e4b-it-q4", 0, std::nullopt}})
                .value(),
            "[\n  {\n    \"kind\": \"asr\",\n    \"id\": \"ggml-tiny.bin\",\n    \"attempts\": 2,\n"
            "    \"last_error\": \"boom\"\n  },\n  {\n    \"kind\": \"llm\",\n    \"id\": "
            "\"gemma-4-e4b-it-q4\",\n    \"attempts\": 0,\n    \"last_error\": null\n  }\n]");
  auto read = read_queue_file(
      R"([{"kind":"asr","id":"x","extra":1},{"kind":{"sa-assets":null},"id":"y"}])");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->at(0), (QueueEntry{QueueKind::Asr, "x", 0, std::nullopt}));
  EXPECT_EQ(read->at(1).kind, QueueKind::SaAssets);

  struct Bad {
    const char* text;
    const char* want;
  };
  for (const Bad& bad : {Bad{R"([{"kind":"LLM","id":"x"}])", "unknown variant `LLM`"},
                         Bad{R"([{"id":"x"}])", "missing field `kind`"},
                         Bad{R"([{"kind":"asr","id":"x","id":"y"}])", "duplicate field `id`"},
                         Bad{R"([{"kind":"asr","id":"x","attempts":-1}])", ""},
                         Bad{R"([{"kind":{"asr":1},"id":"x"}])", ""}}) {
    auto result = read_queue_file(bad.text);
    ASSERT_FALSE(result) << bad.text;
    EXPECT_NE(result.error().to_string().find(bad.want), std::string::npos)
        << result.error().to_string();
  }
  EXPECT_EQ(queue_kind_from_value(json::JsonValue("asr")).value(), QueueKind::Asr);
  EXPECT_FALSE(queue_kind_from_value(json::JsonValue("whisper")));
}

TEST(QueueFile, StatusRowsAndNoticesHaveTheWireForm) {
  std::vector<QueueStatusRow> rows = {
      {QueueKind::Asr, "a", false, DownloadState::downloading(0.5f)},
      {QueueKind::SaAssets, "b", true, {DownloadState::Phase::Retrying, 0, "e", 2, 3}},
      {QueueKind::Llm, "c", false, DownloadState::downloading(std::nanf(""))},
      {QueueKind::Asr, "d", false, {DownloadState::Phase::Failed, 0, "f", 0, 0}},
  };
  EXPECT_EQ(
      status_rows_json(rows),
      R"([{"kind":"asr","id":"a","indeterminate":false,"state":{"state":"downloading","pct":0.5}},)"
      R"({"kind":"sa-assets","id":"b","indeterminate":true,"state":{"state":"retrying","attempt":2,"of":3,"error":"e"}},)"
      R"({"kind":"llm","id":"c","indeterminate":false,"state":{"state":"downloading","pct":null}},)"
      R"({"kind":"asr","id":"d","indeterminate":false,"state":{"state":"failed","error":"f"}}])");
  EXPECT_EQ(finished_notice_json({"a", QueueKind::Asr, DownloadOutcome::Cancelled}),
            R"({"id":"a","kind":"asr","outcome":"cancelled"})");
}

TEST(DownloadQueue, LoadDropsUnknownIdsAndRewritesTheFile) {
  QueueFixture f;
  std::ofstream(f.dir.path() / "downloads.test.json")
      << R"([{"kind":"asr","id":"ggml-tiny.bin","attempts":3,"last_error":"x"},)"
      << R"({"kind":"asr","id":"nope.bin"},{"kind":"asr","id":"gemma-4-e4b-it-q4"}])";
  DownloadQueue queue(f.config());
  queue.load_download_queue();
  EXPECT_EQ(queue.entries(),
            (std::vector<QueueEntry>{{QueueKind::Asr, "ggml-tiny.bin", 3, "x"},
                                     {QueueKind::Llm, "gemma-4-e4b-it-q4", 0, std::nullopt}}));
  EXPECT_EQ(read_text(f.dir.path() / "downloads.test.json"),
            write_queue_file(queue.entries()).value());

  std::ofstream(f.dir.path() / "downloads.test.json") << "[{]";
  DownloadQueue broken(f.config());
  broken.load_download_queue();
  EXPECT_TRUE(broken.entries().empty());
  EXPECT_EQ(read_text(f.dir.path() / "downloads.test.json"), "[{]");
}

// A queue file this build cannot read (a kind a newer build added, or
// damage) is the only copy of what was queued: the first save sets it aside
// before writing, and the load alone leaves it where it is.
TEST(DownloadQueue, AnUnreadableQueueFileIsSetAsideBeforeTheFirstSave) {
  for (const std::string& unreadable :
       {std::string(R"([{"kind":"tts","id":"voice-1"},{"kind":"asr","id":"ggml-tiny.bin"}])"),
        std::string("[{]")}) {
    SCOPED_TRACE(unreadable);
    QueueFixture f;
    const fs::path file = f.dir.path() / "downloads.test.json";
    std::ofstream(file) << unreadable;
    DownloadQueue queue(f.config());
    queue.load_download_queue();
    ASSERT_TRUE(queue.entries().empty());
    EXPECT_EQ(read_text(file), unreadable);
    ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
    EXPECT_EQ(read_text(file), write_queue_file(queue.entries()).value());
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(f.dir.path())) {
      if (entry.path().filename().string().starts_with("downloads.test.json.corrupt-"))
        aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), unreadable);
    // Set aside once: later saves write over the new file only.
    ASSERT_TRUE(queue.cancel_download("ggml-tiny.bin"));
    EXPECT_EQ(read_text(file), "[]");
  }
}

// A queue file that is there but whose read fails (EIO, EACCES) still holds
// what the user queued: no save of this run writes over it, and the next
// start that reads it goes on with its entries.
TEST(DownloadQueue, AQueueFileWhoseReadFailsIsNeverWrittenOver) {
  for (const int error_number : {EIO, EACCES}) {
    SCOPED_TRACE(error_number);
    QueueFixture f;
    const fs::path file = f.dir.path() / "downloads.test.json";
    const std::string queued = R"([{"kind":"llm","id":"gemma-4-e4b-it-q4"}])";
    std::ofstream(file) << queued;
    {
      DownloadQueue queue(f.config());
      {
        syncsafe::testing::ReadFaults faults(file, error_number);
        queue.load_download_queue();
        ASSERT_GE(faults.reads_failed(), 1u);
        EXPECT_TRUE(queue.entries().empty());
        auto added = queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin");
        EXPECT_FALSE(added);
        if (!added) {
          EXPECT_EQ(added.error().kind, QueueError::Kind::Io);
        }
      }
      // Still refused once the read would pass: the entries it holds are
      // not in this run's queue.
      EXPECT_FALSE(queue.cancel_download("ggml-tiny.bin"));
      EXPECT_EQ(read_text(file), queued);
    }
    DownloadQueue next(f.config());
    next.load_download_queue();
    EXPECT_EQ(next.entries(),
              (std::vector<QueueEntry>{{QueueKind::Llm, "gemma-4-e4b-it-q4", 0, std::nullopt}}));
  }
}

TEST(DownloadQueue, DigestMismatchFailsAtOnceWithOneNotice) {
  QueueFixture f;
  auto c = f.config();
  c.installer = [&](const QueueEntry&, const JobFlags&,
                    const StatusCallback&) -> std::expected<void, std::string> {
    ++f.calls;
    return std::unexpected(std::string("download model: SHA256 MISMATCH for x"));
  };
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
  std::this_thread::sleep_for(50ms);  // room for a wrong retry to show
  EXPECT_EQ(f.calls.load(), 1);
  EXPECT_EQ(queue.entries().at(0).attempts, 5u);
  EXPECT_EQ(f.events.payloads("download:finished"),
            std::vector<std::string>{R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"failed"})"});
  EXPECT_EQ(queue.queue_status_rows().at(0).state.phase, DownloadState::Phase::Failed);
  EXPECT_FALSE(queue.is_download_pending("ggml-tiny.bin"));
}

TEST(DownloadQueue, OrdinaryFailuresRetryUpToFiveAttempts) {
  QueueFixture f;
  auto c = f.config();
  c.installer = [&](const QueueEntry&, const JobFlags&,
                    const StatusCallback&) -> std::expected<void, std::string> {
    return std::unexpected(fmt::format("boom {}", ++f.calls));
  };
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
  EXPECT_EQ(f.calls.load(), 5);
  std::vector<std::string> retrying;
  for (const auto& p : f.events.payloads("download-queue:changed")) {
    if (p.find("retrying") != std::string::npos) retrying.push_back(p);
  }
  ASSERT_EQ(retrying.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(retrying[static_cast<std::size_t>(i)].find(
                  fmt::format(R"("attempt":{},"of":5,"error":"boom {}")", i + 2, i + 1)),
              std::string::npos)
        << retrying[static_cast<std::size_t>(i)];
  }
  EXPECT_NE(f.events.payloads("download-queue:changed")
                .back()
                .find(R"({"state":"failed","error":"boom 5"})"),
            std::string::npos);
  // Retry gives five fresh attempts.
  ASSERT_TRUE(queue.retry_download("ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] { return f.calls.load() == 10; }));
}

TEST(DownloadQueue, ProgressEmitsPerWholePercent) {
  QueueFixture f;
  auto c = f.config();
  std::vector<std::size_t> counts;
  c.installer = [&](const QueueEntry&, const JobFlags&,
                    const StatusCallback& status) -> std::expected<void, std::string> {
    for (float pct : {0.1234f, 0.1239f, 0.125f}) {
      status(DownloadState::downloading(pct));
      counts.push_back(f.events.count());
    }
    return {};
  };
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[1], counts[0]);
  EXPECT_EQ(counts[2], counts[1] + 1);
  EXPECT_EQ(f.events.payloads("download:finished").at(0),
            R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"installed"})");
  // The emptied queue is announced and saved once the job has ended, which
  // may be just after its "finished" event.
  EXPECT_TRUE(
      eventually([&] { return f.events.payloads("download-queue:changed").back() == "[]"; }));
  EXPECT_TRUE(eventually([&] { return read_text(f.dir.path() / "downloads.test.json") == "[]"; }));
}

// The runner and the commands announce the queue from their own threads,
// and the pages keep the last view they are sent. A caller's view taken
// while a job ran must not reach them after the runner's view of the job's
// end, or a finished download stays on screen as running.
TEST(DownloadQueue, AViewTakenBeforeAJobEndedNeverArrivesAfterTheView) {
  QueueFixture f;
  auto c = f.config();
  std::atomic<bool> release{false};
  c.installer = [&](const QueueEntry&, const JobFlags&,
                    const StatusCallback&) -> std::expected<void, std::string> {
    for (int i = 0; i < 2500 && !release.load(); ++i) std::this_thread::sleep_for(2ms);
    return {};
  };
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> hold_next{false};
  c.emit = [&](std::string_view name, const std::string& payload) {
    // The caller's view is taken; the job ends, and its end is announced
    // (at most half a second is given), before that view goes out.
    if (name == "download-queue:changed" && std::this_thread::get_id() == caller &&
        hold_next.exchange(false)) {
      release = true;
      (void)eventually([&] { return !f.events.payloads("download:finished").empty(); }, 500ms);
    }
    f.events.add(name, payload);
  };
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] { return queue.downloading().has_value(); }));
  hold_next = true;
  queue.emit_download_queue_changed();
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
  ASSERT_TRUE(eventually([&] { return !queue.downloading(); }));
  queue.stop();
  EXPECT_EQ(f.events.payloads("download-queue:changed").back(), "[]");
  EXPECT_EQ(f.events.list.back().first, "download:finished");
}

// Callers and the runner save outside the queue's lock, so their writes can
// reach the file in either order; the file must still end as the queue is.
// Here the runner has taken the emptied queue after a cancel and is still
// removing the cancelled job's many staged files when a caller queues and
// saves another model: the runner's older save must not undo that one.
TEST(DownloadQueue, ASaveTakenEarlierNeverOverwritesALaterOne) {
  QueueFixture f;
  auto c = f.config();
  const std::string cancelled = "ggml-base.bin";
  const std::string queued = "ggml-tiny.bin";
  ASSERT_NE(find_registry_entry(*c.catalogue, cancelled), nullptr);
  c.installer = [&](const QueueEntry& entry, const JobFlags& flags,
                    const StatusCallback&) -> std::expected<void, std::string> {
    const auto& until = entry.id == cancelled ? flags.cancel : flags.stop;
    for (int i = 0; i < 5000 && !until->load(); ++i) std::this_thread::sleep_for(2ms);
    return std::unexpected(std::string("ended"));
  };
  const auto staging = f.dir.path() / "models" / "nemotron" / (cancelled + ".staging");
  fs::create_directories(staging);
  for (int i = 0; i < 4000; ++i) std::ofstream(staging / fmt::format("{}.bin", i)) << i;
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, cancelled));
  ASSERT_TRUE(eventually([&] { return queue.downloading() == cancelled; }));
  ASSERT_TRUE(queue.cancel_download(cancelled));
  ASSERT_TRUE(eventually([&] { return !queue.downloading(); }));
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, queued));
  ASSERT_TRUE(eventually([&] { return !fs::exists(staging); }));
  ASSERT_TRUE(eventually([&] { return queue.downloading() == queued; }));
  EXPECT_EQ(read_text(f.dir.path() / "downloads.test.json"),
            write_queue_file({QueueEntry{QueueKind::Asr, queued, 0, std::nullopt}}).value());
}

TEST(DownloadQueue, ReEnqueueDuringACancelSurvivesAndWaitsSeeTheJobEnd) {
  QueueFixture f;
  auto c = f.config();
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  c.installer = [&](const QueueEntry&, const JobFlags& flags,
                    const StatusCallback&) -> std::expected<void, std::string> {
    if (++f.calls > 1) return {};
    std::unique_lock lock(gate_mutex);
    gate.wait_for(lock, 5s, [&] { return open; });
    if (flags.cancel->load()) return std::unexpected(std::string(kCancelledText));
    return {};
  };
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] { return f.calls.load() == 1; }));
  EXPECT_EQ(queue.downloading(), "ggml-tiny.bin");
  EXPECT_FALSE(queue.wait_until_not_downloading("ggml-tiny.bin", 30ms));
  ASSERT_TRUE(queue.cancel_download("ggml-tiny.bin"));
  EXPECT_TRUE(queue.entries().empty());
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  EXPECT_TRUE(queue.wait_until_not_downloading("ggml-tiny.bin", 5s));
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 2; }));
  EXPECT_TRUE(eventually([&] { return !queue.downloading(); }));
  EXPECT_EQ(
      f.events.payloads("download:finished"),
      (std::vector<std::string>{R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"cancelled"})",
                                R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"installed"})"}));
  EXPECT_EQ(f.calls.load(), 2);
}

// A cancel that comes as the job installs the model: what is told is what
// the disk holds.
TEST(DownloadQueue, AJobThatInstalledDespiteACancelIsToldAsInstalled) {
  QueueFixture f;
  auto c = f.config();
  std::atomic<bool> cancel_seen{false};
  c.installer = [&](const QueueEntry&, const JobFlags& flags,
                    const StatusCallback&) -> std::expected<void, std::string> {
    ++f.calls;
    for (int i = 0; i < 2500 && !flags.cancel->load(); ++i) std::this_thread::sleep_for(2ms);
    cancel_seen = flags.cancel->load();
    return {};
  };
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] { return f.calls.load() == 1; }));
  ASSERT_TRUE(queue.cancel_download("ggml-tiny.bin"));
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
  EXPECT_TRUE(cancel_seen.load());
  EXPECT_EQ(f.events.payloads("download:finished").at(0),
            R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"installed"})");
}

// A queued entry's cancel removes its leftovers after it let go of the
// queue's lock: a new download of the model queued meanwhile must not start
// until they are gone, or they would take its new part file with them.
TEST(DownloadQueue, ACancelsCleanUpNeverTakesTheNextAttemptsDownload) {
  QueueFixture f;
  auto c = f.config();
  const std::string id = "ggml-tiny.bin";
  const fs::path part = c.models_dir / (id + ".part");
  // Many leftovers, so that removing them takes a while.
  const fs::path staging = c.models_dir / "nemotron" / (id + ".staging");
  fs::create_directories(staging);
  for (int i = 0; i < 4000; ++i) std::ofstream(staging / fmt::format("{}.bin", i)) << i;
  c.retry_delay = 1h;
  std::atomic<bool> cancel_returned{false};
  std::atomic<bool> part_kept{false};
  c.installer = [&](const QueueEntry&, const JobFlags&,
                    const StatusCallback&) -> std::expected<void, std::string> {
    if (++f.calls == 1) return std::unexpected(std::string("boom"));
    std::ofstream(part) << "the new attempt's bytes";
    for (int i = 0; i < 2500 && !cancel_returned.load(); ++i) std::this_thread::sleep_for(2ms);
    part_kept = fs::exists(part);
    return {};
  };
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, id));
  ASSERT_TRUE(eventually([&] {
    auto rows = queue.queue_status_rows();
    return !rows.empty() && rows[0].state.phase == DownloadState::Phase::Retrying;
  }));
  std::thread again([&] {
    while (!queue.entries().empty()) {
    }
    (void)queue.enqueue_download(QueueKind::Asr, id);
  });
  ASSERT_TRUE(queue.cancel_download(id));
  cancel_returned = true;
  again.join();
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 2; }));
  EXPECT_EQ(f.calls.load(), 2);
  EXPECT_TRUE(part_kept.load());
  EXPECT_FALSE(fs::exists(staging));
}

// A cancelled job has ended once the runner has removed what it left: the
// built-in model's deletion waits for the job and then removes the same
// folder, and two removals of one folder at once fail one of them. The
// wait must not return while the runner is still at it.
TEST(DownloadQueue, AWaitForACancelledJobEndsOnlyOnceItsLeftoversAreGone) {
  QueueFixture f;
  auto c = f.config();
  const std::string id(kBuiltinModelId);
  // Many leftovers, so that removing them takes a while.
  const fs::path staging = c.models_dir / "llm" / (id + ".staging");
  fs::create_directories(staging);
  for (int i = 0; i < 20000; ++i) std::ofstream(staging / fmt::format("{}.gguf", i)) << i;
  c.installer = [&](const QueueEntry&, const JobFlags& flags,
                    const StatusCallback&) -> std::expected<void, std::string> {
    for (int i = 0; i < 5000 && !flags.cancel->load(); ++i) std::this_thread::sleep_for(1ms);
    return std::unexpected(std::string(kCancelledText));
  };
  DownloadQueue queue(c);
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Llm, id));
  ASSERT_TRUE(eventually([&] { return queue.downloading() == id; }));
  ASSERT_TRUE(queue.cancel_download(id));
  ASSERT_TRUE(eventually([&] { return !queue.downloading(); }));
  ASSERT_TRUE(queue.wait_until_not_downloading(id, 10s));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
}

// A profile move closes the writer gate once it has asked who writes: a
// download queued or due again afterwards would install into the folder
// left behind. None starts, nor does the runner save, while the gate is
// closed; the entries wait as they are. A job that runs holds the gate
// open until its result is saved, so no move copies it half done.
TEST(DownloadQueue, NothingStartsOrSavesWhileTheWriterGateIsClosed) {
  QueueFixture f;
  common::WriterGate gate;
  auto c = f.config();
  c.writer_gate = &gate;
  c.retry_delay = 1s;
  std::atomic<bool> release{false};
  c.installer = [&](const QueueEntry&, const JobFlags&,
                    const StatusCallback&) -> std::expected<void, std::string> {
    if (++f.calls == 1) return std::unexpected(std::string("boom"));
    for (int i = 0; i < 5000 && !release.load(); ++i) std::this_thread::sleep_for(2ms);
    return {};
  };
  // Closed as soon as no pass is held.
  std::optional<common::WriterGate::Closed> closed;
  const auto close = [&] {
    return eventually([&] {
      auto shut = gate.close();
      if (shut) closed.emplace(std::move(*shut));
      return closed.has_value();
    });
  };
  const fs::path file = c.queue_file;
  DownloadQueue queue(c);

  // Queued while closed.
  ASSERT_TRUE(close());
  queue.start();
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(f.calls.load(), 0);
  EXPECT_EQ(queue.queue_status_rows().at(0).state.phase, DownloadState::Phase::Queued);
  closed.reset();
  ASSERT_TRUE(eventually([&] { return f.calls.load() == 1; }));

  // Due again, and retried by hand, while closed: neither the attempt nor
  // the runner's save of the retry goes ahead.
  ASSERT_TRUE(close());
  const std::string failed = read_text(file);
  EXPECT_NE(failed.find("boom"), std::string::npos) << failed;
  ASSERT_TRUE(queue.retry_download("ggml-tiny.bin", SaveMode::ByRunner));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(f.calls.load(), 1);
  EXPECT_EQ(read_text(file), failed);

  // Opened: the retry is saved and the job runs, holding the gate open.
  closed.reset();
  ASSERT_TRUE(eventually([&] { return f.calls.load() == 2; }));
  EXPECT_EQ(read_text(file).find("boom"), std::string::npos);
  auto refused = gate.close();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDownloadingText);
  release = true;
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 1; }));
  EXPECT_EQ(f.events.payloads("download:finished").at(0),
            R"({"id":"ggml-tiny.bin","kind":"asr","outcome":"installed"})");
  EXPECT_TRUE(close());
  closed.reset();
}

TEST(DownloadQueue, CancelOfAQueuedEntryAnnouncesItAndRemovesLeftovers) {
  QueueFixture f;
  auto c = f.config();
  DownloadQueue queue(c);  // not started: the entry stays queued
  fs::create_directories(c.models_dir);
  std::ofstream(c.models_dir / "ggml-base.en.bin.part") << "partial";
  std::ofstream(c.models_dir / "ggml-base.en.bin") << "installed";
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-base.en.bin"));
  ASSERT_TRUE(queue.cancel_download("ggml-base.en.bin"));
  queue.emit_download_queue_changed();
  EXPECT_EQ(
      f.events.payloads("download:finished"),
      std::vector<std::string>{R"({"id":"ggml-base.en.bin","kind":"asr","outcome":"cancelled"})"});
  EXPECT_FALSE(fs::exists(c.models_dir / "ggml-base.en.bin.part"));
  EXPECT_TRUE(fs::exists(c.models_dir / "ggml-base.en.bin"));
  EXPECT_FALSE(queue.enqueue_download(QueueKind::Asr, "ggml-nope.bin"));
  EXPECT_EQ(queue.enqueue_download(QueueKind::Asr, "ggml-nope.bin").error().message,
            "unknown model ggml-nope.bin");
}

TEST(DownloadQueue, AnUnknownIdIsEchoedCut) {
  QueueFixture f;
  DownloadQueue queue(f.config());
  const std::string huge(1 << 20, 'x');
  auto refused = queue.enqueue_download(QueueKind::Asr, huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "unknown model " + std::string(120, 'x') + "\u2026 (1048576 bytes)");
}

// The kind picks the installer, so each id goes only with its own kind: the
// built-in model queued as "asr" would fail every attempt in the speech
// installer and, queued, keep its own "llm" download from being queued.
TEST(DownloadQueue, AnIdIsQueuedOnlyUnderItsOwnKind) {
  QueueFixture f;
  DownloadQueue queue(f.config());
  for (const auto& [kind, id] :
       {std::pair{QueueKind::Asr, kVoiceModelsId},
        std::pair{QueueKind::Voice, std::string_view("ggml-tiny.bin")},
        std::pair{QueueKind::Search, kBuiltinModelId}, std::pair{QueueKind::Asr, kBuiltinModelId},
        std::pair{QueueKind::SaAssets, kBuiltinModelId},
        std::pair{QueueKind::Llm, std::string_view("ggml-tiny.bin")},
        std::pair{QueueKind::SaAssets, kTransducerId},
        std::pair{QueueKind::Asr, std::string_view("speechanalyzer")},
        std::pair{QueueKind::Search, kVoiceModelsId},
        std::pair{QueueKind::Voice, kSearchModelId}}) {
    auto refused = queue.enqueue_download(kind, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().kind, QueueError::Kind::Config);
    EXPECT_EQ(refused.error().message,
              fmt::format("model {} is not of kind {}", id, queue_kind_name(kind)));
  }
  EXPECT_TRUE(queue.entries().empty());
  EXPECT_FALSE(fs::exists(f.dir.path() / "downloads.test.json"));
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Voice, kVoiceModelsId));
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Search, kSearchModelId));
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Llm, kBuiltinModelId));
  ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, kTransducerId));
  ASSERT_TRUE(queue.enqueue_download(QueueKind::SaAssets, "speechanalyzer"));
  std::vector<QueueKind> kinds;
  for (const auto& entry : queue.entries()) kinds.push_back(entry.kind);
  EXPECT_EQ(kinds, (std::vector<QueueKind>{QueueKind::Voice, QueueKind::Search, QueueKind::Llm,
                                           QueueKind::Asr, QueueKind::SaAssets}));
}

// A file an older build wrote may hold an id under another kind than its
// own (the built-in model as "asr"). The kind picks the installer and the
// leftovers a cancel removes, so such an entry goes on under its id's own
// kind: under "asr" the built-in model failed every attempt in the speech
// installer, and its entry kept the model's own download from being queued.
TEST(DownloadQueue, ALoadedEntryUnderAnotherKindGoesOnUnderItsOwn) {
  QueueFixture f;
  auto c = f.config();
  std::ofstream(c.queue_file)
      << R"([{"kind":"asr","id":"gemma-4-e4b-it-q4","attempts":2,"last_error":"boom"},)"
      << R"({"kind":"sa-assets","id":"ggml-tiny.bin"}])";
  fs::create_directories(c.models_dir);
  std::ofstream(c.models_dir / "ggml-tiny.bin.part") << "partial";
  std::vector<QueueKind> installed_as;
  c.installer = [&](const QueueEntry& entry, const JobFlags& flags,
                    const StatusCallback& status) -> std::expected<void, std::string> {
    installed_as.push_back(entry.kind);
    // As the program picks: the built-in model's installer for "llm", the
    // speech installer for the rest.
    if (entry.kind == QueueKind::Llm) return {};
    return install_asr_model(compiled_catalogue(), c.models_dir, entry.id, flags, status, {});
  };
  DownloadQueue queue(c);
  queue.load_download_queue();
  const std::vector<QueueEntry> own = {{QueueKind::Llm, "gemma-4-e4b-it-q4", 2, "boom"},
                                       {QueueKind::Asr, "ggml-tiny.bin", 0, std::nullopt}};
  EXPECT_EQ(queue.entries(), own);
  EXPECT_EQ(read_text(c.queue_file), write_queue_file(own).value());

  // A cancel takes what a download of the id's own kind leaves.
  ASSERT_TRUE(queue.cancel_download("ggml-tiny.bin"));
  EXPECT_FALSE(fs::exists(c.models_dir / "ggml-tiny.bin.part"));

  queue.start();
  ASSERT_TRUE(eventually([&] { return f.events.payloads("download:finished").size() == 2; }));
  EXPECT_EQ(f.events.payloads("download:finished").at(1),
            R"({"id":"gemma-4-e4b-it-q4","kind":"llm","outcome":"installed"})");
  EXPECT_EQ(installed_as, std::vector<QueueKind>{QueueKind::Llm});
}

}  // namespace
}  // namespace tamsu::models
