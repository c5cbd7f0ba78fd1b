/*
 * Drives whole migration runs against a test profile and checks which steps ran and which ids the
 * record holds afterwards. The fixture counts steps through the before_migration hook and lets a
 * test block or interfere at that point through hold. Passes are left out unless a test supplies
 * thread_job, because they end on their own threads and would add ids at moments the test cannot
 * foresee. Several tests put a second runner on the same profile, as a later unlock would, and
 * compare the record with run_ids.
 */
#include "tamsu/migrations/runner.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>

#include <gtest/gtest.h>

#include "migration_fixture.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/migrations/record.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamsu::testing::wait_until;
using testing::read_text;
using testing::write_text;

// Same order as the first ten steps of the run: tests compare the whole record with it, and one
// erases the second entry by position.
const std::vector<std::string> kTableIds = {
    "2026-05-vault-v3-tags-out",           "2026-07-contacts-from-voiceprints",
    "2026-07-purge-removed-providers",     "2026-08-integration-history-jsonl",
    "2026-09-tag-use-counts-zero",         "2026-09-voice-samples",
    "2026-09-diarized-sessions-get-a-run", "2026-09-meta-speaker-maps",
    "2026-09-table-names-to-meta",         "2026-10-parakeet-models-out"};

std::vector<std::string> machine_ids(std::string_view host) {
  std::vector<std::string> ids;
  for (std::string_view id : {"2026-08-mic-id-to-key-", "2026-10-asr-parakeet-out-",
                              "2026-10-diarizer-out-", "2026-10-faint-marker-out-"}) {
    ids.push_back(std::string(id) + std::string(host));
  }
  return ids;
}

// The phone inbox's layout steps, per machine, after the in-line steps.
std::vector<std::string> inbox_ids(std::string_view host) {
  return {"2026-09-inbox-by-device-" + std::string(host),
          "2026-09-inbox-records-" + std::string(host)};
}

// Ten table ids, four per machine, the one shared step and two for the inbox: 17 ids, in the order
// one full run records them.
std::vector<std::string> run_ids(std::string_view host) {
  std::vector<std::string> ids = kTableIds;
  for (std::string& id : machine_ids(host)) ids.push_back(std::move(id));
  ids.push_back("2026-10-diarizer-by-machine-out");
  for (std::string& id : inbox_ids(host)) ids.push_back(std::move(id));
  return ids;
}

class RunnerTest : public ::testing::Test {
 protected:
  // Copies thread_job as it is now, so a test sets it before calling this. hold is looked up
  // through the fixture at each step and can be set or changed later, between runs.
  MigrationServices services() {
    MigrationServices out;
    out.app = &profile.app();
    out.vault = &profile.vault();
    out.audio_graph = profile.graph();
    out.clock = &profile.clock();
    // None given: no pass at all, as the built-in ones would record as
    // they end.
    out.thread_job =
        thread_job ? thread_job : [](std::string_view) { return std::optional<MigrationJob>(); };
    out.before_migration = [this](std::string_view id) {
      std::lock_guard lock(mutex);
      ++ran[std::string(id)];
      // Called with mutex held: a hold may read the record, but runs_of or runs would lock the
      // same mutex again.
      if (hold) hold(id);
    };
    return out;
  }
  std::vector<std::string> recorded() { return read_applied_migrations(marker()).applied; }
  fs::path marker() { return profile.dir() / "migrations.json"; }
  int runs_of(const std::string& id) {
    std::lock_guard lock(mutex);
    return ran[id];
  }
  int runs() {
    std::lock_guard lock(mutex);
    int total = 0;
    for (const auto& [id, count] : ran) total += count;
    return total;
  }

  testing::MigrationProfile profile;
  std::mutex mutex;
  std::map<std::string, int> ran;
  std::function<void(std::string_view)> hold;
  std::function<std::optional<MigrationJob>(std::string_view)> thread_job;
};

TEST_F(RunnerTest, AFreshProfileRecordsEveryIdInRunOrderThenThePassesAsTheyEnd) {
  std::set<std::string> started;
  // Called on the thread of run() while the passes are started, so the set is complete as soon as
  // run() returns; the jobs themselves end at once with zero sessions.
  thread_job = [&](std::string_view id) -> std::optional<MigrationJob> {
    started.emplace(id);
    return [](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> { return 0; };
  };
  log::Capture capture;
  const std::uint64_t derivations = sealfile::testing::argon2id_derivations();
  {
    MigrationRunner runner(services());
    runner.run();
    // 17 steps plus the four passes due on a fresh profile: levels, chunks, regroup and seal.
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 21; }, 10s));
  }
  EXPECT_EQ(sealfile::testing::argon2id_derivations(), derivations)
      << "a new profile's first run seals no key set";
  std::string golden = "{\n  \"applied\": [\n";
  // The steps are recorded before a pass is started, so their 17 ids form a fixed beginning of the
  // file.
  for (const std::string& id : run_ids("pc-a")) golden += "    \"" + id + "\",\n";
  const std::string text = read_text(marker());
  ASSERT_EQ(text.substr(0, golden.size()), golden) << text;
  EXPECT_TRUE(text.ends_with("\"\n  ]\n}")) << "no final line feed";
  const auto all = recorded();
  // The four passes end in no fixed order, hence a set for what follows the first 17 ids.
  EXPECT_EQ(
      (std::set<std::string>(all.begin() + 17, all.end())),
      (std::set<std::string>{"2026-07-speech-levels-backfill", "2026-09-phone-chunks-to-wav",
                             "2026-10-transcripts-regroup-by-sentence", "2026-11-seal-sessions"}));
  for (const char* id : {"2026-10-sample-true-timeline-pc-a", "2026-12-session-rate-from-wavs"})
    EXPECT_FALSE(started.contains(id))
        << id << " waits for a run that begins with the chunks converted";
  EXPECT_EQ(capture.count("migration 2026-05-vault-v3-tags-out: applied"), 1);
  EXPECT_EQ(capture.count("migration 2026-09-phone-chunks-to-wav: applied (0 session(s))"), 1);

  started.clear();
  MigrationRunner again(services());
  again.run();
  // With the chunks id recorded, rate and timeline are due; the seal starts again although its id
  // is recorded too.
  EXPECT_EQ(started,
            (std::set<std::string>{"2026-10-sample-true-timeline-pc-a", "2026-11-seal-sessions",
                                   "2026-12-session-rate-from-wavs"}));
  // Two more than 21: the seal's repeated mark adds no second entry.
  ASSERT_TRUE(wait_until([&] { return recorded().size() == 23; }, 10s));
}

TEST_F(RunnerTest, AFailureIsLoggedLeftUnrecordedAndRunsNextTime) {
  // A voiceprint's contact has to be written, and cannot be.
  profile.edit_keys([](records::DecryptedKeys& keys) {
    records::Voiceprint print;
    print.id = "v1";
    print.display_name = "Dana";
    keys.voiceprints.push_back(std::move(print));
  });
  fs::create_directories(profile.dir() / "contacts.json");
  log::Capture capture;
  MigrationRunner(services()).run();
  EXPECT_EQ(capture.count_containing(
                "migration 2026-07-contacts-from-voiceprints: failed (will retry next unlock): "),
            1);
  std::vector<std::string> expected = run_ids("pc-a");
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(recorded(), expected) << "the rest still ran";
  fs::remove(profile.dir() / "contacts.json");
  // A contact the user adds while the run goes on stays beside the new one.
  hold = [&](std::string_view id) {
    if (id != "2026-07-contacts-from-voiceprints") return;
    library::LibraryContext ctx;
    ctx.profile_dir = profile.dir();
    // The hook fires before the body, so the step finds this contact already on disk and has to
    // add the voiceprint's without dropping it.
    EXPECT_TRUE(library::upsert_contact(ctx, "Cy", std::string("cy@example.org")));
  };
  MigrationRunner(services()).run();
  EXPECT_EQ(runs_of("2026-07-contacts-from-voiceprints"), 2);
  // A retried id goes to the end: the record keeps the order of success, not the run order.
  EXPECT_EQ(recorded().back(), "2026-07-contacts-from-voiceprints");
  const auto contacts = library::read_contacts_file(profile.dir() / "contacts.json");
  ASSERT_TRUE(contacts);
  std::set<std::string> names;
  for (const records::Contact& contact : contacts->contacts) names.insert(contact.display_name);
  EXPECT_EQ(names, (std::set<std::string>{"Cy", "Dana"}));
}

TEST_F(RunnerTest, AMarkerThatCannotBeWrittenRunsTheMigrationAgain) {
  log::Capture capture;
  {
    syncsafe::testing::WriteFaults faults(profile.dir(), 1);
    MigrationRunner(services()).run();
  }
  EXPECT_EQ(capture.count_containing(
                "migration 2026-05-vault-v3-tags-out: applied but marker write failed: "),
            1);
  // No mark got through in the whole run, so the next one starts from an empty list.
  EXPECT_FALSE(fs::exists(marker()));
  MigrationRunner(services()).run();
  EXPECT_EQ(runs_of("2026-05-vault-v3-tags-out"), 2);
  EXPECT_EQ(recorded(), run_ids("pc-a"));

  // Everything recorded: nothing runs, nothing is written or derived.
  syncsafe::testing::WriteFaults faults(profile.dir(), 1);
  const int before = runs();
  const std::uint64_t derivations = sealfile::testing::argon2id_derivations();
  MigrationRunner(services()).run();
  EXPECT_EQ(faults.steps(), 0u);
  EXPECT_EQ(runs(), before);
  EXPECT_EQ(sealfile::testing::argon2id_derivations(), derivations);
}

TEST_F(RunnerTest, AnUnreadableRecordRunsNothingAndACorruptOneStartsAfresh) {
  // A folder cannot be read as a file, and the error is not NotFound, so the run must not take the
  // record for an empty one.
  fs::create_directories(marker());
  log::Capture capture;
  MigrationRunner(services()).run();
  EXPECT_EQ(runs(), 0);
  EXPECT_TRUE(fs::is_directory(marker()));
  EXPECT_EQ(capture.count_containing("migrations: " + marker().string() + " does not read ("), 1);
  EXPECT_EQ(capture.count_containing("); none run"), 1);
  fs::remove(marker());

  write_text(marker(), R"({"applied": ["a"], "applied": ["b"]})");
  MigrationRunner(services()).run();
  // Neither "a" nor "b" is salvaged: the list counts as empty and all 17 steps run.
  EXPECT_EQ(runs(), 17);
  EXPECT_EQ(recorded(), run_ids("pc-a"));
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(profile.dir())) {
    kept |= entry.path().filename().string().starts_with("migrations.json.corrupt-");
  }
  EXPECT_TRUE(kept);
}

TEST_F(RunnerTest, EachMachineRunsItsOwnStepsOnce) {
  MigrationRunner(services()).run();
  profile.become_host("pc-b");
  MigrationRunner(services()).run();
  std::vector<std::string> expected = run_ids("pc-a");
  // The second machine adds its four steps and two inbox steps, 6 ids after the first 17; ids
  // without a machine name are found in the record and skipped.
  for (std::string& id : machine_ids("pc-b")) expected.push_back(std::move(id));
  for (std::string& id : inbox_ids("pc-b")) expected.push_back(std::move(id));
  EXPECT_EQ(recorded(), expected);
  EXPECT_EQ(runs_of("2026-10-diarizer-by-machine-out"), 1);

  testing::MigrationProfile nameless(std::nullopt);
  MigrationServices bare;
  bare.app = &nameless.app();
  bare.vault = &nameless.vault();
  // The table and machine steps alone: the passes would record as they end.
  bare.thread_job = [](std::string_view) { return std::optional<MigrationJob>(); };
  MigrationRunner(std::move(bare)).run();
  const auto ids = read_applied_migrations(nameless.dir() / "migrations.json").applied;
  EXPECT_EQ(ids, run_ids("unknown-machine"));
}

TEST_F(RunnerTest, OverlappingRunsRunEachMigrationOnce) {
  std::binary_semaphore release{0};
  std::atomic<bool> held{false};
  hold = [&](std::string_view id) {
    // Blocks the first arrival alone. Without the exchange, a repeated step would hang on the
    // semaphore instead of showing up in the counts.
    if (id == "2026-07-purge-removed-providers" && !held.exchange(true)) release.acquire();
  };
  MigrationRunner runner(services());
  std::thread first([&] { runner.run(); });
  ASSERT_TRUE(wait_until([&] { return held.load(); }, 10s));
  std::thread second([&] { runner.run(); });
  // Gives the second run time to reach the lock. The first has recorded two ids by now; a second
  // run that read the record before waiting would see just those two and run the other 15 again.
  std::this_thread::sleep_for(50ms);
  release.release();
  first.join();
  second.join();
  for (const std::string& id : run_ids("pc-a")) EXPECT_EQ(runs_of(id), 1) << id;
  EXPECT_EQ(recorded(), run_ids("pc-a"));
}

TEST_F(RunnerTest, APassThatEndsWhileALaterRunGoesOnIsNotStartedAgain) {
  // A step that fails each time, so the later run has one to run.
  fs::create_directories(profile.dir() / "contacts.json");
  profile.edit_keys([](records::DecryptedKeys& keys) {
    records::Voiceprint print;
    print.id = "v1";
    print.display_name = "Dana";
    keys.voiceprints.push_back(std::move(print));
  });
  const std::string chunks(kPhoneChunksToWav);
  std::binary_semaphore release{0};
  std::atomic<int> passes{0};
  thread_job = [&](std::string_view id) -> std::optional<MigrationJob> {
    if (id != chunks) return std::nullopt;
    return [&](const std::stop_token&) -> std::expected<std::uint64_t, MigrationError> {
      // The first pass waits for the release; a second one, if started, would end at once and
      // raise the count to 2.
      if (passes.fetch_add(1) == 0) release.acquire();
      return 0;
    };
  };
  MigrationRunner runner(services());
  runner.run();
  ASSERT_TRUE(wait_until([&] { return passes.load() == 1; }, 10s));
  // The later run has read the record when the pass ends and is recorded.
  hold = [&](std::string_view id) {
    if (id != "2026-07-contacts-from-voiceprints") return;
    release.release();
    // Waits until the pass is both recorded and off its thread. The run's snapshot was read before
    // that and still shows the chunks as due, so the snapshot alone would not keep start_threads
    // from asking for the pass again.
    EXPECT_TRUE(wait_until(
        [&] {
          const auto ids = recorded();
          return std::ranges::find(ids, chunks) != ids.end() &&
                 !runner.threads().running(marker(), chunks);
        },
        10s));
  };
  runner.run();
  EXPECT_TRUE(wait_until([&] { return !runner.threads().running(marker(), chunks); }, 10s));
  EXPECT_EQ(passes.load(), 1);
}

TEST_F(RunnerTest, EveryRunCleansTheInboxAndSealsWhatLiesThereInPlain) {
  const fs::path inbox = profile.dir() / ("sync." + profile.app().machine_slug() + ".inbox");
  const fs::path staged = inbox / "sessions" / "0123456789abcdef" / "tamsu-5" / "a.wav";
  write_text(staged, "plain audio");
  const fs::path staging = profile.dir() / "sessions" / ".tamsu-9.importing";
  write_text(staging / "manifest.json", "{}");
  // Two hours before the runner's clock.
  const auto old = fs::file_time_type::clock::now() - 2h -
                   (std::chrono::system_clock::now() - profile.clock().wall_now());
  // The age is judged by the profile's clock, while files carry system time, so the gap between
  // the two is taken off as well: with a profile clock ten days behind, the files are dated ten
  // days and two hours back.
  fs::last_write_time(staging / "manifest.json", old);
  fs::last_write_time(staging, old);
  // The content key an unlock would hold.
  sealfile::SealingState& sealing = sealfile::sealing_state();
  const sealfile::ContentKeyPair key = sealfile::new_content_key_pair();
  // Both calls are needed: run_inbox_passes returns before sealing unless a content key is held
  // and an active one is set.
  sealing.hold_content_key(key.secret.clone());
  sealing.set_active_content_key(key.public_key);
  // The sealing state is shared by the process; clearing it in a destructor keeps these keys out
  // of later tests even when this one ends early.
  struct Cleared {
    ~Cleared() {
      sealfile::sealing_state().clear_sealing_keys();
      sealfile::sealing_state().clear_active_content_key();
    }
  } cleared;
  log::Capture capture;
  MigrationRunner(services()).run();
  // Sealed in place: the path stays, while its first four bytes are no longer "plai".
  EXPECT_EQ(read_text(staged).substr(0, 4), "TSE1");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(capture.count("seal: 1 staged upload(s) sealed"), 1);
  // An unchanged time after the next run shows that a sealed file is left alone rather than sealed
  // twice.
  const auto sealed_at = fs::last_write_time(staged);
  MigrationRunner(services()).run();
  EXPECT_EQ(fs::last_write_time(staged), sealed_at);
  EXPECT_EQ(capture.count_containing("staged upload(s) sealed"), 1);
}

}  // namespace
}  // namespace tamsu::migrations
