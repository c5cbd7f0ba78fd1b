#include "tamsu/audio/virtual_sink.hpp"

#include <gtest/gtest.h>

namespace tamsu::audio {
namespace {

TEST(WpctlStreams, ReadsOutputBlocks) {
  struct Case {
    std::string name;
    std::string status;
    std::vector<StreamEntry> streams;
  };
  const std::vector<Case> cases = {
      {"no Output: line",
       " └─ Streams:\n        55. Browser\n             56. output_FL > x:y\n",
       {}},
      {"port line names the target",
       "Output:\n"
       " │      55. Browser\n"
       " │           56. output_FL       > Speakers:playback_FL\t[active]\n",
       {{"Browser", "Speakers", 55}}},
      {"a later port line starts a new pending entry",
       "Output:\n"
       "  55. Browser\n"
       "     56. output_FL > Speakers:playback_FL\n"
       "     57. output_FR > Speakers:playback_FR\n",
       {{"Browser", "Speakers", 55}, {"output_FR > Speakers:playback_FR", "", 57}}},
      {"brackets give the target at once",
       "Output:\n ├─ 60. Player [Other Sink]\n",
       {{"Player", "Other Sink", 60}}},
      {"Input: ends the block",
       "Output:\n  61. A\nInput:\n  62. B [Mic]\n  63. C\nOutput:\n  64. D [E]\n",
       {{"A", "", 61}, {"D", "E", 64}}},
      {"an empty line ends the block", "Output:\n  61. A\n\n  62. B [S]\n", {{"A", "", 61}}},
      {"ids with a sign or out of range are not ids",
       "Output:\n  +65. Plus [S]\n  -66. Minus [S]\n  4294967296. Huge [S]\n",
       {{"Plus", "S", 65}}},
      {"an arrow with nothing after it is not a target",
       "Output:\n  70. A\n  > :x\n  71. B\n",
       {{"A", "", 70}, {"B", "", 71}}},
      {"trailing stream without a final line feed",
       "Output:\r\n * 72. Tail\r\n",
       {{"Tail", "", 72}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_wpctl_streams(c.status), c.streams) << c.name;
  }
}

// The shape of `wpctl status` (WirePlumber 0.4) around the Audio sinks.
constexpr const char* kStatus =
    "PipeWire 'pipewire-0' [0.3.65, root@host, cookie:1]\n"
    " └─ Clients:\n"
    "        33. WirePlumber                         [0.3.65, root@host, pid:1]\n"
    "\n"
    "Video\n"
    " ├─ Sinks:\n"
    " │      50. Speakers Video\n"
    " │  \n"
    "Audio\n"
    " ├─ Devices:\n"
    " │      49. Speakers Hub\n"
    " │  \n"
    " ├─ Sinks:\n"
    " │      43. Dummy Output                        [vol: 1.00]\n"
    " │  *   50. Speakers Analog Stereo              [vol: 0.40]\n"
    " │  \n"
    " ├─ Sources:\n"
    " │      51. Speakers Mic\n"
    " │  \n"
    " └─ Streams:\n"
    "\n"
    "Settings\n"
    " ├─ Sinks:\n"
    " │      52. Speakers Elsewhere\n";

TEST(WpctlSinks, FindsTheFirstAudioSinkWithThePrefix) {
  EXPECT_EQ(find_sink_id_by_prefix(kStatus, "Speakers"), 50U);
  EXPECT_EQ(find_sink_id_by_prefix(kStatus, "Dummy"), 43U);
  EXPECT_EQ(find_sink_id_by_prefix(kStatus, "Speakers Mic"), std::nullopt);
  EXPECT_EQ(find_sink_id_by_prefix(kStatus, "Speakers Elsewhere"), std::nullopt);
  EXPECT_EQ(find_sink_id_by_prefix(kStatus, "Speakers Video"), std::nullopt);
  EXPECT_EQ(find_sink_id_by_prefix("", "Speakers"), std::nullopt);
}

}  // namespace
}  // namespace tamsu::audio
