/*
 * Runs the version gate on files in a temporary profile and checks both the returned values and
 * the exact text on disk. Phone versions 4 and 6, either side of the desktop's 5, gate the phone
 * and the desktop in turn, and 5 lifts the gate. Where nothing may be written, a test first sets
 * the file's time to a fixed value and then checks that it has not moved.
 */
#include "tamsu/phone_sync/version_gate.hpp"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"
#include "test_profile.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using records::SyncSide;

fs::file_time_type written_at(const fs::path& path) { return fs::last_write_time(path); }

// What the hello route does with a body: the verdict, then the gate.
std::optional<bool> hello(profile::AppState& state, std::string_view device, std::uint32_t v) {
  const std::string body = fmt::format(R"({{"v":{},"device_id":"{}"}})", v, device);
  // The expected id is fixed at "p1", so a body that names another device is Invalid and never
  // reaches record_gate.
  const auto verdict = records::deserialize_head(body, "p1");
  switch (verdict.kind) {
    case records::HeadVerdict::Kind::Invalid:
      return std::nullopt;
    case records::HeadVerdict::Kind::InStep:
      return record_gate(state, "p1", std::nullopt);
    case records::HeadVerdict::Kind::Behind:
      return record_gate(state, "p1", verdict.side);
  }
  return std::nullopt;
}

// The members depend on their order: the state needs the folder, the reference needs the owned
// state, and the path needs both the folder and the machine slug.
struct Gate : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<profile::AppState> owned = test::state_in(dir.path());
  profile::AppState& state = *owned;
  fs::path path = gate_path(state);
};

TEST_F(Gate, FollowsTheHellosOfOnePhone) {
  EXPECT_EQ(path, dir / ("sync." + state.machine_slug() + ".gate.json"));
  EXPECT_EQ(hello(state, "p1", 4), true);
  EXPECT_EQ(test::read_file(path), R"({"p1":"phone"})");
  EXPECT_EQ(gated_reply_body(), R"({"v":5})");

  // The same side again: nothing written.
  fs::last_write_time(path, fs::file_time_type{});
  EXPECT_EQ(hello(state, "p1", 4), false);
  EXPECT_EQ(written_at(path), fs::file_time_type{});

  EXPECT_EQ(hello(state, "p1", 6), true);
  EXPECT_EQ(test::read_file(path), R"({"p1":"desktop"})");
  // Being in step erases the entry but leaves the file, now an empty object.
  EXPECT_EQ(hello(state, "p1", 5), true);
  EXPECT_EQ(test::read_file(path), "{}");
  fs::last_write_time(path, fs::file_time_type{});
  EXPECT_EQ(hello(state, "p1", 5), false);
  EXPECT_EQ(written_at(path), fs::file_time_type{});

  // Malformed hellos leave the gate alone.
  ASSERT_EQ(hello(state, "p1", 4), true);
  const std::string before = test::read_file(path);
  // The first has the wrong device id, the second the version 0.
  EXPECT_EQ(hello(state, "other", 6), std::nullopt);
  EXPECT_EQ(hello(state, "p1", 0), std::nullopt);
  EXPECT_EQ(test::read_file(path), before);
}

TEST_F(Gate, InvalidFilesReadAsEmpty) {
  // In turn: an unknown side, text after the object, an array, a side that is not a string, and a
  // cut-off object.
  for (const char* text : {R"({"a1":"old"})", R"({"a1":"phone"} x)", "[]", R"({"a1":1})", "{"}) {
    std::ofstream(path) << text;
    EXPECT_TRUE(load_gate(path).empty()) << text;
  }
  // Of two members with the same name the last one wins, so "a1" is desktop.
  std::ofstream(path) << R"( { "a1" : "phone" , "a1" : "desktop" , "B" : "phone" } )";
  EXPECT_EQ(load_gate(path),
            (records::VersionGateRecord{{"B", SyncSide::Phone}, {"a1", SyncSide::Desktop}}));

  // Recording over an invalid file starts from an empty map, so the "a1" entry is gone afterwards.
  std::ofstream(path) << R"({"a1":"old"})";
  EXPECT_TRUE(record_gate(state, "p1", SyncSide::Phone));
  EXPECT_EQ(test::read_file(path), R"({"p1":"phone"})");
}

TEST_F(Gate, RetainKeepsPairedPhonesAndWritesOnlyWhenOneGoes) {
  ASSERT_TRUE(record_gate(state, "a", SyncSide::Phone));
  ASSERT_TRUE(record_gate(state, "b", SyncSide::Desktop));
  ASSERT_TRUE(record_gate(state, "c", SyncSide::Phone));
  const std::vector<std::string> paired{"a", "c"};
  retain_gate(state, paired);
  EXPECT_EQ(test::read_file(path), R"({"a":"phone","c":"phone"})");
  fs::last_write_time(path, fs::file_time_type{});
  // "d" is paired but has no entry, which must not cause a write.
  retain_gate(state, std::vector<std::string>{"a", "c", "d"});
  EXPECT_EQ(written_at(path), fs::file_time_type{});
}

TEST_F(Gate, PhonesGatedAtOnceAreAllKept) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] { record_gate(state, fmt::format("p{}", i), SyncSide::Phone); });
  // Clearing the vector joins the threads, so every write is finished before the file is read.
  threads.clear();
  EXPECT_EQ(load_gate(path).size(), 8u);
}

}  // namespace
}  // namespace tamsu::phone_sync
