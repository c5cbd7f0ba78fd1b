/*
 * Runs the hello times against a real file in a temporary folder, with a fake clock so that the
 * exact JSON text can be compared. The cases go from plain recording and pruning to unreadable
 * files, an early clock, a failed write and several threads at once.
 */
#include "tamsu/phone_sync/hello_times.hpp"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_profile.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are built in the order written, and each uses earlier ones: the state needs dir and
// clock, and path needs the state.
struct Hellos : ::testing::Test {
  testing::TempDir dir;
  common::FakeClock clock{std::chrono::system_clock::time_point{1'700'000'000s}};
  std::unique_ptr<profile::AppState> owned = test::state_in(dir.path(), clock);
  profile::AppState& state = *owned;
  fs::path path = hello_times_path(state);
};

TEST_F(Hellos, RecordsReplacesAndPrunes) {
  EXPECT_EQ(path, dir / ("sync." + state.machine_slug() + ".hellos.json"));
  record_hello(state, "a");
  record_hello(state, "B");
  // "B" comes before "a" although it was recorded second: the order is by byte value, 0x42 before
  // 0x61.
  EXPECT_EQ(test::read_file(path), R"({"B":1700000000,"a":1700000000})");
  clock.advance(5s);
  record_hello(state, "a");
  EXPECT_EQ(test::read_file(path), R"({"B":1700000000,"a":1700000005})");

  prune_hello_times(state, std::vector<std::string>{"a", "B"});
  EXPECT_EQ(test::read_file(path), R"({"B":1700000000,"a":1700000005})");
  prune_hello_times(state, std::vector<std::string>{"a"});
  EXPECT_EQ(test::read_file(path), R"({"a":1700000005})");
  prune_hello_times(state, {});
  EXPECT_EQ(test::read_file(path), "{}");
}

TEST_F(Hellos, InvalidFilesReadAsEmptyAndTheNextHelloLeavesOne) {
  // The large number is 2^63, one past the greatest signed 64-bit value.
  for (const char* text : {R"({"x":1.5})", R"({"x":1e3})", R"([{"x":1}])", R"({"x":1} x)",
                           R"({"x":"1"})", R"({"x":9223372036854775808})", "", "{"}) {
    std::ofstream(path) << text;
    EXPECT_TRUE(read_hello_times(path).empty()) << text;
  }
  record_hello(state, "a");
  EXPECT_EQ(test::read_file(path), R"({"a":1700000000})");

  // Valid JSON in a looser form: spaces and a negative time are accepted, and of the two "m"
  // members the last one counts.
  std::ofstream(path) << R"( {"n" : -42 , "m":1,"m":2} )";
  EXPECT_EQ(read_hello_times(path), (records::HelloTimes{{"m", 2}, {"n", -42}}));
  record_hello(state, "a");
  EXPECT_EQ(test::read_file(path), R"({"a":1700000000,"m":2,"n":-42})");
}

TEST_F(Hellos, AClockBefore1970RecordsZero) {
  clock.set_wall(std::chrono::system_clock::time_point{-1000s});
  record_hello(state, "a");
  EXPECT_EQ(test::read_file(path), R"({"a":0})");
}

TEST_F(Hellos, AFailedWriteKeepsTheOldFile) {
  record_hello(state, "a");
  {
    // Makes the first write under the folder fail; the inner block ends the fault before the file
    // is checked.
    syncsafe::testing::WriteFaults faults(dir.path(), 1);
    record_hello(state, "b");
    EXPECT_TRUE(faults.fired());
  }
  EXPECT_EQ(test::read_file(path), R"({"a":1700000000})");
}

TEST_F(Hellos, PhonesAtOnceAreAllKept) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] { record_hello(state, fmt::format("p{}", i)); });
  // Destroying the jthreads joins them, so the eight records are finished before the count; a lost
  // update would leave fewer than 8.
  threads.clear();
  EXPECT_EQ(read_hello_times(path).size(), 8u);
}

}  // namespace
}  // namespace tamsu::phone_sync
