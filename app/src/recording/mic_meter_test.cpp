#include "tamsu/app/recording/mic_meter.hpp"

#include <gtest/gtest.h>

#include "tamsu/app/recording/recording_commands.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

// An id the meter refuses is answered as an error at once, by the start
// and the stop alike: no meter thread, no registration, no event, and no
// answer or log line that echoes a huge id whole.
TEST(MicMeterCommands, ARefusedRequestIdIsAnsweredAsAnError) {
  InMemoryShell shell;
  auto meters = std::make_shared<PreviewMeterRegistry>();
  shell.states().manage(meters);
  Dispatcher dispatcher(DispatcherConfig{&shell, {}, mic_meter_command_rows()});
  auto& registry = *meters;
  log::Capture capture;
  for (const char* command : {"start_mic_meter", "stop_mic_meter"}) {
    for (const std::string& id :
         {std::string(), std::string(65, 'a'), std::string("a b"), std::string("x:y"),
          std::string("\xC3\xA9"), std::string(1 << 20, 'x')}) {
      SCOPED_TRACE(std::string(command) + " " + id.substr(0, 80));
      std::optional<std::string> ok;
      std::optional<std::string> err;
      json::JsonValue::Object args{{"requestId", id}, {"sourceId", 7u}};
      invoke(dispatcher, InvokeCall{command, json::JsonValue(std::move(args)), "main",
                                    Responder([&](JsonText t) { ok = t.text; },
                                              [&](JsonText t) { err = t.text; })});
      EXPECT_FALSE(ok);
      ASSERT_TRUE(err);
      EXPECT_NE(err->find("is not 1 to 64 of A-Z, a-z, 0-9, _ and -"), std::string::npos) << *err;
      EXPECT_LT(err->size(), 400u);
      EXPECT_EQ(registry.count(), 0u);
      EXPECT_EQ(registry.live_threads(), 0u);
    }
  }
  for (const log::CapturedRecord& record : capture.records())
    EXPECT_LT(record.message.size(), 400u) << record.message.substr(0, 200);
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace tamsu::app
