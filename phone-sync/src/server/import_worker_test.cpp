#include "tamsu/phone_sync/import_worker.hpp"

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"

namespace tamsu::phone_sync {
namespace {

int threads_named(std::string_view name) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  if (dir) ::closedir(dir);
  return count;
}

// An inbox of staged sessions whose import outcome each test sets, with
// every event the worker sends, in order.
struct FakeImport {
  std::mutex mutex;
  std::vector<StagedSession> staged;
  std::map<std::string, std::expected<std::string, ImportFailure>> outcomes;
  std::set<std::string> tombstoned;
  std::set<std::string> tombstone_while_importing;
  std::set<std::string> tombstone_while_finishing;
  // Sessions whose import, and phones whose profile merge, throw.
  std::set<std::string> import_throws;
  bool merge_throws = false;
  // Sessions whose tombstone is this desktop's own.
  std::set<std::string> deleted_here;
  std::optional<std::string> refusal_error;
  std::optional<std::string> title = "  Standup  ";
  std::vector<std::string> events;
  std::map<std::string, int> imports;
  std::vector<std::string> removed;
  std::vector<std::string> refusals;
  std::atomic<bool> hold{false};
  // The phone's staged profile records, and whether merging them changes
  // the desktop's.
  bool profile_records = false;
  bool merge_changes = false;

  void note(std::string text) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(text));
  }

  ImportPorts ports() {
    ImportPorts p;
    p.list_staged = [this] {
      std::lock_guard lock(mutex);
      return staged;
    };
    p.ready = [](const StagedSession&) { return true; };
    p.has_profile_records = [this](std::string_view) { return profile_records; };
    p.merge_profile = [this](std::string_view device) {
      note("merge " + std::string(device));
      if (merge_throws) throw std::runtime_error("merge fault");
      return merge_changes;
    };
    p.is_tombstoned = [this](const StagedSession& s) {
      std::lock_guard lock(mutex);
      return tombstoned.contains(s.session);
    };
    p.deleted_here = [this](const StagedSession& s) {
      std::lock_guard lock(mutex);
      return deleted_here.contains(s.session);
    };
    p.import_session = [this](const StagedSession& s) {
      while (hold) std::this_thread::yield();
      std::lock_guard lock(mutex);
      ++imports[s.session];
      if (import_throws.contains(s.session))
        throw std::filesystem::filesystem_error(
            "status", std::make_error_code(std::errc::too_many_symbolic_link_levels));
      if (tombstone_while_importing.contains(s.session)) tombstoned.insert(s.session);
      auto found = outcomes.find(s.session);
      return found != outcomes.end() ? found->second
                                     : std::expected<std::string, ImportFailure>("L-" + s.session);
    };
    p.remove_imported = [this](const StagedSession&, std::string_view library) {
      std::lock_guard lock(mutex);
      removed.emplace_back(library);
    };
    p.finish = [this](std::string_view library,
                      const std::function<bool(std::string_view)>& progress) {
      for (const char* stage : {"audio", "transcript", "summary", "chapters"}) {
        if (!progress(stage)) return;
      }
      std::lock_guard lock(mutex);
      const std::string session(library.substr(2));
      if (tombstone_while_finishing.contains(session)) tombstoned.insert(session);
    };
    p.imported_title = [this](std::string_view) { return title; };
    p.staged_title = [](const StagedSession&) { return std::optional<std::string>(); };
    p.staged_progress = [](const StagedSession&) {
      return std::optional<std::pair<std::uint64_t, std::uint64_t>>({1, 3});
    };
    p.refuse = [this](const StagedSession& s, std::string_view reason) {
      std::lock_guard lock(mutex);
      refusals.push_back(s.session + " " + std::string(reason));
      return refusal_error;
    };
    p.wake_phone = [this](std::string_view device) { note("wake " + std::string(device)); };
    return p;
  }

  SyncEventPort events_port() {
    SyncEventPort port;
    port.emit = [this](std::string_view name, std::string_view payload) {
      note(std::string(name) + " " + std::string(payload));
      return std::optional<std::string>();
    };
    port.library_changed = [this](std::string_view kind, std::string_view session) {
      note("library:changed " + std::string(kind) + " " + std::string(session));
    };
    return port;
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

records::SyncIdentity identity_with_phones() {
  records::SyncIdentity identity;
  records::PairedPhone pixel;
  pixel.device_id = "p1";
  pixel.name = "Pixel";
  records::PairedPhone other;
  other.device_id = "p2";
  other.name = "Old name";
  other.display_name = "Anna's phone";
  identity.paired = {pixel, other};
  return identity;
}

std::string progress(std::string_view device, std::string_view name, std::string_view session,
                     std::string_view library, std::string_view stage,
                     std::string_view counts = R"("received":null,"total":null)",
                     std::string_view title = "null") {
  return fmt::format(
      R"(sync:import {{"device_id":"{}","device_name":"{}","session":"{}","library_session":{},)"
      R"("stage":"{}",{},"title":{}}})",
      device, name, session, library.empty() ? "null" : fmt::format("\"{}\"", library), stage,
      counts, title);
}

TEST(ImportWorker, ImportsEachReadySessionOnceWithItsEventsInOrder) {
  log::Capture capture;
  FakeImport fake;
  const auto identity = identity_with_phones();
  ImportWorker worker(fake.ports(), fake.events_port());
  ASSERT_EQ(threads_named("sync-import"), 1);

  // Nothing staged: nothing happens.
  worker.offer("p1", identity);
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(fake.take().empty());

  fake.staged = {{"p1", "tamsu-5"}, {"p2", "tamsu-6"}, {"p9", "tamsu-7"},
                 {"p1", "tamsu-8"}, {"p1", "tamsu-9"}, {"p1", "tamsu-1700000000"},
                 {"p1", "tamsu-10"}};
  fake.outcomes["tamsu-8"] = std::unexpected(ImportFailure::Missing);
  fake.outcomes["tamsu-1700000000"] = std::unexpected(ImportFailure::Sealed);
  fake.outcomes["tamsu-10"] = std::unexpected(ImportFailure::Entombed);
  fake.tombstone_while_importing = {"tamsu-9"};
  fake.refusal_error = "Io";
  // Many offers while the first import is held: one thread, each session once.
  fake.hold = true;
  for (int i = 0; i < 50; ++i) worker.offer("p1", identity);
  EXPECT_EQ(threads_named("sync-import"), 1);
  fake.hold = false;
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  for (const auto& [session, count] : fake.imports) EXPECT_EQ(count, 1) << session;

  const std::vector<std::string> expected = {
      progress("p1", "Pixel", "tamsu-5", "", "importing"),
      "library:changed added L-tamsu-5",
      progress("p1", "Pixel", "tamsu-5", "L-tamsu-5", "audio"),
      progress("p1", "Pixel", "tamsu-5", "L-tamsu-5", "transcript"),
      progress("p1", "Pixel", "tamsu-5", "L-tamsu-5", "summary"),
      progress("p1", "Pixel", "tamsu-5", "L-tamsu-5", "chapters"),
      "library:changed updated L-tamsu-5",
      progress("p1", "Pixel", "tamsu-5", "L-tamsu-5", "done", R"("received":null,"total":null)",
               R"("Standup")"),
      // The phone is asked to collect what it brought.
      "wake p1",
      // Another phone's session under that phone's name, an unpaired one
      // under its id.
      progress("p2", "Anna's phone", "tamsu-6", "", "importing"),
      "library:changed added L-tamsu-6",
  };
  const auto seen = fake.take();
  ASSERT_GE(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << i;
  auto has = [&](const std::string& event) {
    return std::find(seen.begin(), seen.end(), event) != seen.end();
  };
  EXPECT_TRUE(has(progress("p9", "p9", "tamsu-7", "", "importing")));
  // Woken once per imported session: never for one missing files, deleted
  // meanwhile or refused.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "wake p1"), 1);
  EXPECT_TRUE(has("wake p2"));
  // Missing: counts reported, still staged.
  EXPECT_TRUE(
      has(progress("p1", "Pixel", "tamsu-8", "", "receiving", R"("received":1,"total":3)")));
  EXPECT_EQ(capture.count_containing(R"(sync: "tamsu-8" not imported: Missing; tried again)"), 1);
  // Deleted while it landed, or found deleted by the import: removed, and
  // the page that heard "importing" hears it withdrawn, not added.
  EXPECT_EQ(fake.removed, std::vector<std::string>{"L-tamsu-9"});
  EXPECT_FALSE(has("library:changed added L-tamsu-9"));
  EXPECT_TRUE(has(R"(sync:withdrawn {"device_id":"p1","session":"tamsu-9"})"));
  EXPECT_TRUE(has(R"(sync:withdrawn {"device_id":"p1","session":"tamsu-10"})"));
  // Sealed: the refusal (whose write failed) and its events, in order.
  EXPECT_EQ(capture.count_containing(R"(sync: refusal of "tamsu-1700000000" not recorded: Io)"), 1);
  const auto refused = std::find(seen.begin(), seen.end(),
                                 R"(sync:refused {"device_id":"p1","session":"tamsu-1700000000",)"
                                 R"("reason":"sealed","title":null,)"
                                 R"("recorded_at_unix_seconds":1700000000})");
  ASSERT_NE(refused, seen.end());
  ASSERT_NE(refused + 1, seen.end());
  EXPECT_EQ(*(refused + 1), "sync:changed null");
  EXPECT_EQ(capture.count_containing(R"("tamsu-10" from "p1" was deleted on the device)"), 1);

  // A title of spaces is no title.
  fake.title = "   ";
  fake.staged = {{"p1", "tamsu-11"}};
  worker.offer("p1", identity);
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  const auto last = fake.take();
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[last.size() - 2], progress("p1", "Pixel", "tamsu-11", "L-tamsu-11", "done"));

  // Deleted on the phone while it was finished: withdrawn, neither
  // "updated" nor "done", the phone not woken.
  fake.staged = {{"p1", "tamsu-12"}};
  fake.tombstone_while_finishing = {"tamsu-12"};
  worker.offer("p1", identity);
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  const auto finished = fake.take();
  ASSERT_GE(finished.size(), 2u);
  EXPECT_EQ(finished[finished.size() - 2],
            progress("p1", "Pixel", "tamsu-12", "L-tamsu-12", "chapters"));
  EXPECT_EQ(finished.back(), R"(sync:withdrawn {"device_id":"p1","session":"tamsu-12"})");
  EXPECT_EQ(capture.count_containing(
                R"("tamsu-12" from "p1" was deleted on the device while it was finished)"),
            1);

  // Deleted in this desktop's library (its own tombstone): the log says
  // where, and the page hears the same as for the phone's deletion.
  fake.staged = {{"p1", "tamsu-13"}, {"p1", "tamsu-14"}};
  fake.outcomes["tamsu-13"] = std::unexpected(ImportFailure::Entombed);
  fake.tombstone_while_finishing = {"tamsu-14"};
  fake.deleted_here = {"tamsu-13", "tamsu-14"};
  worker.offer("p1", identity);
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  const auto here = fake.take();
  EXPECT_NE(std::find(here.begin(), here.end(),
                      R"(sync:withdrawn {"device_id":"p1","session":"tamsu-13"})"),
            here.end());
  EXPECT_EQ(here.back(), R"(sync:withdrawn {"device_id":"p1","session":"tamsu-14"})");
  EXPECT_EQ(
      capture.count_containing(R"("tamsu-13" from "p1" was deleted on this desktop; not imported)"),
      1);
  EXPECT_EQ(capture.count_containing(
                R"("tamsu-14" from "p1" was deleted on this desktop while it was finished)"),
            1);
  EXPECT_EQ(capture.count_containing("was deleted on the device"), 2);

  // Profile records that change nothing start nothing more; a merge that
  // changes the desktop's tells the page and wakes the phone.
  fake.staged.clear();
  fake.profile_records = true;
  worker.offer("p1", identity);
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(fake.take(), std::vector<std::string>{"merge p1"});
  fake.merge_changes = true;
  worker.offer("p1", identity);
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(fake.take(), (std::vector<std::string>{"merge p1", "library:changed updated ",
                                                   "sync:changed null", "wake p1"}));

  worker.stop(std::chrono::seconds(5));
  EXPECT_EQ(threads_named("sync-import"), 0);
}

// A profile move closes the writer gate between a hello's offer and the
// worker's pass: nothing failed and nothing is missing, so the session is
// neither imported nor reported as an I/O failure still being received. It
// waits, staged, and the next offer after the move imports it once.
// A throw out of the worker's thread would end the program: an import
// that throws is a local failure, tried again at the next hello, and a
// merge that throws is logged; the sessions after them are imported.
TEST(ImportWorker, AnImportOrAMergeThatThrowsLeavesTheWorkerGoing) {
  log::Capture capture;
  FakeImport fake;
  fake.staged = {{"p1", "tamsu-1"}, {"p1", "tamsu-2"}};
  fake.import_throws = {"tamsu-1"};
  fake.profile_records = true;
  fake.merge_throws = true;
  ImportWorker worker(fake.ports(), fake.events_port());
  worker.offer("p1", identity_with_phones());
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(fake.imports, (std::map<std::string, int>{{"tamsu-1", 1}, {"tamsu-2", 1}}));
  EXPECT_TRUE(fake.refusals.empty());
  EXPECT_EQ(capture.count_containing("sync: the profile merge of \"p1\" failed: merge fault"), 1);
  EXPECT_EQ(
      capture.count_containing("sync: the import of \"tamsu-1\" failed: filesystem error: status"),
      1);
  EXPECT_EQ(capture.count_containing(
                R"(sync: "tamsu-1" not imported: Io; tried again at the next hello)"),
            1);
  const auto events = fake.take();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      progress("p1", "Pixel", "tamsu-2", "L-tamsu-2", "done",
                               R"("received":null,"total":null)", R"("Standup")")),
            events.end());

  // Mended, the session that threw comes in at the next hello.
  fake.import_throws.clear();
  worker.offer("p1", identity_with_phones());
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(fake.imports["tamsu-1"], 2);
}

TEST(ImportWorker, ASessionMetByAProfileMoveWaitsForTheNextHello) {
  log::Capture capture;
  FakeImport fake;
  common::WriterGate gate;
  ImportPorts ports = fake.ports();
  ports.writing = [&gate]() -> std::optional<common::WriterGate::Pass> {
    auto pass = gate.enter("a phone is syncing into the library");
    if (!pass) return std::nullopt;
    return std::move(*pass);
  };
  ImportWorker worker(std::move(ports), fake.events_port());
  fake.staged = {{"p1", "tamsu-5"}};
  {
    auto moving = gate.close();
    ASSERT_TRUE(moving);
    worker.offer("p1", identity_with_phones());
    ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  }
  EXPECT_EQ(fake.take(), (std::vector<std::string>{
                             progress("p1", "Pixel", "tamsu-5", "", "importing"),
                             progress("p1", "Pixel", "tamsu-5", "", "waiting"),
                         }));
  EXPECT_TRUE(fake.imports.empty());
  EXPECT_TRUE(fake.refusals.empty());
  EXPECT_EQ(capture.count_containing(R"(sync: "tamsu-5" from "p1" waits for the profile move; )"
                                     "tried again at the next hello"),
            1);
  EXPECT_EQ(capture.count_containing("not imported"), 0);

  worker.offer("p1", identity_with_phones());
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(fake.imports, (std::map<std::string, int>{{"tamsu-5", 1}}));
  const auto landed = fake.take();
  ASSERT_FALSE(landed.empty());
  EXPECT_EQ(landed.front(), progress("p1", "Pixel", "tamsu-5", "", "importing"));
  EXPECT_NE(std::find(landed.begin(), landed.end(),
                      progress("p1", "Pixel", "tamsu-5", "L-tamsu-5", "done",
                               R"("received":null,"total":null)", R"("Standup")")),
            landed.end());
}

}  // namespace
}  // namespace tamsu::phone_sync
