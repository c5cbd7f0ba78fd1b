/*
 * Sends request ids that must be refused through a Dispatcher over an in-memory shell and checks
 * that nothing is left behind. The registry goes into the shell's state before any call, and the
 * test keeps its own pointer to the same registry to read its counts afterwards.
 */
#include "tamsu/app/recording/mic_meter_commands.hpp"

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

// An id the meter refuses is answered as an error at once: no meter thread,
// no registration, no event.
TEST(MicMeterCommands, ARefusedRequestIdIsAnsweredAsAnError) {
  InMemoryShell shell;
  auto meters = std::make_shared<PreviewMeterRegistry>();
  shell.states().manage(meters);
  Dispatcher dispatcher(DispatcherConfig{&shell, {}, mic_meter_command_rows()});
  auto& registry = *meters;
  // Each id breaks the rule differently: empty, 65 characters where 64 is the limit, a space, a
  // colon, and one letter outside ASCII.
  for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("a b"),
                                std::string("x:y"), std::string("\xC3\xA9")}) {
    SCOPED_TRACE(id);
    std::optional<std::string> ok;
    std::optional<std::string> err;
    json::JsonValue::Object args{{"requestId", id}, {"sourceId", 7u}};
    invoke(dispatcher, InvokeCall{"start_mic_meter", json::JsonValue(std::move(args)), "main",
                                  Responder([&](JsonText t) { ok = t.text; },
                                            [&](JsonText t) { err = t.text; })});
    EXPECT_FALSE(ok);
    // Stops the test here when no error came, because the next check dereferences err.
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("is not 1 to 64 of A-Z, a-z, 0-9, _ and -"), std::string::npos) << *err;
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_EQ(registry.live_threads(), 0u);
  }
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace tamsu::app
