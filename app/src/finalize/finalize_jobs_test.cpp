/*
 * Exercises spawn_finalize_job and the guard it returns: a session id stays registered while its
 * guard lives, a keep-alive rewrites the status of a running stage, and destroying the guard
 * undoes all of it. Most tests use an in-memory store and a one-hour interval, so no periodic
 * rewrite falls due and only registration, pins or refusals are observed; those about restamping
 * use 5ms turns or move a fake wall clock. The last group runs SessionFinalizeStatusStore on files
 * in a temporary folder. Stores and clocks are declared before the guards, so they outlive the
 * threads that use them.
 */
#include "tamsu/app/finalize/finalize_jobs.hpp"

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/common/clock.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

using namespace std::chrono_literals;

// Stands in for the finalize status file: a stage per folder and a count of
// rewrites.
class FakeStatusStore : public FinalizeStatusStore {
 public:
  void set_stage(const std::filesystem::path& dir, std::optional<std::string> stage) {
    // The keep-alive threads call read_stage and touch while the test thread sets stages and reads
    // counts, so all four methods take the same mutex.
    std::lock_guard lock(mutex_);
    stages_[dir] = std::move(stage);
  }
  int touches(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    // A folder that was never touched gets a fresh zero here, so callers can compare with 0
    // without checking for an entry.
    return touches_[dir];
  }
  std::optional<std::string> read_stage(const std::filesystem::path& dir) override {
    std::lock_guard lock(mutex_);
    auto it = stages_.find(dir);
    // An unknown folder and one whose stage was set to nullopt look the same to the keep-alive: no
    // stage.
    return it == stages_.end() ? std::nullopt : it->second;
  }
  void touch(const std::filesystem::path& dir) override {
    std::lock_guard lock(mutex_);
    ++touches_[dir];
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::optional<std::string>> stages_;
  std::map<std::filesystem::path, int> touches_;
};

// Counts the pins alive through a counter the test owns, which must outlive every pin. One held
// pin reads 1, and destroying it brings the count back to 0.
struct CountingPin : recording::KeyPin {
  explicit CountingPin(std::atomic<int>& live) : live_(live) { ++live_; }
  ~CountingPin() override { --live_; }
  std::atomic<int>& live_;
};

// The folder is not created here; the fake store uses it only as a map key. The store is passed as
// a plain pointer and must outlive the guard of the spawned job.
FinalizeJobParams params_for(const std::string& id, FakeStatusStore* store,
                             std::chrono::nanoseconds interval) {
  FinalizeJobParams p;
  p.session_dir = "/profile/sessions/" + id;
  p.session_id = id;
  p.interval = interval;
  p.services.status = store;
  return p;
}

// Polls for at least two seconds (400 turns of 5ms) and looks one last time after the final sleep,
// so a slow machine delays a pass instead of failing it.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(FinalizeJobs, OneJobPerSessionUntilTheGuardIsReleased) {
  FakeStatusStore store;
  {
    auto first = spawn_finalize_job(params_for("s-one", &store, 1h));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(is_finalize_running("s-one"));

    // The first guard is still held in this scope, so the same id must be refused, while another
    // id just below is independent of it.
    auto second = spawn_finalize_job(params_for("s-one", &store, 1h));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, FinalizeJobErrorKind::AlreadyRunning);

    auto other = spawn_finalize_job(params_for("s-two", &store, 1h));
    EXPECT_TRUE(other.has_value());
  }
  EXPECT_FALSE(is_finalize_running("s-one"));
  EXPECT_FALSE(is_finalize_running("s-two"));
  auto third = spawn_finalize_job(params_for("s-one", &store, 1h));
  EXPECT_TRUE(third.has_value());
}

TEST(FinalizeJobs, ConcurrentCallsForOneSessionGiveExactlyOneGuard) {
  constexpr int kThreads = 8;
  FakeStatusStore store;
  // Lines the eight threads up so that their spawn calls overlap as closely as possible.
  std::barrier start(kThreads);
  std::mutex mutex;
  std::vector<FinalizeJobGuard> guards;
  int refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto guard = spawn_finalize_job(params_for("s-race", &store, 1h));
      // Taken only after the spawn has returned: locking earlier would run the calls one after
      // another and test no race.
      std::lock_guard lock(mutex);
      if (guard) {
        // The winning guard is kept beyond its thread. If it died with the lambda, the id would be
        // free again and a later thread could win too.
        guards.push_back(std::move(*guard));
      } else {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(guards.size(), 1u);
  EXPECT_EQ(refused, kThreads - 1);
}

TEST(FinalizeJobs, KeepAliveRefreshesRunningStagesOnly) {
  FakeStatusStore store;
  struct Case {
    std::string id;
    std::optional<std::string> stage;
    bool refreshed;
  };
  std::vector<Case> cases = {
      {"s-transcribing", "transcribing", true},
      {"s-labels", "awaiting-labels", false},
      {"s-done", "done", false},
      {"s-error", "error", false},
      {"s-unreadable", std::nullopt, false},
  };
  std::vector<FinalizeJobGuard> guards;
  for (const auto& c : cases) {
    FinalizeJobParams p = params_for(c.id, &store, 5ms);
    // Set before the spawn, so that the keep-alive's very first look already finds the stage of
    // this case.
    store.set_stage(p.session_dir, c.stage);
    auto guard = spawn_finalize_job(p);
    ASSERT_TRUE(guard.has_value());
    guards.push_back(std::move(*guard));
  }
  // Three rewrites show that the refresh repeats, and waiting for them gives the other sessions'
  // 5ms keep-alives time to take turns as well.
  EXPECT_TRUE(eventually([&] { return store.touches("/profile/sessions/s-transcribing") >= 3; }));
  // The jobs are ended before the zero counts are checked, so the check comes after their turns
  // and not between them.
  guards.clear();
  for (const auto& c : cases) {
    if (!c.refreshed) {
      EXPECT_EQ(store.touches("/profile/sessions/" + c.id), 0) << c.id;
    }
  }
}

TEST(FinalizeJobs, ReleaseWithinTheFirstIntervalStopsPromptlyWithoutWriting) {
  FakeStatusStore store;
  FinalizeJobParams p = params_for("s-quick", &store, 1h);
  store.set_stage(p.session_dir, "transcribing");
  auto guard = spawn_finalize_job(p);
  ASSERT_TRUE(guard.has_value());
  // Read before the guard is moved out, so the measured span covers the whole release: the
  // moved-into guard is destroyed at the closing brace of the next line.
  auto started = std::chrono::steady_clock::now();
  { FinalizeJobGuard released = std::move(*guard); }
  // The stop wakes the thread at once; the margin only absorbs a loaded
  // machine, it is far below the hour the thread would otherwise sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // The stage is a running one, so a zero here means that the release itself writes nothing
  // either.
  EXPECT_EQ(store.touches(p.session_dir), 0);
  EXPECT_FALSE(is_finalize_running("s-quick"));
}

// The monotonic clock stands still while the machine sleeps: a wake after
// more than an interval restamps the running stage at once, not an interval
// later, when the interface would long have taken the run for dead.
TEST(FinalizeJobs, AWakeAfterALongSleepRestampsAtOnce) {
  FakeStatusStore store;
  common::FakeClock wall;
  FinalizeJobParams p = params_for("s-slept", &store, 1h);
  // The thread looks at the wall clock every 5ms, while the one-hour interval cannot run out
  // during the test. A rewrite can therefore only come from the jump below.
  p.wake_check = 5ms;
  p.clock = &wall;
  store.set_stage(p.session_dir, "transcribing");
  auto guard = spawn_finalize_job(p);
  ASSERT_TRUE(guard.has_value());
  // Room for about ten checks with the wall clock standing still, none of which may be taken for a
  // wake.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(store.touches(p.session_dir), 0);
  // Two hours is more than the one-hour interval, so the next check must see the status as
  // overdue.
  wall.advance(2h);
  EXPECT_TRUE(eventually([&] { return store.touches(p.session_dir) == 1; }));
  // Again about ten checks: the same jump must not be counted a second time.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(store.touches(p.session_dir), 1) << "once per wake, then the interval again";
}

TEST(FinalizeJobs, PinsLiveWithTheGuardAndTheParkedPinIsDropped) {
  FakeStatusStore store;
  std::atomic<int> live_pins{0};
  std::vector<std::string> parked_released;
  FinalizeJobParams p = params_for("s-pin", &store, 1h);
  p.services.pin_session_key = [&](const std::filesystem::path&) {
    return std::make_unique<CountingPin>(live_pins);
  };
  p.services.release_parked_pin = [&](const std::string& id) { parked_released.push_back(id); };
  {
    auto guard = spawn_finalize_job(p);
    ASSERT_TRUE(guard.has_value());
    // The pin is already held when the spawn returns, not taken later by the keep-alive thread.
    EXPECT_EQ(live_pins.load(), 1);
    EXPECT_TRUE(parked_released.empty());
  }
  EXPECT_EQ(live_pins.load(), 0);
  // Comparing the whole list shows that the parked pin is released exactly once, by session id and
  // not by folder.
  EXPECT_EQ(parked_released, std::vector<std::string>{"s-pin"});
}

TEST(FinalizeJobs, AKeepAliveThatCannotStartRollsTheRegistrationBack) {
  FakeStatusStore store;
  std::atomic<int> live_pins{0};
  FinalizeJobParams p = params_for("s-nothread", &store, 1h);
  // Makes the thread start fail the way a system out of threads would, without having to exhaust
  // anything.
  p.services.start_thread = [](std::function<void()>) -> std::expected<std::thread, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  p.services.pin_session_key = [&](const std::filesystem::path&) {
    return std::make_unique<CountingPin>(live_pins);
  };
  auto guard = spawn_finalize_job(p);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().kind, FinalizeJobErrorKind::ThreadStart);
  EXPECT_FALSE(is_finalize_running("s-nothread"));
  // Holds whether the pin was taken and dropped again or never taken: the failed spawn may not
  // leave one behind.
  EXPECT_EQ(live_pins.load(), 0);

  // Fresh parameters bring back the default thread start. The id is the same, so this succeeds
  // only if the failed attempt left no registration.
  auto retry = spawn_finalize_job(params_for("s-nothread", &store, 1h));
  EXPECT_TRUE(retry.has_value());
}

// A finalization writes into its session folder: a profile move cannot
// start while one runs, and none starts while the move copies (its
// results would land only in the folder being left).
TEST(FinalizeJobs, AJobAndAProfileMoveExcludeEachOther) {
  FakeStatusStore store;
  // The gate is shared by the whole process and is not part of the job's parameters; the spawn
  // finds it on its own.
  common::WriterGate& gate = common::profile_writer_gate();
  {
    auto running = spawn_finalize_job(params_for("s-moving", &store, 1h));
    ASSERT_TRUE(running.has_value());
    auto closed = gate.close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_NE(closed.error().find("finalized"), std::string::npos) << closed.error();
  }
  {
    // The result keeps the gate closed for as long as it lives. It goes at the end of this block,
    // which is why the last spawn of the test succeeds.
    auto closed = gate.close();
    ASSERT_TRUE(closed.has_value());
    auto refused = spawn_finalize_job(params_for("s-moving", &store, 1h));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FinalizeJobErrorKind::ProfileMoving);
    EXPECT_EQ(refused.error().message, common::WriterGate::kClosedText);
    EXPECT_FALSE(is_finalize_running("s-moving"));
  }
  EXPECT_TRUE(spawn_finalize_job(params_for("s-moving", &store, 1h)).has_value());
}

TEST(FinalizeJobs, SessionIdsGoThroughTheOneValidator) {
  FakeStatusStore store;
  for (std::string id : std::vector<std::string>{"", "..", "../other", "a/b", ".hidden", "a b"}) {
    // The folder stays an ordinary one and only the id is bad, so the refusal must come from the
    // id.
    FinalizeJobParams p = params_for("x", &store, 1h);
    p.session_id = id;
    auto guard = spawn_finalize_job(p);
    ASSERT_FALSE(guard.has_value()) << id;
    EXPECT_EQ(guard.error().kind, FinalizeJobErrorKind::InvalidSessionId);
    EXPECT_EQ(guard.error().message, "invalid session id: " + id);
    EXPECT_FALSE(is_finalize_running(id));
  }
}

// The keep-alive against real status files in temporary session folders.
class FinalizeKeepAliveFiles : public ::testing::Test {
 protected:
  // The status is stamped with the fake clock's present time, so a later advance shows up exactly
  // in a restamped file. The write is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::filesystem::path folder_with(const std::string& id,
                                    const records::FinalizeStatusUpdate& update) {
    std::filesystem::path dir = root_ / id;
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(records::write_finalize_status(dir, update, clock_).has_value());
    return dir;
  }

  std::string status_bytes(const std::filesystem::path& dir) {
    auto bytes = syncsafe::read_retrying(dir / records::kFinalizeStatusFileName);
    if (!bytes) return {};
    return std::string(syncsafe::as_text(*bytes));
  }

  tamsu::testing::TempDir dir_{"tamsu-finalize-keepalive"};
  // Initialized from dir_, so it must stay declared after it.
  std::filesystem::path root_ = dir_.path();
  common::FakeClock clock_;
};

// A damaged status file is no fresh session: the keep-alive reads no stage
// from it, leaves it as it is and says why in the log.
TEST_F(FinalizeKeepAliveFiles, CorruptStatusIsLoggedAndLeftAlone) {
  const std::filesystem::path dir = root_ / "s-corrupt";
  std::filesystem::create_directories(dir);
  // Cut off in the middle, yet the text still names a running stage: a lenient reader would take
  // it for a live run and rewrite it.
  const std::string damaged = R"({"stage":"transcribing","progress":)";
  ASSERT_TRUE(
      syncsafe::write_atomic(dir / records::kFinalizeStatusFileName, syncsafe::as_bytes(damaged)));
  log::Capture capture;
  SessionFinalizeStatusStore store(clock_);
  EXPECT_EQ(store.read_stage(dir), std::nullopt);
  store.touch(dir);
  // Both the read and the touch met the damaged file, and together they may log only one such
  // line.
  EXPECT_EQ(capture.count_containing("finalize status corrupt"), 1);
  EXPECT_EQ(status_bytes(dir), damaged);
}

TEST_F(FinalizeKeepAliveFiles, RunningStageIsRestampedAndSettledStageLeftAlone) {
  std::filesystem::path running = folder_with("s-running", {"transcribing", "chunk 2 of 5", 0.4f});
  std::filesystem::path waiting = folder_with("s-waiting", {"awaiting-labels", std::nullopt, 0.9f});
  std::optional<records::FinalizeStatus> before = records::read_finalize_status(running).value();
  ASSERT_TRUE(before.has_value());
  std::string waiting_before = status_bytes(waiting);
  // status_bytes gives an empty string for a file it cannot read; without this check two failed
  // reads would compare equal at the end.
  ASSERT_FALSE(waiting_before.empty());

  // Moved once, before the jobs start, and then left alone. Each restamp therefore writes the same
  // time, the old one plus 90, however many turns the keep-alive takes.
  clock_.advance(90s);
  SessionFinalizeStatusStore store(clock_);
  std::vector<FinalizeJobGuard> guards;
  for (const std::filesystem::path& dir : {running, waiting}) {
    FinalizeJobParams p;
    p.session_dir = dir;
    p.session_id = dir.filename().string();
    p.interval = 5ms;
    p.services.status = &store;
    auto guard = spawn_finalize_job(p);
    ASSERT_TRUE(guard.has_value());
    guards.push_back(std::move(*guard));
  }

  EXPECT_TRUE(eventually([&] {
    auto now = records::read_finalize_status(running);
    // A read that fails or finds no status counts as "not yet", and the poll tries again.
    return now && *now && (*now)->updated_at_unix == before->updated_at_unix + 90;
  }));
  // Let the waiting session's keep-alive take several more turns.
  std::this_thread::sleep_for(50ms);
  guards.clear();

  std::optional<records::FinalizeStatus> after = records::read_finalize_status(running).value();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->stage, "transcribing");
  // A restamp changes the time only: stage, message and progress must come through the rewrite as
  // they were.
  EXPECT_EQ(after->message, std::optional<std::string>("chunk 2 of 5"));
  EXPECT_EQ(after->progress, 0.4f);
  EXPECT_EQ(status_bytes(waiting), waiting_before);
}

TEST_F(FinalizeKeepAliveFiles, TouchLeavesMissingAndNewlySettledFilesAlone) {
  SessionFinalizeStatusStore store(clock_);
  std::filesystem::path empty = root_ / "s-empty";
  std::filesystem::create_directories(empty);
  EXPECT_EQ(store.read_stage(empty), std::nullopt);
  // A folder without a status file must not get one from a touch, or a session that never started
  // would appear to be in a stage.
  store.touch(empty);
  EXPECT_FALSE(std::filesystem::exists(empty / records::kFinalizeStatusFileName));

  // The pipeline finished between the keep-alive's look and its rewrite.
  std::filesystem::path done = folder_with("s-done", {"done", std::nullopt, 1.0f});
  std::string done_before = status_bytes(done);
  // A mistaken rewrite would now carry a stamp 60 seconds later, so the byte comparison would
  // notice it.
  clock_.advance(60s);
  store.touch(done);
  EXPECT_EQ(status_bytes(done), done_before);

  std::filesystem::path garbled = root_ / "s-garbled";
  std::filesystem::create_directories(garbled);
  ASSERT_TRUE(syncsafe::write_atomic(garbled / records::kFinalizeStatusFileName,
                                     syncsafe::as_bytes("{\"stage\":")));
  EXPECT_EQ(store.read_stage(garbled), std::nullopt);
  store.touch(garbled);
  EXPECT_EQ(status_bytes(garbled), "{\"stage\":");
}

}  // namespace
}  // namespace tamsu::app
