/*
 * Checks how a capture sink is set up on the sound server, kept alive and taken down, and how
 * playing streams are moved onto it and back. Parsers are fed literal listings. The functions that
 * run `pactl` or `wpctl` meet FakeSoundTools, which gives scripted answers and records each
 * command, so most tests compare the exact order of commands as well as the result. Answers are
 * keyed by program and first argument, and numbered answers count calls under that key. The choice
 * of stream mover is remembered between calls, so tests that settle it forget it again at their
 * end.
 */
#include "tamsu/audio/virtual_sink.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "fake_sound_tools.hpp"
#include "stream_mover.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;

// A numbered line opens an entry with an empty sink, and the next line with an arrow fills it from
// the text between `>` and `:`. The entry is then finished, which is why the second port line, 57,
// turns into an entry of its own with its whole text as the name.
TEST(WpctlStreams, ReadsOutputBlocks) {
  struct Case {
    // `streams` lists the entries in the order of the status text, each as name, sink and id; an
    // empty sink means that no target was found.
    std::string name;
    std::string status;
    std::vector<StreamEntry> streams;
  };
  // Ids must fit 32 bits: 4294967296 is one above the largest, so that line gives no entry, and
  // neither does -66. A leading plus is accepted, so +65 reads as 65. Lines outside an `Output:`
  // block count for nothing, as 62 and 63 under `Input:` show, and a second `Output:` opens the
  // block again for 64.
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
    // The whole vector is compared, so a surplus entry or a changed order fails as much as a wrong
    // sink does.
    EXPECT_EQ(parse_wpctl_streams(c.status), c.streams) << c.name;
  }
}

// Which sink a microphone records, through the remaps in front of it.
TEST(MicrophoneFeed, FollowsTheSourcesMasterChainToASink) {
  // Each remap names the source it reads in `master`, and the search goes from name to master
  // until it meets a monitor. For `v mono` that is v_mic, then v_sink.monitor, which gives v_sink.
  // Module 4 has no source_name and is found under its master's name with `.remapped` added.
  // Modules 6 and 7 name each other, so the search has to notice the circle or it would not end.
  const std::vector<ModuleEntry> modules = {
      {1, "module-null-sink", "sink_name=v_sink rate=16000"},
      {2, "module-remap-source", "master=v_sink.monitor source_name=v_mic channels=1"},
      {3, "module-remap-source", "source_name='v mono' master=v_mic"},
      {4, "module-remap-source", "master=other.monitor"},
      {5, "module-virtual-source", "source_name=vs master=alsa_input.usb"},
      {6, "module-remap-source", "master=loop_a source_name=loop_b"},
      {7, "module-remap-source", "master=loop_b source_name=loop_a"},
      {8, "module-loopback", "source=w_sink.monitor source_name=looped"},
  };
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"v_sink.monitor", "v_sink"},         // a monitor itself
      {"v_mic", "v_sink"},                  // remapped from the monitor
      {"v mono", "v_sink"},                 // a remap of the remap, its name quoted
      {"other.monitor.remapped", "other"},  // the name a remap takes when given none
      {"vs", std::nullopt},                 // ends at a device
      {"alsa_input.usb", std::nullopt},     // a device
      {"loop_a", std::nullopt},             // a chain that loops
      {"looped", std::nullopt},             // not a remap
  };
  // No sink is an ordinary answer here: it tells the caller that no sink is known to feed this
  // source, so no stream has to be spared for it.
  for (const auto& [source, sink] : cases) {
    EXPECT_EQ(sink_feeding_source(source, modules), sink) << source;
  }
  // Quotes are taken off and the space inside them is kept. A key with nothing after the equals
  // sign gives an empty string, while an absent key gives no value. The key has to match whole:
  // `ab=1` does not answer for `b`.
  EXPECT_EQ(module_arg("a=1 b=\"x y\" c=", "b"), "x y");
  EXPECT_EQ(module_arg("a=1 b=\"x y\" c=", "c"), "");
  EXPECT_EQ(module_arg("ab=1", "b"), std::nullopt);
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

// Only the `Sinks:` block under `Audio` may answer. Device 49 stands before the sinks and also
// starts with Speakers, so reading the wrong block would give 49 in place of 50.
TEST(WpctlSinks, FindsTheFirstAudioSinkWithThePrefix) {
  EXPECT_EQ(find_sink_id_by_prefix(kStatus, "Speakers"), 50U);
  EXPECT_EQ(find_sink_id_by_prefix(kStatus, "Dummy"), 43U);
  // The next three names stand in the status, but under Audio sources, Settings and Video. The
  // Video sink has the same id, 50, as the Audio one, so the full name `Speakers Video` is needed
  // to show that its section is passed over.
  EXPECT_EQ(find_sink_id_by_prefix(kStatus, "Speakers Mic"), std::nullopt);
  EXPECT_EQ(find_sink_id_by_prefix(kStatus, "Speakers Elsewhere"), std::nullopt);
  EXPECT_EQ(find_sink_id_by_prefix(kStatus, "Speakers Video"), std::nullopt);
  EXPECT_EQ(find_sink_id_by_prefix("", "Speakers"), std::nullopt);
}

using testing::FakeSoundTools;
using Calls = std::vector<std::string>;

// A process id above the kernel's largest: an owner that is surely gone.
constexpr SinkOwner kGoneOwner{4194305, 9};
// Process id 100 and start time 200, which appear as `tamsu.owner=100:200` in the command that
// loads the null sink.
constexpr SinkOwner kOwner{100, 200};
// Recorded commands read as the program, each argument in brackets, then the LC_ALL it ran with.
// Some commands are expected with `LC_ALL=C` and others with xx_TEST, so the locale is part of
// what is compared. The owner travels inside the sink's properties, which lets a later run read it
// back from the module listing.
constexpr const char* kLoadNullSink =
    "pactl [load-module] [module-null-sink] [sink_name=tamsu-capture] "
    "[sink_properties='device.description=Tamsu_Capture tamsu.owner=100:200'] LC_ALL=xx_TEST";
// The loopback reads the sink's monitor and is given no sink to play into, so the server picks the
// output. That is why a change of the default output can call for a new loopback.
constexpr const char* kLoadLoopback =
    "pactl [load-module] [module-loopback] [source=tamsu-capture.monitor] [latency_msec=20] "
    "LC_ALL=xx_TEST";
// The listings of sinks and of modules both have `list` as first argument, so they share the key
// `pactl.list` and one count. A numbered answer therefore has to be placed by counting both kinds
// of call.
constexpr const char* kListSinks = "pactl [list] [sinks] [short] LC_ALL=xx_TEST";
constexpr const char* kListModules = "pactl [list] [short] [modules] LC_ALL=xx_TEST";
// One line of the short sink listing, with tabs between the fields: the id first, then the name
// that is looked up.
constexpr const char* kSinkListed = "50\ttamsu-capture\tPipeWire\ts16le 2ch 48000Hz\tIDLE\n";

// Builds one line as `pactl list short modules` prints it: id, module name and arguments,
// separated by tabs.
std::string module_line(std::uint32_t id, const std::string& name, const std::string& args) {
  return std::to_string(id) + "\t" + name + "\t" + args + "\n";
}

// The arguments carry the same owner mark as the load command, so ownership is decided by what the
// server lists and not by the module id alone.
std::string owned_null_sink(std::uint32_t id, const SinkOwner& owner) {
  return module_line(id, "module-null-sink",
                     "sink_name=tamsu-capture sink_properties='device.description=Tamsu_Capture "
                     "tamsu.owner=" +
                         std::to_string(owner.pid) + ":" + std::to_string(owner.start_time) + "'");
}

// The command expected when one module is unloaded by its id.
std::string unload(std::uint32_t id) {
  return "pactl [unload-module] [" + std::to_string(id) + "] LC_ALL=xx_TEST";
}

TEST(SinkOwner, IsReadBackFromTheModuleArguments) {
  // The mark stands at the end of a quoted property list, so reading the start time has to stop
  // before the closing quote: `12:345'` gives 345.
  EXPECT_EQ(sink_owner_from_args("sink_name=x sink_properties='device.description=X "
                                 "tamsu.owner=12:345'"),
            (SinkOwner{12, 345}));
  // An owner needs both numbers. Without the mark, without a start time, or with a process id that
  // is not a number, there is no owner, and such a sink is not treated as an orphan.
  EXPECT_EQ(sink_owner_from_args("sink_name=x"), std::nullopt);
  EXPECT_EQ(sink_owner_from_args("tamsu.owner=12"), std::nullopt);
  EXPECT_EQ(sink_owner_from_args("tamsu.owner=x:1"), std::nullopt);
  // Looking up the running process by its id has to give the same start time as it reports for
  // itself. The pair matters because the system can give a process id to another program later;
  // the start time tells the two apart.
  const SinkOwner self = this_sink_owner();
  EXPECT_NE(self.start_time, 0U);
  EXPECT_EQ(running_sink_owner(self.pid), self);
  EXPECT_EQ(running_sink_owner(kGoneOwner.pid), std::nullopt);
}

TEST(CreateVirtualSink, UnloadsWhatADeadRunLeftLoopbackFirstAndLoadsAnew) {
  FakeSoundTools tools;
  // The three list answers follow the steps of the creation: the name is found among the sinks,
  // the modules are listed to find the orphans, and the sinks are listed again to see that the
  // name is free.
  tools.answer_nth("pactl.list", 1, kSinkListed);
  // Four modules, of which two belong to the dead run: null sink 22, whose owner no longer runs,
  // and loopback 23, which reads its monitor. Modules 21 and 24 are for a sink named `other` and
  // must stay.
  tools.answer_nth(
      "pactl.list", 2,
      module_line(21, "module-null-sink", "sink_name=other") + owned_null_sink(22, kGoneOwner) +
          module_line(23, "module-loopback", "source=tamsu-capture.monitor latency_msec=20") +
          module_line(24, "module-loopback", "source=other.monitor"));
  tools.answer_nth("pactl.list", 3, "");
  // `pactl load-module` prints the id of the new module; the first answer becomes the null sink's
  // id and the second the loopback's.
  tools.answer_nth("pactl.load-module", 1, "42\n");
  tools.answer_nth("pactl.load-module", 2, "43\n");
  log::Capture logs;
  auto sink = create_virtual_sink("tamsu-capture", kOwner);
  ASSERT_TRUE(sink) << sink.error().to_string();
  EXPECT_EQ(sink->name, "tamsu-capture");
  EXPECT_EQ(sink->null_sink_module, 42U);
  EXPECT_EQ(sink->loopback_module, 43U);
  // The loopback goes first, as it reads from the sink's monitor. The loads come after the second
  // look at the sinks, since a name still taken has to stop the creation.
  EXPECT_EQ(tools.calls(), (Calls{kListSinks, kListModules, unload(23), unload(22), kListSinks,
                                  kLoadNullSink, kLoadLoopback}));
  EXPECT_EQ(logs.count("sink 'tamsu-capture' exists from a previous run; unloading 2 orphan "
                       "module(s) before recreate"),
            1);

  // Going away unloads the loopback, then the sink, once.
  tools.clear_calls();
  // This is the fourth list call: clear_calls empties the record but leaves the count of answers
  // running, and the creation has already used three.
  tools.answer_nth("pactl.list", 4,
                   owned_null_sink(42, kOwner) +
                       module_line(43, "module-loopback", "source=tamsu-capture.monitor"));
  // The handle is moved first, so the ids and the owner must go along with it for the release to
  // find its modules.
  VirtualSink moved = std::move(*sink);
  release_virtual_sink(moved);
  release_virtual_sink(moved);
  // One listing and one pair of unloads for two releases: the second finds the handle released and
  // does not even ask the server.
  EXPECT_EQ(tools.calls(), (Calls{kListModules, unload(43), unload(42)}));
}

// After the sound server restarted, the new one hands the sink's old module
// ids to other programs' modules: only a module the server lists as the
// sink's own (its name and arguments, the null sink's owner) is unloaded,
// and none when the server cannot say.
TEST(ReleaseVirtualSink, UnloadsOnlyTheModulesTheServerListsAsTheSinksOwn) {
  // `status` is the exit status of the module listing and `calls` the full list of commands
  // expected for the release.
  struct Case {
    const char* name;
    std::string modules;
    int status;
    Calls calls;
  };
  // Shared by the first and third cases. In the third it matches the sink's own loopback in id and
  // source, yet stays loaded, because null sink 42 carries another owner.
  const std::string loopback = module_line(43, "module-loopback", "source=tamsu-capture.monitor");
  for (const Case& c : {
           Case{"both its own",
                owned_null_sink(42, kOwner) + loopback,
                0,
                {kListModules, unload(43), unload(42)}},
           Case{"ids given to others",
                module_line(42, "module-null-sink", "sink_name=t_mic_sink") +
                    module_line(43, "module-remap-source", "master=t_mic_sink.monitor"),
                0,
                {kListModules}},
           Case{
               "another run's sink", owned_null_sink(42, kGoneOwner) + loopback, 0, {kListModules}},
           Case{"no server", "", 1, {kListModules}},
       }) {
    SCOPED_TRACE(c.name);
    FakeSoundTools tools;
    // The arguments are the key, the standard output, the error output and the exit status. With
    // status 1 the listing counts as no answer, so nothing may be unloaded.
    tools.answer("pactl.list", c.modules, "", c.status);
    VirtualSink sink("tamsu-capture", 42, 43, kOwner);
    release_virtual_sink(sink);
    EXPECT_EQ(tools.calls(), c.calls);
    // The handle is let go of in all four cases, also where no module was unloaded, so a later
    // release does not try those ids again.
    EXPECT_TRUE(sink.released);
  }
}

// A sink the server no longer lists (it restarted) is made again, under new
// ids, and the old ones are let go of without an unload; one still listed
// is left as it is.
TEST(RestoreVirtualSink, MakesASinkTheServerLostAgainAndLeavesOneItHolds) {
  FakeSoundTools tools;
  // The listing shows null sink 42 with this owner and loopback 43 on its monitor, so there is
  // nothing to make again.
  tools.answer("pactl.list",
               owned_null_sink(42, kOwner) +
                   module_line(43, "module-loopback", "source=tamsu-capture.monitor"));
  VirtualSink sink("tamsu-capture", 42, 43, kOwner);
  // False means that nothing was made, not that something failed. A single module listing is
  // enough to find that out.
  EXPECT_EQ(restore_virtual_sink(sink), false);
  EXPECT_EQ(tools.calls(), Calls{kListModules});

  tools.clear_calls();
  // Id 42 now belongs to a sink of another name, as after a restart. This answer serves the second
  // list call; the third, the look at the sink names before loading, gets the empty one.
  tools.answer("pactl.list", module_line(42, "module-null-sink", "sink_name=t_mic_sink"));
  tools.answer_nth("pactl.list", 3, "");  // no sink of that name
  tools.answer_nth("pactl.load-module", 1, "7\n");
  tools.answer_nth("pactl.load-module", 2, "8\n");
  log::Capture logs;
  EXPECT_EQ(restore_virtual_sink(sink), true);
  EXPECT_EQ(sink.null_sink_module, 7U);
  EXPECT_EQ(sink.loopback_module, 8U);
  // There is no unload of 42 or 43 among the commands, since those ids may now be other programs'
  // modules. The handle simply takes the new ids 7 and 8.
  EXPECT_EQ(tools.calls(), (Calls{kListModules, kListSinks, kLoadNullSink, kLoadLoopback}));
  EXPECT_EQ(logs.count("virtual sink: 'tamsu-capture' made again, the sound server had lost it"),
            1);

  // A released sink must not come back: restoring it answers false without running a command.
  release_virtual_sink(sink);
  tools.clear_calls();
  EXPECT_EQ(restore_virtual_sink(sink), false);
  EXPECT_TRUE(tools.calls().empty());
}

TEST(CreateVirtualSink, LeavesASinkThatIsNotAnOrphanAndSaysSo) {
  // Both kinds of foreign sink end in the same error, which names the command that lets a user
  // find the module.
  const std::string still =
      "subprocess: sink tamsu-capture still exists after orphan cleanup; another process may own "
      "it. Run: pactl list short modules | grep tamsu-capture";
  // Another program's sink of that name (no owner), and one whose owner runs.
  for (const std::string& modules :
       {module_line(5, "module-null-sink", "sink_name=tamsu-capture"),
        owned_null_sink(5, this_sink_owner()) +
            module_line(6, "module-loopback", "source=tamsu-capture.monitor")}) {
    FakeSoundTools tools;
    // The sink is listed in the first and third list calls, so it is still there after the orphan
    // search; the second call gives the modules.
    tools.answer("pactl.list", kSinkListed);
    tools.answer_nth("pactl.list", 2, modules);
    auto sink = create_virtual_sink("tamsu-capture", kOwner);
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().to_string(), still);
    // Neither an unload nor a load follows. The second case uses the test process itself as owner,
    // which is sure to be running.
    EXPECT_EQ(tools.calls(), (Calls{kListSinks, kListModules, kListSinks}));
  }
}

TEST(CreateVirtualSink, AFailedLoopbackTakesItsSinkWithIt) {
  FakeSoundTools tools;
  // With no sink of that name listed, the orphan search is skipped, so the modules are not listed
  // at all.
  tools.answer("pactl.list", "");
  tools.answer_nth("pactl.load-module", 1, "42\n");
  tools.answer_nth("pactl.load-module", 2, "", "Failure: No such entity\n", 1);
  auto sink = create_virtual_sink("tamsu-capture", kOwner);
  ASSERT_FALSE(sink);
  // The tool's error output goes into the message as it came, with its line feed.
  EXPECT_EQ(sink.error().to_string(),
            "subprocess: pactl load-module failed: Failure: No such entity\n");
  // Null sink 42 is unloaded again, so that a failed creation leaves no sink behind to block the
  // next one. No module listing comes first here, as the id was handed out a moment ago.
  EXPECT_EQ(tools.calls(), (Calls{kListSinks, kLoadNullSink, kLoadLoopback, unload(42)}));
}

// Which sink the loopback (module 43) plays into decides whether it is
// replaced: only one that plays beside the default output is, and one whose
// place cannot be told is replaced as before.
TEST(RepointLoopback, ReplacesOnlyALoopbackThatPlaysBesideTheDefaultOutput) {
  // Run with `-f` as first argument, this listing is answered under the key `pactl.-f` and does
  // not move the count of `pactl.list`.
  constexpr const char* kInputs = "pactl [-f] [json] [list] [sink-inputs] LC_ALL=C";
  constexpr const char* kDefault = "pactl [get-default-sink] LC_ALL=C";
  struct Case {
    // `calls` holds the commands that lead to the decision; the two commands of a replacement are
    // added in the loop when `replaced` is set.
    const char* name;
    std::string inputs;
    bool replaced;
    Calls calls;
  };
  // The stream belongs to the loopback when its owner_module, a string in this listing, is the
  // loopback's module id. It plays into sink 50, which the short listing names r_out, the default.
  const std::string on_out =
      R"([{"index":7,"owner_module":"43","sink":50,"properties":{"object.id":"80"}}])";
  // The same stream on sink 51, r_other, so the loopback plays beside the default output.
  const std::string on_other =
      R"([{"index":7,"owner_module":"43","sink":51,"properties":{"object.id":"80"}}])";
  // A stream on the right sink but made by module 9, so the place of loopback 43 stays unknown.
  const std::string other_owner =
      R"([{"index":7,"owner_module":"9","sink":50,"properties":{"object.id":"80"}}])";
  // The old loopback is unloaded before the new one is loaded, so the two do not play the same
  // sound side by side.
  const Calls replace = {unload(43), kLoadLoopback};
  // The default sink is told by name and the stream's sink by number, so the sink listing is
  // needed to compare them. Where the stream cannot be found, neither is asked for and the
  // replacement follows at once.
  for (const Case& c : {
           Case{"on the default", on_out, false, {kListModules, kInputs, kDefault, kListSinks}},
           Case{
               "beside the default", on_other, true, {kListModules, kInputs, kDefault, kListSinks}},
           Case{"not listed", other_owner, true, {kListModules, kInputs}},
           Case{"listing unreadable", "", true, {kListModules, kInputs}},
       }) {
    SCOPED_TRACE(c.name);
    FakeSoundTools tools;
    tools.answer("pactl.load-module", "44\n");
    tools.answer("pactl.list",
                 owned_null_sink(42, kOwner) +
                     module_line(43, "module-loopback", "source=tamsu-capture.monitor"));
    // The second list call is the one for the sinks; the first lists the modules and shows that
    // the sink is still this run's own.
    tools.answer_nth("pactl.list", 2, "50\tr_out\tPipeWire\n51\tr_other\tPipeWire\n");
    tools.answer("pactl.-f", c.inputs);
    tools.answer("pactl.get-default-sink", "r_out\n");
    VirtualSink sink("tamsu-capture", 42, 43, kOwner);
    log::Capture logs;
    // Success is expected in each case, also when the loopback is left where it is; the module id
    // tells the two apart.
    ASSERT_TRUE(repoint_loopback(sink));
    Calls calls = c.calls;
    if (c.replaced) calls.insert(calls.end(), replace.begin(), replace.end());
    EXPECT_EQ(tools.calls(), calls);
    EXPECT_EQ(sink.loopback_module, c.replaced ? 44U : 43U);
    EXPECT_EQ(logs.count("virtual sink: loopback re-pointed at the current default output"),
              c.replaced ? 1 : 0);
    // Sets the flag that a release leaves behind, so the handle counts as let go when the case
    // ends.
    sink.released = true;
  }
}

TEST(RepointLoopback, ReplacesTheLoopbackOfALiveSinkOnly) {
  FakeSoundTools tools;
  tools.answer("pactl.load-module", "44\n");
  tools.answer("pactl.list",
               owned_null_sink(42, kOwner) +
                   module_line(43, "module-loopback", "source=tamsu-capture.monitor"));
  VirtualSink sink("tamsu-capture", 42, 43, kOwner);
  log::Capture logs;
  // No stream listing is scripted, so the loopback's place cannot be told and it is replaced, as
  // the commands below show.
  ASSERT_TRUE(repoint_loopback(sink));
  EXPECT_EQ(sink.loopback_module, 44U);
  EXPECT_EQ(tools.calls(), (Calls{kListModules, "pactl [-f] [json] [list] [sink-inputs] LC_ALL=C",
                                  unload(43), kLoadLoopback}));
  EXPECT_EQ(logs.count("virtual sink: loopback re-pointed at the current default output"), 1);

  // A loopback that cannot be loaded leaves none.
  tools.clear_calls();
  // By the time a load fails the old loopback is already out of use, so the handle must hold no
  // id. Keeping the old one could later point at a module of someone else.
  tools.answer("pactl.load-module", "", "Failure\n", 1);
  EXPECT_FALSE(repoint_loopback(sink));
  EXPECT_EQ(sink.loopback_module, std::nullopt);

  // The server restarted and gave the ids to others: nothing of theirs is
  // unloaded, and no loopback is loaded beside the one the sink's remaking
  // brings.
  tools.clear_calls();
  // Puts an id back after the failed load, so that the handle again holds two ids which the next
  // listing gives to others.
  sink.loopback_module = 43;
  tools.answer("pactl.list", module_line(42, "module-null-sink", "sink_name=t_mic_sink") +
                                 module_line(43, "module-loopback", "source=t_mic_sink.monitor"));
  // This counts as a failure and stops after the module listing. Loopback 43 has the right module
  // name, but its source is the monitor of t_mic_sink.
  EXPECT_FALSE(repoint_loopback(sink));
  EXPECT_EQ(tools.calls(), Calls{kListModules});

  release_virtual_sink(sink);
  tools.clear_calls();
  // For a released sink there is nothing to do: the call succeeds and runs no command.
  EXPECT_TRUE(repoint_loopback(sink));
  EXPECT_TRUE(tools.calls().empty());
}

// `wpctl --help` of WirePlumber 0.4.13 (Debian 12): no "move" among the
// commands.
constexpr const char* kWpctlHelp =
    "Usage:\n"
    "  wpctl [OPTION…] COMMAND [COMMAND_OPTIONS] - WirePlumber Control CLI\n"
    "\n"
    "Commands:\n"
    "  status \n"
    "  get-volume ID\n"
    "  inspect ID\n"
    "  set-default ID\n"
    "  set-volume ID VOL[%][-/+]\n"
    "  set-mute ID 1|0|toggle\n"
    "  set-profile ID INDEX\n"
    "  clear-default [ID]\n"
    "\n"
    "Help Options:\n"
    "  -h, --help       Show help options\n"
    "\n"
    "Pass -h after a command to see command-specific options\n";
// Replacing zero characters at the place where `  inspect` starts inserts the `move` line there,
// inside the `Commands:` block, and leaves the rest of the help as it is.
const std::string kWpctlHelpWithMove =
    std::string(kWpctlHelp)
        .replace(std::string(kWpctlHelp).find("  inspect"), 0, "  move ID TARGET\n");

TEST(StreamMover, WpctlMovesOnlyWhereItsCommandsHaveMove) {
  // `move` counts when it is listed under `Commands:`. The same word without that heading, or
  // under `Help Options:`, does not show that the command exists.
  EXPECT_FALSE(wpctl_help_lists_move(kWpctlHelp));
  EXPECT_TRUE(wpctl_help_lists_move(kWpctlHelpWithMove));
  EXPECT_FALSE(wpctl_help_lists_move("Pass -h after a command\nmove\n"));
  EXPECT_FALSE(wpctl_help_lists_move("Help Options:\n  move\n"));

  FakeSoundTools tools;
  // The help text lists `move`, but the exit status is 1, so the answer is not relied on and the
  // choice falls to `pactl`.
  tools.answer("wpctl.--help", kWpctlHelpWithMove, "", 1);
  forget_stream_mover();
  EXPECT_EQ(stream_mover(), StreamMover::Pactl);
  tools.answer("wpctl.--help", kWpctlHelpWithMove);
  EXPECT_EQ(stream_mover(), StreamMover::Pactl);  // remembered
  forget_stream_mover();
  EXPECT_EQ(stream_mover(), StreamMover::Wpctl);
  // Three questions led to two runs of `wpctl --help`: the second question was answered from
  // memory, although the scripted answer had changed by then.
  EXPECT_EQ(tools.calls(), (Calls{"wpctl [--help] LC_ALL=C", "wpctl [--help] LC_ALL=C"}));
  // The remembered choice outlives this test's fake tools, so it is dropped here to keep it from
  // deciding for the next test.
  forget_stream_mover();
}

// Fake tools whose `wpctl` can move streams or not, asked afresh.
void use_mover(FakeSoundTools& tools, StreamMover mover) {
  // Both help texts come with a successful exit, so the choice rests on the `move` line alone.
  tools.answer("wpctl.--help", mover == StreamMover::Wpctl ? kWpctlHelpWithMove : kWpctlHelp);
  forget_stream_mover();
  // Asking here makes the choice at once, so the `--help` call falls before the record is cleared
  // and does not show up in the commands a test compares. ASSERT_EQ leaves only this function when
  // it fails; the calling test goes on.
  ASSERT_EQ(stream_mover(), mover);
  tools.clear_calls();
}

// `wpctl status` with the stream blocks the stream reader follows.
constexpr const char* kStreams =
    "Audio\n"
    " ├─ Sinks:\n"
    " │  *   50. Speakers                            [vol: 1.00]\n"
    " │      51. Tamsu_Capture                       [vol: 1.00]\n"
    " │  \n"
    " └─ Streams:\n"
    "Output:\n"
    "        55. Browser\n"
    "             56. output_FL       > Speakers:playback_FL\t[active]\n"
    "        60. Player [Tamsu_Capture]\n"
    "        61.\n"
    "             62. output_FL       > Speakers:playback_FL\n"
    "        70. Music\n"
    "             71. output_FL       > Speakers:playback_FL\n"
    "        80. output.loopback-24393-12\n"
    "             81. output_FL       > Speakers:playback_FL\n";

// The capture sink's loopback (module 536870915) as pipewire-pulse lists it.
constexpr const char* kLoopbackModules =
    "536870913\tmodule-null-sink\tsink_name=t_out sink_properties=device.description=Speakers\t\n"
    "536870915\tmodule-loopback\tsource=tamsu-capture.monitor latency_msec=20\t\n";
// The stream listing of pipewire-pulse, used for what `wpctl status` does not tell: which module
// made a stream and the number of the sink it plays into.
constexpr const char* kListSinkInputs = "pactl [-f] [json] [list] [sink-inputs] LC_ALL=C";

TEST(RouteAppStreams, MovesTheApplicationsAndSkipsWhatIsAlreadyThereOrUnnamed) {
  FakeSoundTools tools;
  use_mover(tools, StreamMover::Wpctl);
  tools.answer("wpctl.status", kStreams);
  // Stream 80 is made by module 536870915, which the module listing shows as the loopback on the
  // capture sink's monitor. Moving it onto the capture sink would feed the sink with its own
  // sound.
  tools.answer("pactl.-f", R"([{"index":65,"owner_module":"536870915","sink":44,)"
                           R"("properties":{"object.id":"80"}}])");
  tools.answer("pactl.list", kLoopbackModules);
  // The second move is the one for stream 70, as 60 and 61 are skipped without a command. Its
  // failure is logged and does not make the whole routing fail.
  tools.answer_nth("wpctl.move", 2, "", "Error: no such node\n", 1);
  log::Capture logs;
  auto routed = route_app_streams("tamsu-capture", "");
  ASSERT_TRUE(routed) << routed.error().to_string();
  // The result holds the streams that were really moved, each with the sink it left, which is what
  // a later restore needs.
  EXPECT_EQ(*routed, (std::vector<RoutedStream>{{55, "Speakers"}}));
  EXPECT_EQ(tools.calls(), (Calls{"wpctl [status] LC_ALL=xx_TEST", kListSinkInputs, kListModules,
                                  "wpctl [move] [55] [tamsu-capture] LC_ALL=xx_TEST",
                                  "wpctl [move] [70] [tamsu-capture] LC_ALL=xx_TEST"}));
  EXPECT_EQ(logs.count("moved stream 55 (Browser) from Speakers to tamsu-capture"), 1);
  EXPECT_EQ(logs.count("stream 60 (Player) not routed: skipped, already on the capture sink"), 1);
  EXPECT_EQ(logs.count("stream 61 () not routed: skipped, no application name"), 1);
  EXPECT_EQ(logs.count("could not move stream 70 (Music): Error: no such node\n"), 1);
  EXPECT_EQ(logs.count("stream 80 (output.loopback-24393-12) not routed: skipped, the capture "
                       "sink's own loopback"),
            1);

  // A stream that is unknown, or already on the capture sink, gives a successful result without a
  // value. A moved one gives the sink it played into before.
  EXPECT_EQ(route_stream("tamsu-capture", 99, "").value(), std::nullopt);
  EXPECT_EQ(logs.count("stream 99 not routed: not found in wpctl status"), 1);
  EXPECT_EQ(route_stream("tamsu-capture", 60, "").value(), std::nullopt);
  EXPECT_EQ(route_stream("tamsu-capture", 55, "").value(), "Speakers");

  // Without a status there is nothing to choose from, so here the routing as a whole fails, unlike
  // with a single refused move.
  tools.answer("wpctl.status", "", "no server\n", 1);
  auto failed = route_app_streams("tamsu-capture", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "subprocess: wpctl status: no server\n");
  forget_stream_mover();
}

// `wpctl status` names each stream's sink by its description; which one
// plays into the sink a remapped microphone records is told by
// pipewire-pulse's listing of the streams and sinks.
TEST(RouteAppStreams, LeavesTheMicrophonesFeedWhereItPlaysWhenWpctlMovesTheStreams) {
  FakeSoundTools tools;
  use_mover(tools, StreamMover::Wpctl);
  // Streams 57 and 58 show the same sink description, so the status alone cannot tell which of
  // them the microphone hears.
  tools.answer("wpctl.status",
               "Output:\n  55. Browser [Speakers]\n  57. Speech [Virtual mic]\n"
               "  58. Music [Virtual mic]\n");
  // The `object.id` ties these entries to the ids in the status: 57 plays into sink 45 and 58 into
  // sink 46.
  tools.answer("pactl.-f", R"([{"index":1,"sink":44,"properties":{"object.id":"55"}},)"
                           R"({"index":2,"sink":45,"properties":{"object.id":"57"}},)"
                           R"({"index":3,"sink":46,"properties":{"object.id":"58"}}])");
  // Following v_mic to its master v_sink.monitor gives v_sink, which is number 45 in the sink
  // listing. Stream 57 therefore stays, as moving it would leave the microphone without its sound.
  tools.answer_nth("pactl.list", 1,
                   "536870914\tmodule-remap-source\tmaster=v_sink.monitor source_name=v_mic\t\n");
  // Two sinks of one description: only the one the microphone hears is kept.
  tools.answer_nth("pactl.list", 2,
                   "44\tspeakers\tPipeWire\ts16le 2ch 48000Hz\tRUNNING\n"
                   "45\tv_sink\tPipeWire\ts16le 1ch 16000Hz\tRUNNING\n"
                   "46\tv_other\tPipeWire\ts16le 1ch 16000Hz\tRUNNING\n");
  log::Capture logs;
  auto routed = route_app_streams("tamsu-capture", "v_mic");
  ASSERT_TRUE(routed) << routed.error().to_string();
  // Stream 58 is moved although its sink has the description of the one that is kept, so the
  // decision goes by sink number.
  EXPECT_EQ(*routed, (std::vector<RoutedStream>{{55, "Speakers"}, {58, "Virtual mic"}}));
  EXPECT_EQ(logs.count("stream 57 (Speech) not routed: skipped, it feeds the microphone"), 1);
  forget_stream_mover();
}

TEST(RouteAppStreams, SaysSoWhenTheStatusListsStreamsItCannotRead) {
  // WirePlumber 0.4.13 (Debian 12): no Output:/Input: blocks.
  FakeSoundTools tools;
  use_mover(tools, StreamMover::Wpctl);
  tools.answer("wpctl.status",
               "Audio\n"
               " └─ Streams:\n"
               "        62. pw-play\n"
               "             63. output_FL       > Speakers:playback_FL\t[active]\n"
               "\n"
               "Video\n");
  log::Capture logs;
  // The result is a success with no streams, so the log line is the one sign that playing
  // applications were passed over.
  EXPECT_EQ(route_app_streams("tamsu-capture", "").value(), std::vector<RoutedStream>{});
  EXPECT_EQ(logs.count("wpctl status lists streams outside Output:/Input: blocks; application "
                       "streams are not routed onto the capture sink"),
            1);
  forget_stream_mover();
}

TEST(RestoreRoutedStreams, MovesEachStreamBackToTheSinkItFed) {
  FakeSoundTools tools;
  use_mover(tools, StreamMover::Wpctl);
  tools.answer("wpctl.status", kStreams);
  // An empty list is done without asking for the status.
  restore_routed_streams({});
  EXPECT_TRUE(tools.calls().empty());
  // No previous target: left for the server to move when the sink goes.
  restore_routed_streams({{55, "Speakers"}, {61, ""}, {70, "Gone"}});
  // Browser's sink is looked up in the status, where Speakers has id 50, and that id is the target
  // of the move. Stream 70 stays where it is, because no sink called Gone is listed.
  EXPECT_EQ(tools.calls(),
            (Calls{"wpctl [status] LC_ALL=C", "wpctl [move] [55] [50] LC_ALL=xx_TEST"}));

  tools.clear_calls();
  // The text is still a full status, but the exit status is 1, so it is not used and no stream is
  // moved.
  tools.answer("wpctl.status", kStreams, "", 1);
  restore_routed_streams({{55, "Speakers"}});
  EXPECT_EQ(tools.calls(), (Calls{"wpctl [status] LC_ALL=C"}));
  forget_stream_mover();
}

// `pactl -f json list sink-inputs` on pipewire-pulse 0.3.65 (Debian 12):
// the capture sink's loopback, playing into t_out (sink 44), and pw-play,
// moved onto tamsu-capture (sink 58). The index is the stream's serial, not
// its PipeWire id.
constexpr const char* kSinkInputs =
    R"j([{"index":65,"driver":"PipeWire","owner_module":"536870915","client":null,"sink":44,)j"
    R"j("sample_specification":"float32le 2ch 48000Hz","channel_map":"front-left,front-right",)j"
    R"j("format":"pcm, format.sample_format = \"\\\"float32ne\\\"\"  format.rate = \"48000\"  )j"
    R"j(format.channels = \"2\"  format.channel_map = \"\\\"front-left,front-right\\\"\"",)j"
    R"j("corked":false,"mute":false,"volume":{"front-left":{"value":65536,"value_percent":"100%",)j"
    R"j("db":"0.00 dB"},"front-right":{"value":65536,"value_percent":"100%","db":"0.00 dB"}},)j"
    R"j("balance":0.00,"buffer_latency_usec":0.00,"sink_latency_usec":0.00,)j"
    R"j("resample_method":"PipeWire","properties":{"node.group":"loopback-536870915",)j"
    R"j("pulse.module.id":"536870915","audio.channels":"2","audio.position":"[ FL,FR ]",)j"
    R"j("node.link-group":"loopback-24393-12","node.latency":"320/48000","node.virtual":"true",)j"
    R"j("resample.prefill":"true","node.name":"output.loopback-24393-12",)j"
    R"j("device.description":"loopback-24393-12","media.name":"loopback-24393-12 output",)j"
    R"j("stream.is-live":"true","node.autoconnect":"true","node.want-driver":"true",)j"
    R"j("node.trigger":"true","media.class":"Stream/Output/Audio","adapt.follower.spa-node":"",)j"
    R"j("object.register":"false","factory.id":"6","clock.quantum-limit":"8192",)j"
    R"j("factory.mode":"split","audio.adapt.follower":"",)j"
    R"j("library.name":"audioconvert/libspa-audioconvert","client.id":"55","object.id":"56",)j"
    R"j("object.serial":"65","module-stream-restore.id":"sink-input-by-media-name:)j"
    R"j(loopback-24393-12 output"}},)j"
    R"j({"index":83,"driver":"PipeWire","owner_module":null,"client":"82","sink":58,)j"
    R"j("sample_specification":"s16le 1ch 16000Hz","channel_map":"mono",)j"
    R"j("format":"pcm, format.sample_format = \"\\\"s16le\\\"\"  format.rate = \"16000\"  )j"
    R"j(format.channels = \"1\"  format.channel_map = \"\\\"mono\\\"\"","corked":false,)j"
    R"j("mute":false,"volume":{"mono":{"value":65536,"value_percent":"100%","db":"0.00 dB"}},)j"
    R"j("balance":0.00,"buffer_latency_usec":0.00,"sink_latency_usec":0.00,)j"
    R"j("resample_method":"PipeWire","properties":{"application.name":"pw-play",)j"
    R"j("node.name":"pw-play","media.type":"Audio","media.category":"Playback",)j"
    R"j("media.role":"music","media.filename":"tone.wav","media.name":"tone.wav",)j"
    R"j("media.format":"WAV (Microsoft)","node.rate":"1/16000","node.latency":"1600/16000",)j"
    R"j("stream.is-live":"true","node.autoconnect":"true","node.want-driver":"true",)j"
    R"j("media.class":"Stream/Output/Audio","adapt.follower.spa-node":"",)j"
    R"j("object.register":"false","factory.id":"8","clock.quantum-limit":"8192",)j"
    R"j("factory.mode":"split","audio.adapt.follower":"",)j"
    R"j("library.name":"audioconvert/libspa-audioconvert","client.id":"39","object.id":"37",)j"
    R"j("object.serial":"83","module-stream-restore.id":"sink-input-by-media-role:music"}}])j";

// `pactl list sinks short` on the same server.
constexpr const char* kShortSinks =
    "44\tt_out\tPipeWire\tfloat32le 2ch 48000Hz\tRUNNING\n"
    "58\ttamsu-capture\tPipeWire\tfloat32le 2ch 48000Hz\tRUNNING\n";

// Each entry is read as index, PipeWire id, sink, application name and owning module. The first
// two differ, 83 and 37 for pw-play, and mixing them up would move the wrong stream or none.
TEST(PulseStreams, ReadsTheSinkInputsAndSinks) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<SinkInput> inputs;
  };
  // In the last case entry 6 alone is kept: it has both ids, while its absent sink reads as 0 and
  // its numeric application name as empty. Entry 5 lacks an object id, `x` is not a number, and
  // 4294967296 does not fit 32 bits.
  const std::vector<Case> cases = {
      {"captured listing",
       kSinkInputs,
       {{65, 56, 44, "", 536870915U}, {83, 37, 58, "pw-play", std::nullopt}}},
      {"no streams", "[]\n", {}},
      {"entries without a numeric index or object id are left out",
       R"([{"index":5,"sink":1,"properties":{}},{"index":"x","properties":{"object.id":"9"}},)"
       R"({"index":6,"properties":{"object.id":"10","application.name":7}},)"
       R"({"index":4294967296,"properties":{"object.id":"11"}}])",
       {{6, 10, 0, "", std::nullopt}}},
  };
  for (const Case& c : cases) {
    auto inputs = parse_sink_inputs(c.json);
    ASSERT_TRUE(inputs) << c.name << ": " << inputs.error().to_string();
    EXPECT_EQ(*inputs, c.inputs) << c.name;
  }
  // Output that cannot be read is an error and not an empty list, which would look like a server
  // with no streams. Valid JSON that is not a list is refused as well.
  EXPECT_EQ(parse_sink_inputs("").error().to_string(),
            "subprocess: pactl list sink-inputs: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_sink_inputs("{}").error().to_string(),
            "subprocess: pactl list sink-inputs: the output is not a list");

  using Sinks = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(parse_sink_names(kShortSinks), (Sinks{{44, "t_out"}, {58, "tamsu-capture"}}));
  // A line counts when it has both a number and a name, so of these four lines only the one for
  // sink 9 is left.
  EXPECT_EQ(parse_sink_names("x\ty\n7\n\n9\tz\n"), (Sinks{{9, "z"}}));
  // Names may hold spaces: the listing's fields are tab-separated.
  const std::string spaced = "43\tVirtual Mic In\tPipeWire\tfloat32le 2ch 48000Hz\tIDLE\n";
  EXPECT_EQ(parse_sink_names(spaced), (Sinks{{43, "Virtual Mic In"}}));
  // The name is compared whole, so a sink whose name merely starts with the wanted text does not
  // count as listed.
  EXPECT_TRUE(sink_listed(spaced, "Virtual Mic In"));
  EXPECT_FALSE(sink_listed(spaced, "Virtual"));
}

// Where `wpctl` cannot move streams: the listing above with the loopback,
// pw-play back on t_out, and three more streams: one on the capture sink,
// one without an application name and one that refuses to move.
std::string pulse_streams(std::string_view pw_play_sink) {
  // The loopback, which comes first, plays into sink 44, so the first match of `"sink":58` is
  // pw-play's. Its nine characters are replaced by the sink asked for; with 58 the text stays the
  // same.
  std::string listing = kSinkInputs;
  listing.replace(listing.find(R"("sink":58)"), 9, std::string(R"("sink":)").append(pw_play_sink));
  // Takes off the closing bracket of the list, so that three more entries can be appended; the
  // last of them brings the bracket back.
  listing.pop_back();
  return listing + R"(,{"index":90,"owner_module":null,"sink":58,)"
                   R"("properties":{"application.name":"Browser","object.id":"70"}},)"
                   R"({"index":91,"owner_module":null,"sink":44,"properties":{"object.id":"71"}},)"
                   R"({"index":92,"owner_module":null,"sink":44,)"
                   R"("properties":{"application.name":"Music","object.id":"72"}}])";
}

TEST(RouteAppStreams, WithoutWpctlMovePipeWirePulseMovesThemByIndexAndChecks) {
  FakeSoundTools tools;
  use_mover(tools, StreamMover::Pactl);
  // pw-play is on the capture sink from the first look after its move on.
  tools.answer_nth("pactl.-f", 1, pulse_streams("44"));
  // Answers each stream listing after the first, so pw-play is seen on sink 58 while Music remains
  // on 44.
  tools.answer("pactl.-f", pulse_streams("58"));
  // Both `pactl list` readers get both listings; each takes its own lines.
  tools.answer("pactl.list", std::string(kShortSinks) + kLoopbackModules);
  // The second move is the one for Music, index 92.
  tools.answer_nth("pactl.move-sink-input", 2, "", "Failure: No such entity\n", 1);
  common::FakeClock clock;
  common::FakeSleeper sleeper(clock);
  log::Capture logs;
  auto routed = route_app_streams("tamsu-capture", "", sleeper);
  ASSERT_TRUE(routed) << routed.error().to_string();
  // The result names the stream by its PipeWire id 37, although the move used index 83, and gives
  // the sink by its server name t_out.
  EXPECT_EQ(*routed, (std::vector<RoutedStream>{{37, "t_out"}}));
  // After an accepted move the sinks and streams are listed again, as acceptance alone does not
  // show where the stream plays. The refused move of 92 is not followed by such a check.
  EXPECT_EQ(tools.calls(), (Calls{kListSinkInputs, kListSinks, kListModules,
                                  "pactl [move-sink-input] [83] [tamsu-capture] LC_ALL=xx_TEST",
                                  kListSinks, kListSinkInputs,
                                  "pactl [move-sink-input] [92] [tamsu-capture] LC_ALL=xx_TEST"}));
  // The first check finds the stream moved, so no waiting is asked for.
  EXPECT_TRUE(sleeper.requested().empty());
  EXPECT_EQ(logs.count("moved stream 37 (pw-play) from t_out to tamsu-capture"), 1);
  EXPECT_EQ(logs.count("stream 56 () not routed: skipped, the capture sink's own loopback"), 1);
  EXPECT_EQ(logs.count("stream 70 (Browser) not routed: skipped, already on the capture sink"), 1);
  EXPECT_EQ(logs.count("stream 71 () not routed: skipped, no application name"), 1);
  EXPECT_EQ(logs.count("could not move stream 72 (Music): Failure: No such entity\n"), 1);

  // Streams are named by their PipeWire id, not their index.
  EXPECT_EQ(route_stream("tamsu-capture", 83, "", sleeper).value(), std::nullopt);
  EXPECT_EQ(logs.count("stream 83 not routed: not found in pactl list sink-inputs"), 1);
  // A move the server accepts but never carries out: 24 tries, each looked
  // at for about 200 ms.
  EXPECT_EQ(route_stream("tamsu-capture", 72, "", sleeper).value(), std::nullopt);
  EXPECT_EQ(logs.count("could not move stream 72 (Music): the server did not relink it"), 1);
  // Each try looks three times with a wait of 100 ms between the looks, which makes two waits.
  // With 24 tries that is 48 waits, or 4.8 s, and none of the earlier moves added to them.
  EXPECT_EQ(sleeper.requested(), std::vector<std::chrono::nanoseconds>(48, 100ms));

  tools.clear_calls();
  // An id that is not listed gives false after one listing and no move command; it is not an
  // error.
  EXPECT_EQ(move_stream("tamsu-capture", 99, "Gone", "t_out", sleeper).value(), false);
  EXPECT_EQ(logs.count("could not move stream 99 (Gone): no such playback stream"), 1);
  EXPECT_EQ(move_stream("tamsu-capture", 37, "pw-play", "t_out", sleeper).value(), true);
  // The first listing belongs to stream 99. The second finds index 83 for id 37, and the last two
  // commands check the move.
  EXPECT_EQ(tools.calls(), (Calls{kListSinkInputs, kListSinkInputs,
                                  "pactl [move-sink-input] [83] [tamsu-capture] LC_ALL=xx_TEST",
                                  kListSinks, kListSinkInputs}));

  // A listing that fails makes the routing fail, with the tool's own message in the error.
  tools.answer("pactl.-f", "", "Connection failure: Connection refused\n", 1);
  auto failed = route_app_streams("tamsu-capture", "", sleeper);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "subprocess: pactl list sink-inputs: Connection failure: Connection refused\n");
  forget_stream_mover();
}

// The server ignores the first move and carries out the second: the stream
// plays unrecorded until it is asked again, which comes 200 ms on.
TEST(RouteStream, AMoveTheServerIgnoredIsAskedAgainSoon) {
  FakeSoundTools tools;
  use_mover(tools, StreamMover::Pactl);
  // The routing's own look and the first move's three checks find pw-play
  // where it played; the second move's first check finds it moved.
  for (int nth = 1; nth <= 4; ++nth) tools.answer_nth("pactl.-f", nth, pulse_streams("44"));
  // From the fifth listing on pw-play is on the capture sink, which is the first look after the
  // second move.
  tools.answer("pactl.-f", pulse_streams("58"));
  tools.answer("pactl.list", std::string(kShortSinks) + kLoopbackModules);
  common::FakeClock clock;
  common::FakeSleeper sleeper(clock);
  log::Capture logs;
  EXPECT_EQ(route_stream("tamsu-capture", 37, "", sleeper).value(), "t_out");
  const std::string move = "pactl [move-sink-input] [83] [tamsu-capture] LC_ALL=xx_TEST";
  const Calls calls = tools.calls();
  // Two moves in all: the one the server ignored and the one that took effect, after which no more
  // are sent.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), move), 2);
  // Both waits lie between the three looks of the first move, 200 ms together; the second move
  // needs none.
  EXPECT_EQ(sleeper.requested(), std::vector<std::chrono::nanoseconds>(2, 100ms));
  EXPECT_EQ(logs.count("moved stream 37 (pw-play) from t_out to tamsu-capture"), 1);
  forget_stream_mover();
}

TEST(RestoreRoutedStreams, WithoutWpctlMoveEachGoesBackToItsSinkByName) {
  FakeSoundTools tools;
  use_mover(tools, StreamMover::Pactl);
  // In the first listing pw-play is still on the capture sink; the later ones show it back on 44,
  // so the check after the move succeeds.
  tools.answer_nth("pactl.-f", 1, kSinkInputs);
  tools.answer("pactl.-f", pulse_streams("44"));
  tools.answer("pactl.list", kShortSinks);
  common::FakeClock clock;
  common::FakeSleeper sleeper(clock);
  // No previous target, or gone: nothing to move.
  restore_routed_streams({{37, "t_out"}, {56, ""}, {99, "t_out"}}, sleeper);
  // One move for three entries, sent to the sink's name rather than a number as with `wpctl`. The
  // sink listing after it tells that t_out is 44, the number the stream listing uses.
  EXPECT_EQ(tools.calls(),
            (Calls{kListSinkInputs, "pactl [move-sink-input] [83] [t_out] LC_ALL=xx_TEST",
                   kListSinks, kListSinkInputs}));

  tools.clear_calls();
  tools.answer("pactl.-f", "", "Connection failure\n", 1);
  restore_routed_streams({{37, "t_out"}}, sleeper);
  // When the streams cannot be listed, index 83 cannot be found for id 37, so no move is tried.
  EXPECT_EQ(tools.calls(), (Calls{kListSinkInputs}));
  forget_stream_mover();
}

}  // namespace
}  // namespace tamsu::audio
