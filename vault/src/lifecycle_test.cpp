/*
 * Runs the vault lifecycle against a real vault in a temporary folder, with the other subsystems
 * replaced by fakes that write their names into a journal. Tests compare that journal line by
 * line, so they pin the order of the steps as well as their presence. Time for the watch thread
 * comes from a fake clock that its sleeper moves on, while real clocks only bound how long a test
 * may wait. Two fixtures side by side stand for two computers, with key files copied between their
 * folders.
 */
#include "tamsu/vault/lifecycle.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLifecyclePassphrase = "orbit lantern quietly folds seven maps";

VaultState::Options vault_options(sealfile::SealingState& sealing) {
  VaultState::Options options;
  options.sealing = &sealing;
  return options;
}

// The steps of the other subsystems, as fakes that write down their turn.
struct Journal {
  // Steps may run on the watch thread while the test thread reads the lines, so each access takes
  // the mutex.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands over the lines and leaves an empty list, so the next comparison sees only what was
    // added since.
    return std::exchange(lines, {});
  }
  int count(std::string_view line) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
};

// The steps hold the journal by reference, so it must outlive whatever keeps them.
LifecycleSteps fake_steps(Journal& journal) {
  LifecycleSteps steps;
  steps.run_migrations = [&] { journal.add("migrations"); };
  steps.restart_mcp_server = [&]() -> std::expected<void, std::string> {
    journal.add("mcp");
    return {};
  };
  steps.restart_sync_server = [&] { journal.add("sync"); };
  steps.start_integrity_sweep = [&] { journal.add("sweep"); };
  steps.start_orphan_finalize = [&] { journal.add("orphans"); };
  steps.wake_workflows = [&] { journal.add("workflows"); };
  steps.publish_builtin_model_status = [&] { journal.add("model status"); };
  steps.invalidate_library_index = [&] { journal.add("index"); };
  steps.clear_dialog_picks = [&] { journal.add("dialog picks"); };
  steps.stop_builtin_model_worker = [&] { journal.add("model worker"); };
  steps.clear_live_name_lists = [&] { journal.add("live names"); };
  steps.drop_search_cache = [&] { journal.add("search cache"); };
  return steps;
}

// Advances a fake clock by what it is asked, taking a millisecond of real
// time per call so a watching thread does not spin.
class SteppingSleeper : public common::Sleeper {
 public:
  explicit SteppingSleeper(common::FakeClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds duration) override {
    // Fake time moves by the full amount whatever the real cost: four calls of 250 ms pass one
    // fake second in roughly four real milliseconds.
    clock_.advance(duration);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  common::FakeClock& clock_;
};

// Member order matters. The lifecycle is declared after the vault, keys, journal, clock and
// sleeper it points to, so it is destroyed before them and its destructor joins the watch thread
// while they still exist.
struct Fixture {
  tamsu::testing::TempDir dir;
  sealfile::SealingState sealing;
  ContentKeys keys{sealing};
  VaultState vault{vault_options(sealing)};
  Journal journal;
  common::FakeClock clock;
  SteppingSleeper sleeper{clock};
  std::unique_ptr<VaultLifecycle> lifecycle;
  // Fake time of the latest keys_changed event, or -1 while none was sent. Atomic because the
  // watch thread may write it while the test reads.
  std::atomic<std::int64_t> keys_changed_at_ns{-1};

  Fixture() {
    LifecycleConfig config;
    config.profile_dir = dir.path();
    config.machine_slug = "host";
    config.machine_name = "host";
    config.vault = &vault;
    config.keys = &keys;
    config.steps = fake_steps(journal);
    config.emit = [this](std::optional<std::string_view> window, std::string_view event,
                         std::string_view payload) -> std::expected<void, std::string> {
      if (event == "encryption:keys_changed") {
        // Stored before the journal line is added, so a test that has seen the line also finds the
        // time.
        keys_changed_at_ns = clock.monotonic_now().time_since_epoch().count();
      }
      // An event without a target window is written with a star, as in "emit *
      // encryption:keys_changed null".
      journal.add(fmt::format("emit {} {} {}", window.value_or("*"), event, payload));
      return {};
    };
    config.sleeper = &sleeper;
    lifecycle = std::make_unique<VaultLifecycle>(std::move(config));
  }

  // The lock is released on return, which on_vault_closed relies on, since it takes the same lock.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void create() {
    auto lock = vault.lock_lifecycle();
    ASSERT_TRUE(create_vault(lock, dir.path(), vault, kLifecyclePassphrase).has_value());
  }
  void unlock() {
    auto lock = vault.lock_lifecycle();
    ASSERT_TRUE(unlock_vault(lock, dir.path(), vault, kLifecyclePassphrase).has_value());
  }
};

TEST(VaultLifecycle, FirstOpeningAnnouncesTheWordsThenRunsTheStepsAndTheSweepOnce) {
  Fixture f;
  f.create();
  f.lifecycle->on_vault_opened();
  const std::vector<std::string> first = {"emit main encryption:words_ready null",
                                          "migrations",
                                          "mcp",
                                          "sync",
                                          "sweep",
                                          "workflows",
                                          "model status"};
  EXPECT_EQ(f.journal.take(), first);
  EXPECT_TRUE(f.sealing.has_content_keys());

  // The second call meets a vault that is already closed, and the whole sequence runs again, so
  // each closing step has to bear being repeated.
  f.lifecycle->on_vault_closed();
  f.lifecycle->on_vault_closed();
  const std::vector<std::string> closed = {
      "dialog picks", "model worker", "live names", "search cache", "sync", "mcp", "model status"};
  std::vector<std::string> twice = closed;
  twice.insert(twice.end(), closed.begin(), closed.end());
  EXPECT_EQ(f.journal.take(), twice);
  EXPECT_FALSE(f.vault.is_unlocked());
  EXPECT_FALSE(f.sealing.has_content_keys());

  // The same lifecycle object is used again, so its sweep flag is still set, and the key made at
  // the first opening is already there.
  f.unlock();
  f.lifecycle->on_vault_opened();
  const std::vector<std::string> second = {"migrations", "mcp", "sync", "workflows",
                                           "model status"};
  EXPECT_EQ(f.journal.take(), second) << "no words, and no second sweep";
}

TEST(VaultLifecycle, TheMigrationsRunnerSetLaterTakesTheStepsPlace) {
  Fixture f;
  f.create();
  // Replaces the fake "migrations" step after construction. Both the opening and
  // announce_keys_changed must pick up the new runner, so "runner" appears twice below.
  f.lifecycle->set_run_migrations([&] { f.journal.add("runner"); });
  f.lifecycle->on_vault_opened();
  f.lifecycle->announce_keys_changed();
  const std::vector<std::string> steps = {"emit main encryption:words_ready null",
                                          "runner",
                                          "mcp",
                                          "sync",
                                          "sweep",
                                          "workflows",
                                          "model status",
                                          "runner",
                                          "orphans",
                                          "sync",
                                          "index",
                                          "emit * encryption:keys_changed null"};
  EXPECT_EQ(f.journal.take(), steps);
}

TEST(VaultLifecycle, AKeyDroppedInWhileOpenIsTakenInByTheWatch) {
  Fixture f;
  f.create();
  f.lifecycle->on_vault_opened();
  f.lifecycle->start_content_key_watch();

  // A second key, made by another computer of the same vault, syncs in.
  Fixture other;
  other.create();
  other.lifecycle->on_vault_opened();
  // Drops the lines of the first opening, so the final comparison holds only what the new key
  // caused.
  f.journal.take();
  // Read before the copying starts, so the measured span can't begin after the key's arrival.
  const auto dropped = f.clock.monotonic_now();
  for (const auto& entry : fs::directory_iterator(other.dir.path())) {
    const std::string name = entry.path().filename();
    // Both fixtures use the slug "host"; files with it in their name stay behind and the other
    // content files are copied.
    if (name.starts_with("content.") && name.find("host") == std::string::npos) {
      // The watch is running, so the file is copied under another name and then renamed; its final
      // name never shows a half-written key.
      fs::copy_file(entry.path(), f.dir.path() / (name + ".partial"));
      fs::rename(f.dir.path() / (name + ".partial"), f.dir.path() / name);
    }
  }
  const std::string announced = "emit * encryption:keys_changed null";
  // A real-time limit, because fake time runs on by itself. If the event never comes, the loop
  // ends and the check for -1 below fails.
  const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.journal.count(announced) == 0 && std::chrono::steady_clock::now() < real_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joins the watch thread, so nothing is added to the journal while the results are compared.
  f.lifecycle->stop_content_key_watch();
  ASSERT_GE(f.keys_changed_at_ns.load(), 0);
  const auto taken_in =
      std::chrono::nanoseconds(f.keys_changed_at_ns.load()) - dropped.time_since_epoch();
  // Six seconds of fake time, not of waiting.
  EXPECT_LE(taken_in, std::chrono::seconds(6));
  // The fixture's own key and the one copied in.
  EXPECT_EQ(f.sealing.held_content_keys().size(), 2u);
  const std::vector<std::string> expected = {"migrations", "orphans", "sync", "index", announced};
  EXPECT_EQ(f.journal.take(), expected) << "announced once";
}

// Copies another profile's content key files in, as a sync would.
void drop_in_keys_of(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("content.") && name.find("host") == std::string::npos) {
      fs::copy_file(entry.path(), to / name);
    }
  }
}

// A lock that lands while a content key is being derived wins: what was
// derived is wiped, not held, and a sealed session stays unreadable. Once
// for the opening after an unlock, once for the watch taking in a key that
// synced in.
TEST(VaultLifecycle, ALockDuringADerivationLeavesNoKeyHeld) {
  for (const bool by_watch : {false, true}) {
    SCOPED_TRACE(by_watch ? "watch" : "opening");
    Fixture f;
    f.create();
    f.lifecycle->on_vault_opened();
    const fs::path session = f.dir.path() / "sessions" / "tamsu-1";
    fs::create_directories(session);
    // Made while the vault is open, so that the end of the test has a session key that must no
    // longer be readable.
    ASSERT_TRUE(f.sealing.ensure_session_key(session).has_value());

    // Each derivation from here on takes a while.
    Fixture other;
    if (by_watch) {
      other.create();
      // Lives to the end of this branch: the other vault is created before it, and its content key
      // is made while it exists.
      sealfile::testing::CostlyKdf costly;
      other.lifecycle->on_vault_opened();
      drop_in_keys_of(other.dir.path(), f.dir.path());
    } else {
      auto keys = sealfile::list_content_public_keys(f.dir.path());
      ASSERT_TRUE(keys.has_value());
      // Seals the same secret again under the same passphrase while the costly derivation is in
      // force. The closing and unlocking that follow make the next opening derive from this new
      // file.
      const fs::path copy = sealfile::content_key_file_path(keys->at(0), "vault.json");
      auto secret = open_passphrase_sealed_file(copy, kLifecyclePassphrase);
      ASSERT_TRUE(secret.has_value());
      sealfile::testing::CostlyKdf costly;
      auto sealed = seal_to_passphrase_json(secret->span(), kLifecyclePassphrase);
      ASSERT_TRUE(sealed.has_value());
      // The stream is a temporary, so the file is flushed and closed at the end of this statement.
      std::ofstream(copy, std::ios::trunc) << *sealed;
      f.lifecycle->on_vault_closed();
      f.unlock();
    }

    // Taken before the thread starts; a higher count then shows that the opener has reached its
    // derivation and the lock can be sent.
    const std::uint64_t derived = f.keys.derivations();
    std::thread opener([&] {
      if (by_watch) {
        f.lifecycle->check_content_keys();
      } else {
        f.lifecycle->on_vault_opened();
      }
    });
    // Kept in a variable and asserted only after the join: an ASSERT that returned here would
    // destroy a joinable thread and end the process.
    const bool deriving = tamsu::testing::wait_until([&] { return f.keys.derivations() > derived; },
                                                     std::chrono::seconds(10));
    f.lifecycle->on_vault_closed();
    // The checks must wait for the opener to finish, otherwise a key it stored late would go
    // unseen.
    opener.join();
    ASSERT_TRUE(deriving);

    EXPECT_FALSE(f.sealing.has_content_keys());
    auto read = f.sealing.session_key_for_folder(session);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), sealfile::SealErrorKind::Locked);
  }
}

TEST(VaultLifecycle, NothingIsCheckedWhileLockedAndProgressIsAnnounced) {
  Fixture f;
  f.create();
  f.lifecycle->on_vault_opened();
  f.lifecycle->on_vault_closed();
  f.journal.take();
  const std::uint64_t derivations = f.keys.derivations();
  f.lifecycle->check_content_keys();
  // An unchanged count shows that the check turned back before deriving a key.
  EXPECT_EQ(f.keys.derivations(), derivations);
  EXPECT_TRUE(f.journal.take().empty());

  // Progress doesn't depend on the vault being open; it is still closed here.
  f.lifecycle->on_seal_progress(3, 10);
  const std::vector<std::string> progress = {R"(emit * encryption:progress {"done":3,"total":10})"};
  EXPECT_EQ(f.journal.take(), progress);
}

}  // namespace
}  // namespace tamsu::vault
