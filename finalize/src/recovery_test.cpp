#include "tamsu/finalize/recovery.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "finalize_fixtures.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::finalize {
namespace {

using namespace fixtures;

constexpr const char* kThisMachine = "0123456789abcdef0123456789abcdef";

class OrphanScan : public ::testing::Test {
 protected:
  OrphanScan() {
    ports_.clock = &clock_;
    ports_.machine_id = kThisMachine;
    ports_.pid_runs_this_app = [](std::uint32_t pid) {
      return ::kill(static_cast<pid_t>(pid), 0) == 0;
    };
    ports_.mem_available = [] { return std::optional<std::uint64_t>(8ull << 30); };
    ports_.library_changed = [this](std::string_view kind, const std::string& id) {
      events_.emplace_back(std::string(kind), id);
    };
  }
  fs::path sessions() const { return profile_.root() / "sessions"; }

  sealfile::testing::SealedProfile profile_;
  common::FakeClock clock_;
  ScanPorts ports_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Started again at once after a crash: the session whose recorder died is
// closed and queued in this start, not left for the one after.
TEST_F(OrphanScan, ASessionWhoseRecorderDiedIsRecoveredWhateverItsAge) {
  const std::uint32_t dead = dead_pid();
  const fs::path young =
      make_session(sessions(), {.id = "tamsu-7", .created_at = kNow - 5, .open_segment = true});
  write_heartbeat(young, dead, kNow - 1, kThisMachine);
  // Stopped, but the recorder died before it could remove its heartbeat.
  const fs::path stale = make_session(sessions(), {.id = "tamsu-8", .created_at = kNow - 9});
  write_heartbeat(stale, dead, kNow - 2, kThisMachine);
  const fs::path unknown = make_session(sessions(), {.id = "tamsu-9", .created_at = kNow - 5});

  std::vector<std::string> queue = scan_orphan_sessions(sessions(), ports_);
  std::sort(queue.begin(), queue.end());
  EXPECT_EQ(queue, (std::vector<std::string>{"tamsu-7", "tamsu-8"}));
  EXPECT_TRUE(manifest_of(young).interrupted);
  EXPECT_FALSE(fs::exists(young / "heartbeat"));
  EXPECT_FALSE(fs::exists(unknown / "finalize.recovery.json"));

  // Quit during those recoveries and started again at once: no heartbeat
  // is left to say so, but both are known to be interrupted.
  return_recovery_attempt(young);
  return_recovery_attempt(stale);
  queue = scan_orphan_sessions(sessions(), ports_);
  std::sort(queue.begin(), queue.end());
  EXPECT_EQ(queue, (std::vector<std::string>{"tamsu-7", "tamsu-8"}));
}

// Quit during its recovery: the attempt is given back, so quitting three
// times never gives a session up; a given-up record stays as it is.
TEST_F(OrphanScan, AStoppedRecoveryRunGivesItsAttemptBack) {
  const fs::path stopped = make_session(sessions(), {.id = "tamsu-10", .created_at = kNow - 600});
  ASSERT_EQ(scan_orphan_sessions(sessions(), ports_), std::vector<std::string>{"tamsu-10"});
  return_recovery_attempt(stopped);
  EXPECT_EQ(records::read_finalize_recovery(stopped).attempts, 0u);
  const std::string given_up = R"({"attempts":3,"failed":true,"reason":"r","updated_at_unix":7})";
  write_text(stopped / "finalize.recovery.json", given_up);
  return_recovery_attempt(stopped);
  EXPECT_EQ(read_text(stopped / "finalize.recovery.json"), given_up);
}

TEST_F(OrphanScan, AProfileOfFiveKindsOfSession) {
  const std::uint32_t dead = dead_pid();
  const fs::path died =
      make_session(sessions(), {.id = "tamsu-1", .created_at = kNow - 3600, .open_segment = true});
  write_heartbeat(died, dead, kNow - 3000, kThisMachine);
  const fs::path empty = make_session(
      sessions(), {.id = "tamsu-2", .created_at = kNow - 3600, .chunks = 0, .open_segment = true});
  write_heartbeat(empty, dead, kNow - 3000, kThisMachine);
  const fs::path elsewhere = make_session(sessions(), {.id = "tamsu-3", .created_at = kNow - 3600});
  write_heartbeat(elsewhere, dead, kNow - 899, "fedcba9876543210fedcba9876543210");
  const fs::path young = make_session(sessions(), {.id = "tamsu-4", .created_at = kNow - 59});
  const fs::path aged = make_session(sessions(), {.id = "tamsu-5", .created_at = kNow - 60});
  const fs::path tried = make_session(sessions(), {.id = "tamsu-6", .created_at = kNow - 3600});
  write_text(tried / "finalize.recovery.json",
             R"({"attempts":3,"failed":false,"updated_at_unix":7})");

  std::vector<std::string> queue = scan_orphan_sessions(sessions(), ports_);
  std::sort(queue.begin(), queue.end());
  EXPECT_EQ(queue, (std::vector<std::string>{"tamsu-1", "tamsu-5"}));

  // The dead recorder's folder was closed first, then counted.
  records::SessionManifest closed = manifest_of(died);
  EXPECT_TRUE(closed.recording_segments.at(0).stopped_at_unix_seconds.has_value());
  EXPECT_TRUE(closed.interrupted);
  EXPECT_FALSE(fs::exists(died / "heartbeat"));
  EXPECT_EQ(read_text(died / "finalize.recovery.json"),
            R"({"attempts":1,"failed":false,"updated_at_unix":1773479523})");

  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(elsewhere / "finalize.recovery.json"));
  EXPECT_TRUE(fs::exists(elsewhere / "heartbeat"));
  EXPECT_FALSE(fs::exists(young / "finalize.recovery.json"));
  EXPECT_TRUE(manifest_of(aged).interrupted);

  EXPECT_EQ(
      read_text(tried / "finalize.recovery.json"),
      R"({"attempts":3,"failed":true,"reason":"We couldn't finish processing this recording.","updated_at_unix":1773479523})");

  auto sorted = events_;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::pair<std::string, std::string>>{
                        {"deleted", "tamsu-2"}, {"finalized", "tamsu-6"}, {"updated", "tamsu-1"}}));

  // A given-up session stays given up.
  events_.clear();
  clock_.advance(std::chrono::minutes(1));
  const std::string given_up = read_text(tried / "finalize.recovery.json");
  queue = scan_orphan_sessions(sessions(), ports_);
  EXPECT_EQ(std::count(queue.begin(), queue.end(), "tamsu-6"), 0);
  EXPECT_EQ(read_text(tried / "finalize.recovery.json"), given_up);
  EXPECT_EQ(std::count(events_.begin(), events_.end(),
                       std::pair<std::string, std::string>("finalized", "tamsu-6")),
            0);
}

TEST_F(OrphanScan, AnAttemptThatCannotBeRecordedIsNotQueued) {
  const fs::path folder = make_session(sessions(), {.id = "tamsu-7", .created_at = kNow - 3600});
  // The rename of the new record onto a folder fails.
  fs::create_directories(folder / "finalize.recovery.json");
  EXPECT_TRUE(scan_orphan_sessions(sessions(), ports_).empty());
  EXPECT_FALSE(manifest_of(folder).interrupted);
}

TEST_F(OrphanScan, ARunningFinalizationIsNotCounted) {
  const fs::path folder = make_session(sessions(), {.id = "tamsu-8", .created_at = kNow - 3600});
  ports_.finalize_running = [](const std::string& id) { return id == "tamsu-8"; };
  EXPECT_TRUE(scan_orphan_sessions(sessions(), ports_).empty());
  EXPECT_FALSE(fs::exists(folder / "finalize.recovery.json"));
}

TEST_F(OrphanScan, SessionsWithoutAudioOrAlreadyFinalizedAreLeftAlone) {
  const fs::path no_audio = make_session(sessions(), {.id = "tamsu-9", .created_at = kNow - 3600});
  fs::remove_all(no_audio / "chunks");
  make_session(sessions(),
               {.id = "tamsu-10", .created_at = kNow - 3600, .finalized_at = kNow - 3000});
  make_session(sessions(), {.id = "tamsu-11", .created_at = kNow - 2'592'001});
  EXPECT_TRUE(scan_orphan_sessions(sessions(), ports_).empty());
  EXPECT_FALSE(fs::exists(no_audio / "finalize.recovery.json"));
}

// A finalization started by hand on an old session (labels given weeks
// later) and cut short by a quit or a kill leaves its running stage and no
// heartbeat: it is taken up whatever the session's age once its keep-alive
// has stopped. One whose stage is still being restamped (a run on another
// machine sharing the profile) and settled ones are left alone.
TEST_F(OrphanScan, AFinalizationLeftRunningIsRecoveredWhateverItsAge) {
  constexpr std::int64_t kFortyDaysAgo = kNow - 40 * 86'400;
  struct Case {
    const char* id;
    const char* stage;
    std::int64_t stamped_at;
    bool queued;
  };
  const Case cases[] = {
      {"tamsu-20", "summarizing", kNow - 3600, true},
      {"tamsu-21", "transcribing", kFortyDaysAgo, true},
      {"tamsu-22", "transcribing", kNow - 900, true},
      // Restamped within the keep-alive's window: a live run elsewhere.
      {"tamsu-23", "summarizing", kNow - 899, false},
      {"tamsu-24", "transcribing", kNow + 60, false},
      {"tamsu-25", "done", kNow - 3600, false},
      {"tamsu-26", "error", kNow - 3600, false},
      {"tamsu-27", "awaiting-labels", kNow - 3600, false},
  };
  for (const Case& c : cases) {
    const fs::path folder = make_session(sessions(), {.id = c.id, .created_at = kFortyDaysAgo});
    write_text(folder / "finalize.status.json",
               fmt::format(R"({{"stage":"{}","progress":0.8,"updated_at_unix":{}}})", c.stage,
                           c.stamped_at));
  }
  std::vector<std::string> queue = scan_orphan_sessions(sessions(), ports_);
  std::sort(queue.begin(), queue.end());
  std::vector<std::string> expected;
  for (const Case& c : cases)
    if (c.queued) expected.emplace_back(c.id);
  EXPECT_EQ(queue, expected);
  for (const Case& c : cases) {
    const fs::path folder = sessions() / c.id;
    EXPECT_EQ(manifest_of(folder).interrupted, c.queued) << c.id;
    EXPECT_EQ(fs::exists(folder / "finalize.recovery.json"), c.queued) << c.id;
  }
}

// A short meeting stopped and killed while it finalized, in its first
// minute: too young for this scan, which says when it comes of age, and
// the scan run then takes it up. A young session still recording (a live
// heartbeat of this process) or without audio asks for no second look.
TEST_F(OrphanScan, AYoungSessionLeftFinalizingIsTakenUpOnceOfAge) {
  struct Case {
    const char* id;
    std::int64_t created_at;
    bool recording;
    bool audio;
  };
  const Case cases[] = {
      {"tamsu-30", kNow - 20, false, true},
      {"tamsu-31", kNow - 50, false, true},
      {"tamsu-32", kNow - 55, true, true},
      {"tamsu-33", kNow - 58, false, false},
  };
  for (const Case& c : cases) {
    const fs::path folder = make_session(sessions(), {.id = c.id, .created_at = c.created_at});
    write_text(
        folder / "finalize.status.json",
        fmt::format(R"({{"stage":"transcribing","progress":0.2,"updated_at_unix":{}}})", kNow - 2));
    if (c.recording)
      write_heartbeat(folder, static_cast<std::uint32_t>(::getpid()), kNow - 1, kThisMachine);
    if (!c.audio) fs::remove_all(folder / "chunks");
  }
  std::optional<std::int64_t> recheck_at;
  EXPECT_TRUE(scan_orphan_sessions(sessions(), ports_, &recheck_at).empty());
  EXPECT_EQ(recheck_at, kNow + 10) << "tamsu-31 comes of age first";
  EXPECT_FALSE(fs::exists(sessions() / "tamsu-31" / "finalize.recovery.json"));

  clock_.advance(std::chrono::seconds(10));
  EXPECT_EQ(scan_orphan_sessions(sessions(), ports_, &recheck_at),
            std::vector<std::string>{"tamsu-31"});
  EXPECT_EQ(recheck_at, kNow + 40);
  clock_.advance(std::chrono::seconds(30));
  std::vector<std::string> queue = scan_orphan_sessions(sessions(), ports_, &recheck_at);
  std::sort(queue.begin(), queue.end());
  EXPECT_EQ(queue, (std::vector<std::string>{"tamsu-30", "tamsu-31"}));
  EXPECT_EQ(recheck_at, std::nullopt) << "the recording is of age, the silent one never asks";
}

// Three recordings whose recorder died; the sessions folder's listing fails
// part way, in the reconcile's walk or in the scan's own. What was listed
// before the failure is still closed and queued, and the failure is told
// of; the scan had thrown and recovered none of them.
TEST_F(OrphanScan, AListingThatFailsPartWayRecoversWhatItListed) {
  const std::uint32_t dead = dead_pid();
  struct Case {
    const char* name;
    bool in_reconcile;
    std::size_t closed;
    std::size_t queued;
  };
  const Case cases[] = {
      // The scan's listing is whole: every session is queued, the two the
      // reconcile did not reach on their dead heartbeat.
      {"the reconcile's listing", true, 1, 3},
      {"the scan's listing", false, 3, 1},
  };
  int first = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sessions());
    std::vector<std::string> ids;
    for (int id = first; id < first + 3; ++id) {
      ids.push_back(fmt::format("tamsu-{}", id));
      const fs::path folder = make_session(
          sessions(), {.id = ids.back(), .created_at = kNow - 600, .open_segment = true});
      write_heartbeat(folder, dead, kNow - 500, kThisMachine);
    }
    first += 10;
    events_.clear();
    const std::size_t entries = static_cast<std::size_t>(
        std::distance(fs::directory_iterator(sessions()), fs::directory_iterator()));
    std::vector<std::string> queue;
    log::Capture logs;
    {
      // Every entry read counts, over both walks.
      tamsu::testing::DirReadFault fault(sessions(), c.in_reconcile ? 1 : entries + 1);
      EXPECT_NO_THROW(queue = scan_orphan_sessions(sessions(), ports_));
      EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(events_.size(), c.closed);
    EXPECT_EQ(queue.size(), c.queued);
    for (const std::string& id : queue) {
      EXPECT_TRUE(std::find(ids.begin(), ids.end(), id) != ids.end()) << id;
      EXPECT_TRUE(manifest_of(sessions() / id).interrupted) << id;
      EXPECT_EQ(records::read_finalize_recovery(sessions() / id).attempts, 1u) << id;
    }
    EXPECT_EQ(logs.count_containing(
                  fmt::format("orphan recovery: listing {} failed after ", sessions().string())),
              1);
  }
}

TEST_F(OrphanScan, HeartbeatLiveness) {
  const std::uint32_t own = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t dead = dead_pid();
  ports_ = with_default_ports(ports_);
  struct Case {
    std::uint32_t pid;
    std::uint64_t ts;
    std::optional<std::string> machine;
    bool live;
  };
  const Case cases[] = {
      // This machine: the process decides, whatever the age.
      {own, 1, kThisMachine, true},
      {dead, kNow, kThisMachine, false},
      // Elsewhere, or unknown: the age decides.
      {dead, kNow - 899, "other", true},
      {dead, kNow - 900, "other", false},
      {dead, kNow - 10, std::nullopt, true},
      {dead, kNow - 10'000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    recording::Heartbeat beat{c.pid, c.ts, "host", c.machine};
    EXPECT_EQ(heartbeat_is_live(beat, ports_), c.live) << c.pid << " " << c.ts;
  }
}

TEST_F(OrphanScan, TheReconcileLeavesRunningAndForeignRecordingsAlone) {
  const std::uint32_t dead = dead_pid();
  const fs::path active =
      make_session(sessions(), {.id = "tamsu-12", .created_at = kNow - 3600, .open_segment = true});
  write_heartbeat(active, dead, kNow - 3000, kThisMachine);
  const fs::path foreign =
      make_session(sessions(), {.id = "tamsu-13", .created_at = kNow - 3600, .open_segment = true});
  write_heartbeat(foreign, dead, kNow - 3000, "fedcba9876543210fedcba9876543210");
  const fs::path unknown =
      make_session(sessions(), {.id = "tamsu-14", .created_at = kNow - 3600, .open_segment = true});
  write_heartbeat(unknown, dead, kNow - 3000, "");
  ports_.active_session_id = [] { return std::optional<std::string>("tamsu-12"); };
  EXPECT_TRUE(launch_reconcile(sessions(), ports_).empty());
  ports_.active_session_id = {};
  ports_.start_in_progress = [] { return true; };
  EXPECT_TRUE(launch_reconcile(sessions(), ports_).empty());
  ports_.start_in_progress = {};
  EXPECT_EQ(launch_reconcile(sessions(), ports_),
            (std::vector<ReconcileEntry>{{"tamsu-12", ReconcileKind::Updated}}));
}

}  // namespace
}  // namespace tamsu::finalize
