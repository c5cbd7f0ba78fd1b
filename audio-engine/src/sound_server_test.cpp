/*
 * Tests the sound commands against fake pactl and wpctl programs that log each call and reply with
 * prepared output and exit status. One group of tests checks the exact command lines, how replies
 * become results, and what happens when the programs are absent. The remaining tests feed text
 * straight to the parsers and formatters and need no fake programs. Prepared answers stay in force
 * until replaced, so the order of steps inside a test matters.
 */
#include "tamsu/audio/sound_server.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "fake_sound_tools.hpp"
#include "tamsu/audio/default_devices.hpp"
#include "tamsu/audio/virtual_sink.hpp"

namespace tamsu::audio {
namespace {

using testing::FakeSoundTools;

// Every invocation the engine makes, with the exact argument vector and
// whether LC_ALL is set to C (xx_TEST is the test's own inherited value).
TEST(SoundCommands, EveryInvocationHasItsArgumentsAndLocale) {
  // Answers are keyed by program and subcommand, so they must be in place before the call that
  // uses them.
  FakeSoundTools tools;
  tools.answer("pactl.load-module", "27\n");
  // Needed by the query_default_sink call at the end of this test, which has to succeed.
  tools.answer("pactl.get-default-sink", "alsa_output.x\n");
  tools.answer("wpctl.get-volume", "Volume: 0.40\n");
  // Pairs one engine call with the single log line it should leave behind. The results of the
  // calls are ignored here.
  struct Case {
    std::function<void()> run;
    std::string logged;
  };
  // Brackets mark the argument boundaries: [sink_properties=b c] shows that a value with a space
  // arrived as one argument. The volume rows also pin the ranges: set_node_volume turns -0.2 into
  // 0.000 and 1.7 into 1.000, while restore_node_volume passes 1.5 through.
  const std::vector<Case> cases = {
      {[] { (void)sink_exists("s"); }, "pactl [list] [sinks] [short] LC_ALL=xx_TEST"},
      {[] { (void)load_pulse_module("module-null-sink", "sink_name=a", "sink_properties=b c"); },
       "pactl [load-module] [module-null-sink] [sink_name=a] [sink_properties=b c] LC_ALL=xx_TEST"},
      {[] { (void)unload_pulse_module(27); }, "pactl [unload-module] [27] LC_ALL=xx_TEST"},
      {[] { (void)list_pulse_modules(); }, "pactl [list] [short] [modules] LC_ALL=xx_TEST"},
      {[] { (void)list_pulse_cards(); }, "pactl [list] [cards] LC_ALL=C"},
      {[] { (void)set_card_profile("bluez_card.AA", "headset-head-unit"); },
       "pactl [set-card-profile] [bluez_card.AA] [headset-head-unit] LC_ALL=C"},
      {[] { (void)wpctl_status_for_routing(); }, "wpctl [status] LC_ALL=xx_TEST"},
      {[] { (void)move_stream_to_sink(55, "tamsu-capture"); },
       "wpctl [move] [55] [tamsu-capture] LC_ALL=xx_TEST"},
      {[] { (void)wpctl_status_for_restore(); }, "wpctl [status] LC_ALL=C"},
      {[] { move_stream_to_sink_id(55, 50); }, "wpctl [move] [55] [50] LC_ALL=xx_TEST"},
      {[] { (void)get_node_volume(42); }, "wpctl [get-volume] [42] LC_ALL=xx_TEST"},
      {[] { (void)set_node_volume(42, -0.2F); }, "wpctl [set-volume] [42] [0.000] LC_ALL=xx_TEST"},
      {[] { (void)set_node_volume(7, 0.35F); }, "wpctl [set-volume] [7] [0.350] LC_ALL=xx_TEST"},
      {[] { (void)set_node_volume(7, 1.7F); }, "wpctl [set-volume] [7] [1.000] LC_ALL=xx_TEST"},
      {[] { (void)restore_node_volume(7, 1.5F); }, "wpctl [set-volume] [7] [1.500] LC_ALL=xx_TEST"},
      {[] { (void)restore_node_volume(7, 0.35F); },
       "wpctl [set-volume] [7] [0.350] LC_ALL=xx_TEST"},
      {[] { (void)set_node_mute(7, true); }, "wpctl [set-mute] [7] [1] LC_ALL=xx_TEST"},
      {[] { (void)set_node_mute(7, false); }, "wpctl [set-mute] [7] [0] LC_ALL=xx_TEST"},
      {[] { (void)query_default_source(); }, "pactl [get-default-source] LC_ALL=xx_TEST"},
  };
  for (const Case& c : cases) {
    // Without this the log would still hold the calls of earlier cases and the comparison below
    // would fail.
    tools.clear_calls();
    c.run();
    // Comparing with a list of one element also proves that the call started exactly one process.
    EXPECT_EQ(tools.calls(), std::vector<std::string>{c.logged});
  }

  // Kept out of the table because this query runs two commands, whose order is checked as well.
  tools.clear_calls();
  ASSERT_TRUE(query_default_sink());
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"pactl [get-default-sink] LC_ALL=C",
                                                     "pactl [list] [sinks] LC_ALL=C"}));
}

TEST(SoundCommands, ExitStatusAndOutputDecideTheResults) {
  FakeSoundTools tools;

  // After the key come stdout, stderr and the exit status. The newline that ends stderr is
  // expected to survive in the error text.
  tools.answer("pactl.load-module", "", "Failure: No such entity\n", 1);
  auto failed = load_pulse_module("module-x", "a", "b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "subprocess: pactl load-module failed: Failure: No such entity\n");

  tools.answer("pactl.unload-module", "", "", 1);
  auto not_unloaded = unload_pulse_module(31);
  ASSERT_FALSE(not_unloaded);
  // No tool message is expected here, since unload_pulse_module discards stderr.
  EXPECT_EQ(not_unloaded.error().to_string(), "subprocess: pactl unload-module 31 failed");

  // One answer serves each pactl list call whatever follows the word list, so modules and cards
  // both fail from it.
  tools.answer("pactl.list", "", "Connection failure\n", 1);
  EXPECT_EQ(list_pulse_modules().error().to_string(),
            "subprocess: pactl list short modules: Connection failure\n");
  EXPECT_EQ(list_pulse_cards().error().to_string(),
            "subprocess: pactl list cards: Connection failure\n");
  // A failing listing lists nothing: the sink is not there, and that is not
  // an error. Only the listing counts, not the exit status.
  tools.answer("pactl.list", "", "Connection failure\n", 1);
  EXPECT_EQ(sink_exists("sink_a"), false);
  // Valid output paired with exit status 1: sink_exists must still find the sink.
  tools.answer("pactl.list", "1\tsink_a\tPipeWire\ts16le 2ch 48000Hz\tIDLE\n", "", 1);
  EXPECT_EQ(sink_exists("sink_a"), true);
  // A prefix of a listed name must not count as a match.
  EXPECT_EQ(sink_exists("sink"), false);

  tools.answer("pactl.set-card-profile", "", "Failure: Invalid argument\n", 1);
  EXPECT_EQ(set_card_profile("bluez_card.AA", "a2dp-sink").error().to_string(),
            "subprocess: pactl set-card-profile bluez_card.AA a2dp-sink: Failure: Invalid "
            "argument\n");

  // The same failure seen by both readers: one reports the reason, the other returns nothing.
  tools.answer("wpctl.status", "", "boom\n", 1);
  EXPECT_EQ(wpctl_status_for_routing().error().to_string(), "subprocess: wpctl status: boom\n");
  EXPECT_EQ(wpctl_status_for_restore(), std::nullopt);

  tools.answer("wpctl.move", "", "no such node\n", 1);
  auto moved = move_stream_to_sink(55, "nowhere");
  // The outer result holds a value because wpctl did run; the refusal shows only in the success
  // flag.
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->success);
  EXPECT_EQ(moved->stderr_text, "no such node\n");

  // The muted marker after the number must not disturb the reading.
  tools.answer("wpctl.get-volume", "Volume: 0.40 [MUTED]\n");
  EXPECT_EQ(get_node_volume(42), 0.4F);
  // The text is readable, but exit status 1 has to win, the opposite of what sink_exists does.
  tools.answer("wpctl.get-volume", "Volume: 0.40\n", "", 1);
  EXPECT_EQ(get_node_volume(42), std::nullopt);
  tools.answer("wpctl.set-volume", "", "", 1);
  EXPECT_FALSE(set_node_volume(42, 0.5F));
  tools.answer("wpctl.set-volume", "");
  EXPECT_TRUE(set_node_volume(42, 0.5F));
  EXPECT_TRUE(restore_node_volume(42, 1.5F));
  // Nothing read from wpctl is negative or not a number: such a volume is
  // refused, never put on the node as 0.
  tools.clear_calls();
  EXPECT_FALSE(restore_node_volume(42, -0.2F));
  EXPECT_FALSE(restore_node_volume(42, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(restore_node_volume(42, std::numeric_limits<float>::infinity()));
  // An empty log shows that the three volumes were turned down before any process was started.
  EXPECT_TRUE(tools.calls().empty());

  // Invalid UTF-8 in the output reaches callers as U+FFFD.
  tools.answer("wpctl.status",
               "a\xff"
               "b\n");
  // The literal above is split after \xff because the following b is a hex digit and would
  // otherwise become part of the escape.
  EXPECT_EQ(wpctl_status_for_routing(), "a\uFFFDb\n");
}

// Removes the fake programs and checks how each kind of return type shows that a tool cannot be
// started.
TEST(SoundCommands, AMissingProgramIsAnIoErrorOrNothing) {
  FakeSoundTools tools;
  std::filesystem::remove(tools.dir() / "bin" / "pactl");
  std::filesystem::remove(tools.dir() / "bin" / "wpctl");
  const char* path = ::getenv("PATH");
  // Only the fakes' folder: the real programs must not be found either.
  ::setenv("PATH", (tools.dir() / "bin").c_str(), 1);
  auto loaded = load_pulse_module("module-null-sink", "a", "b");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), AudioError::Kind::Io);
  // The system error code 2 has to come through unchanged, which distinguishes a missing program
  // from a timeout.
  EXPECT_EQ(loaded.error().to_string(), "audio I/O: No such file or directory (os error 2)");
  EXPECT_EQ(sink_exists("x").error().kind(), AudioError::Kind::Io);
  EXPECT_EQ(query_default_sink().error().kind(), AudioError::Kind::Io);
  // Functions that return an optional or a bool have no room for a reason, so the same failure
  // appears as empty or false.
  EXPECT_EQ(get_node_volume(1), std::nullopt);
  EXPECT_FALSE(set_node_volume(1, 0.5F));
  EXPECT_EQ(query_default_source(), std::nullopt);
  ::setenv("PATH", path, 1);
}

TEST(SoundCommandReaders, ModuleIds) {
  // The error text is compared only for cases whose id is empty.
  struct Case {
    std::string output;
    std::optional<std::uint32_t> id;
    std::string error;
  };
  // Covers both sides of the 32-bit limit: 4294967295 is accepted and 4294967296 is too large. A
  // leading plus sign and surrounding whitespace are allowed, a minus sign is not. Failing cases
  // also fix how the raw output is quoted, with newlines, tabs and quotes escaped.
  const std::vector<Case> cases = {
      {"27\n", 27, ""},
      {"  +8 \r\n", 8, ""},
      {"4294967295", 4294967295U, ""},
      {"4294967296\n", std::nullopt,
       "subprocess: pactl load-module returned non-numeric id: \"4294967296\\n\" (number too "
       "large to fit in target type)"},
      {"", std::nullopt,
       "subprocess: pactl load-module returned non-numeric id: \"\" (cannot parse integer from "
       "empty string)"},
      {"\n", std::nullopt,
       "subprocess: pactl load-module returned non-numeric id: \"\\n\" (cannot parse integer "
       "from empty string)"},
      {"-3", std::nullopt,
       "subprocess: pactl load-module returned non-numeric id: \"-3\" (invalid digit found in "
       "string)"},
      {"Success \"x\"\t", std::nullopt,
       "subprocess: pactl load-module returned non-numeric id: \"Success \\\"x\\\"\\t\" (invalid "
       "digit found in string)"},
  };
  for (const Case& c : cases) {
    auto id = parse_module_id(c.output);
    if (c.id) {
      EXPECT_EQ(id, *c.id) << c.output;
    } else {
      // Must be an ASSERT, because reading error() below is only valid when no value is held.
      ASSERT_FALSE(id) << c.output;
      EXPECT_EQ(id.error().to_string(), c.error);
    }
  }
}

TEST(SoundCommandReaders, ModuleList) {
  // The lines cover a missing argument field, a trailing tab, padded fields with an extra column,
  // a bad id, a line without tabs and arguments that span several lines.
  const std::string listing =
      "12\tmodule-null-sink\n"
      "13\tmodule-null-sink\tsink_name=a sink_properties=x\t\n"
      " 14 \t module-remap-source \t master=a.monitor\textra\n"
      "x1\tmodule-bad-id\targs\n"
      "no tab here\n"
      "1\tlibpipewire-module-rt\t{\n"
      "            nice.level    = -11\n"
      "        }\t\r\n";
  // Of the eight lines four become entries. The padded one loses the spaces around its id and name
  // but keeps the one before master, and its extra column is gone. The last module keeps only "{",
  // since its other lines do not start with an id and a tab.
  EXPECT_EQ(parse_module_list(listing),
            (std::vector<ModuleEntry>{{12, "module-null-sink", ""},
                                      {13, "module-null-sink", "sink_name=a sink_properties=x"},
                                      {14, "module-remap-source", " master=a.monitor"},
                                      {1, "libpipewire-module-rt", "{"}}));
}

// Covers reading and writing: a missing or non-numeric second word gives nothing, and written
// volumes have three decimals.
TEST(SoundCommandReaders, NodeVolumes) {
  EXPECT_EQ(parse_node_volume("Volume: 0.40\n"), 0.4F);
  EXPECT_EQ(parse_node_volume("Volume: 1.50 [MUTED]\n"), 1.5F);
  EXPECT_EQ(parse_node_volume("Volume:\n"), std::nullopt);
  EXPECT_EQ(parse_node_volume("Volume: loud\n"), std::nullopt);
  EXPECT_EQ(format_node_volume(-0.2F), "0.000");
  EXPECT_EQ(format_node_volume(0.35F), "0.350");
  EXPECT_EQ(format_node_volume(1.7F), "1.000");
  // Rounds up at the third decimal rather than being cut to 0.000.
  EXPECT_EQ(format_node_volume(0.0005F), "0.001");
  // The same 1.7 that is limited to 1.000 above stays 1.700 here, as restoring must not limit it.
  EXPECT_EQ(format_restored_node_volume(1.7F), "1.700");
  EXPECT_EQ(format_restored_node_volume(0.35F), "0.350");
}

}  // namespace
}  // namespace tamsu::audio
