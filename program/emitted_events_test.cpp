/*
 * Checks the scan on short snippets of C++ and the table comparison on hand-made events. Snippets
 * go through add() and events() together, so tokens, shapes and constants are tested as one path
 * and not by themselves. The folder walk is not exercised here.
 */
#include "emitted_events.hpp"

#include <gtest/gtest.h>

namespace tamsu::program {
namespace {

// A new scan for each snippet keeps constants of one case from resolving names in another.
std::vector<std::string> names_in(std::string_view text) {
  EmittedEventScan scan;
  scan.add("a.cpp", text);
  std::vector<std::string> names;
  for (const EmittedEvent& event : scan.events()) names.push_back(event.name);
  return names;
}

TEST(EmittedEvents, NamesAreReadFromTheEmitCallsOfEachForm) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {R"(shell.emit_all("recording:snapshot", payload);)", {"recording:snapshot"}},
      {R"((void)shell.emit_to("main", "tamsu://close/ask", "null");)", {"tamsu://close/ask"}},
      {R"(app_events.try_send({"recording:mic-level", mic_level_payload(peak)});)",
       {"recording:mic-level"}},
      {R"(auto s = events.send({"engine-switched", payload(track)});)", {"engine-switched"}},
      {R"(shell->emit_all(fmt::format("mic-meter-error:{}", id), text);)", {"mic-meter-error:*"}},
      {"std::string mic_level_event_name(std::string_view id) {\n"
       "  return fmt::format(\"mic-level:{}\", id);\n}",
       {"mic-level:*"}},
      {"constexpr std::string_view kNoMicEvent = \"hotkey:no-mic\";\n"
       "(void)shell.emit_all(kNoMicEvent, \"null\");",
       {"hotkey:no-mic"}},
      {R"(if (machine) { event = "machine-settings:changed"; } else { event = "settings:changed"; })",
       {"machine-settings:changed", "settings:changed"}},
      // Neither payloads, labels nor log lines about an event are events.
      {"shell.emit_all(event, R\"({\"state\":\"recording\"})\");\n"
       "TAMSU_WARN(kTarget, \"failed to emit transcript:segment: {}\", e);\n"
       "// shell.emit_all(\"commented:out\", \"null\");\n"
       "auto mic = name(\"mic-meter\"); if (a == b) {}",
       {}},
      // A call of a function named for an event name names nothing itself.
      {R"(auto name = mic_level_event_name("r-1");)", {}},
  };
  // Whole vectors are compared, so order and repeats count too; an empty list means that nothing
  // may be found.
  for (const auto& [text, names] : cases) EXPECT_EQ(names_in(text), names) << text;
}

TEST(EmittedEvents, ARowEndingInAStarHoldsItsPrefix) {
  // The first equals the row, the second starts with "mic-level:", and the third holds "mic-level"
  // only at its end, which is no prefix match.
  const std::vector<EmittedEvent> emitted = {
      {"mic-level:*", "a.cpp:1"}, {"mic-level:m-1", "a.cpp:2"}, {"recording:mic-level", "b.cpp:3"}};
  const auto missing = events_missing_from(emitted, {"mic-level:*", "recording:snapshot"});
  // Stops the test here on a wrong size, since missing[0] needs an element.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].name, "recording:mic-level");
  EXPECT_EQ(missing[0].where, "b.cpp:3");
}

}  // namespace
}  // namespace tamsu::program
