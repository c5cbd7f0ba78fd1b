/*
 * Checks the heartbeat text on its way to disk and back, the parser's rules for odd input, and the
 * routing check across several cycles. The routing test calls heartbeat_cycle directly with a fake
 * sink query, so no thread runs and nothing waits. Files go to a temporary folder made for the
 * test.
 */
#include "tamsu/recording/heartbeat.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording {
namespace {

TEST(Heartbeat, WritesFourLinesAndReadsThemBack) {
  tamsu::testing::TempDir dir;
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  const auto path = dir.path() / "heartbeat";
  ASSERT_TRUE(write_heartbeat(path, clock));
  // Read raw, not through read_heartbeat, so the bytes on disk are compared; this needs a path
  // whose content is left unsealed.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, format_heartbeat(static_cast<std::uint32_t>(::getpid()), 1700000000,
                                   process_hostname(), process_machine_id()));
  // Blank host or machine id lines are still written, so the count holds on a machine that has
  // neither.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  auto read = read_heartbeat(path);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(read->ts, 1700000000u);
  EXPECT_EQ(format_heartbeat(4242, 1700000000, "studio", "abc"), "4242\n1700000000\nstudio\nabc\n");
}

TEST(Heartbeat, HostLabelIsEmptyForAnUnreadableOrStandInName) {
  EXPECT_EQ(heartbeat_host_label(std::string("studio")), "studio");
  EXPECT_EQ(heartbeat_host_label(std::string("unknown-machine")), "");
  EXPECT_EQ(heartbeat_host_label(std::nullopt), "");
  // Only the exact stand-in counts.
  EXPECT_EQ(heartbeat_host_label(std::string("Unknown-Machine")), "Unknown-Machine");
}

TEST(Heartbeat, ParsesLeniently) {
  struct Case {
    std::string text;
    std::optional<Heartbeat> want;
    std::string error;
  };
  // Numbers are taken strictly, names loosely: "4242 " fails for its trailing space while "
  // studio " is trimmed. 4294967296 is 2 to the power 32, one more than a 32-bit pid can hold.
  const std::vector<Case> cases = {
      {"4242\r\n1700000000\r\nstudio\r\n", Heartbeat{4242, 1700000000, "studio", std::nullopt}, ""},
      {"+4242\n1\n", Heartbeat{4242, 1, std::nullopt, std::nullopt}, ""},
      {"1\n2\n   \n", Heartbeat{1, 2, std::nullopt, std::nullopt}, ""},
      {"1\n2\n  studio \nm-id\n", Heartbeat{1, 2, "studio", "m-id"}, ""},
      {"-1\n2\n", std::nullopt, "missing pid line"},
      {"4242 \n2\n", std::nullopt, "missing pid line"},
      {"\n2\n", std::nullopt, "missing pid line"},
      {"4294967296\n2\n", std::nullopt, "missing pid line"},
      {"4242\n", std::nullopt, "missing ts line"},
  };
  for (const auto& c : cases) {
    auto got = parse_heartbeat(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // The message is looked for inside the displayed text, which may hold more than it.
      EXPECT_NE(got.error().display().find(c.error), std::string::npos) << got.error().display();
    }
  }
}

TEST(Heartbeat, RoutingWatchRaisesTheFlagOnceAndStopsAsking) {
  tamsu::testing::TempDir dir;
  int queries = 0;
  audio::OutputClass output = audio::OutputClass::Headphone;
  HeartbeatContext context;
  context.path = dir.path() / "heartbeat";
  context.stop = std::make_shared<std::atomic<bool>>(false);
  context.speaker_routing_seen = std::make_shared<std::atomic<bool>>(false);
  context.watch_routing = true;
  // Captures output by reference, so changing the variable below changes what the next cycle is
  // told.
  context.query_sink = [&]() -> std::expected<audio::DefaultSinkInfo, audio::AudioError> {
    ++queries;
    return audio::DefaultSinkInfo{"sink", "Laptop Speakers", output};
  };
  log::Capture logs;
  heartbeat_cycle(context);
  heartbeat_cycle(context);
  EXPECT_FALSE(context.speaker_routing_seen->load());
  output = audio::OutputClass::Speaker;
  heartbeat_cycle(context);
  heartbeat_cycle(context);
  EXPECT_TRUE(context.speaker_routing_seen->load());
  // Two cycles on headphones and the first on speakers ask; the fourth finds the flag up and
  // returns before the query.
  EXPECT_EQ(queries, 3);
  EXPECT_EQ(
      logs.count("routing flipped to speaker-class (Laptop Speakers) — AEC will run at finalize"),
      1);
}

}  // namespace
}  // namespace tamsu::recording
