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

// The registry's side of "the request made last for an id wins", with the
// requests' numbers as the dispatcher hands them out: a start or a stop
// that a later request for its id has overtaken changes nothing, and
// requests without numbers are each taken as the latest.
TEST(PreviewMeterRegistry, ARequestALaterOneForItsIdOvertookChangesNothing) {
  PreviewMeterRegistry registry;
  // A stop numbered 2 ran before the start numbered 1 it came after.
  EXPECT_FALSE(registry.remove("a", 2));
  auto [a_stop, a_meter] = runtime::unbounded_channel<audio::MeterStop>();
  EXPECT_EQ(registry.replace("a", std::move(a_stop), 1), std::nullopt);
  EXPECT_EQ(registry.count(), 0u);
  EXPECT_EQ(a_meter.try_recv().error(), runtime::ErrorKind::closed);
  // A start after that stop still starts.
  auto [again_stop, again_meter] = runtime::unbounded_channel<audio::MeterStop>();
  EXPECT_TRUE(registry.replace("a", std::move(again_stop), 3).has_value());
  EXPECT_EQ(registry.request_ids(), std::vector<std::string>{"a"});

  // A stop numbered 4 that runs after the start numbered 5 leaves that
  // meter running; the stop numbered 6 ends it.
  auto [b_stop, b_meter] = runtime::unbounded_channel<audio::MeterStop>();
  ASSERT_TRUE(registry.replace("b", std::move(b_stop), 5).has_value());
  EXPECT_FALSE(registry.remove("b", 4));
  EXPECT_EQ(b_meter.try_recv().error(), runtime::ErrorKind::empty);
  EXPECT_TRUE(registry.remove("b", 6));
  EXPECT_TRUE(b_meter.try_recv().has_value());

  // A meter that ended on its own keeps its start's number: an older start
  // that runs after it starts nothing.
  auto [c_stop, c_meter] = runtime::unbounded_channel<audio::MeterStop>();
  const auto c_token = registry.replace("c", std::move(c_stop), 8);
  ASSERT_TRUE(c_token.has_value());
  registry.remove_own("c", *c_token);
  auto [old_stop, old_meter] = runtime::unbounded_channel<audio::MeterStop>();
  EXPECT_EQ(registry.replace("c", std::move(old_stop), 7), std::nullopt);

  // Without numbers (outside a dispatcher) each request is the latest.
  EXPECT_FALSE(registry.remove("d"));
  auto [d_stop, d_meter] = runtime::unbounded_channel<audio::MeterStop>();
  EXPECT_TRUE(registry.replace("d", std::move(d_stop)).has_value());
  EXPECT_EQ(registry.request_ids(), (std::vector<std::string>{"a", "d"}));
}

}  // namespace
}  // namespace tamsu::app
