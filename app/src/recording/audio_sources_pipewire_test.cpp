/*
 * Runs the list_audio_sources command through a real dispatcher against a PipeWire server kept by
 * the test harness. The fixture registers an AudioSources object on the live graph, and call()
 * turns the command's reply or failure into a plain Answer. The single test first waits for its
 * devices to appear, then checks the rows and their raw text, and last stops the server to see the
 * failure.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/recording/audio_sources.hpp"
#include "tamsu/app/recording/recording_commands.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/pipewire_harness.hpp"

namespace tamsu::app {
namespace {

using tamsu::testing::PipeWireTest;

struct Answer {
  bool resolved = false;
  std::string text;
};

class ListAudioSources : public PipeWireTest {
 protected:
  void SetUp() override {
    PipeWireTest::SetUp();
    shell_.states().manage(std::make_shared<recording::AudioSources>(make_pipewire_source_graph()));
  }

  Answer call() {
    // Both callbacks share this object with call(), which copies it right after invoke returns.
    // The command therefore has to answer within invoke; otherwise the result would be an empty,
    // unresolved Answer.
    auto answer = std::make_shared<Answer>();
    InvokeCall invoke_call{"list_audio_sources", json::JsonValue(json::JsonValue::Object{}), "main",
                           Responder(
                               [answer](JsonText t) {
                                 *answer = {true, std::move(t.text)};
                               },
                               [answer](JsonText t) {
                                 *answer = {false, std::move(t.text)};
                               })};
    invoke(dispatcher_, std::move(invoke_call));
    return *answer;
  }

  // Declared before the dispatcher, which is built with the shell's address: members are made in
  // this order and destroyed in reverse.
  InMemoryShell shell_;
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, audio_source_command_rows()}};
};

// The pointer leads into rows, so it holds only while that value lives unchanged. Each row must
// have a string node_name, as the lookup is dereferenced without a check.
const json::JsonValue* row_named(const json::JsonValue& rows, std::string_view node_name) {
  for (const auto& row : *rows.as_list()) {
    if (*row.find("node_name")->as_string() == node_name) return &row;
  }
  return nullptr;
}

TEST_F(ListAudioSources, MicAndMonitorRowsThenTheServerGone) {
  tamsu::testing::ModuleScope devices(harness());
  auto sink = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(sink.has_value()) << sink.error();
  auto mic = harness().add_fake_microphone("t_mic");
  ASSERT_TRUE(mic.has_value()) << mic.error();

  json::JsonValue rows;
  // New nodes may show up in the graph after a delay, so the list is asked for up to 50 times, 100
  // ms apart, about five seconds in all. The last reply stays in rows for the checks after the
  // loop.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto answer = call();
    ASSERT_TRUE(answer.resolved) << answer.text;
    auto parsed = json::parse_json(answer.text);
    ASSERT_TRUE(parsed.has_value());
    rows = *parsed;
    if (row_named(rows, "t_mic") != nullptr && row_named(rows, "t_out.monitor") != nullptr) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto* mic_row = row_named(rows, "t_mic");
  const auto* monitor_row = row_named(rows, "t_out.monitor");
  ASSERT_NE(mic_row, nullptr);
  ASSERT_NE(monitor_row, nullptr);
  EXPECT_EQ(*mic_row->find("kind")->as_string(), "mic");
  EXPECT_EQ(*monitor_row->find("kind")->as_string(), "monitor");
  EXPECT_EQ(*monitor_row->find("description")->as_string(), "Monitor of Speakers");
  EXPECT_TRUE(monitor_row->find("id")->as_u64().has_value());
  EXPECT_EQ(contract_value_problems(dispatcher_.find("list_audio_sources")->reply, rows,
                                    contract_record_types()),
            std::vector<std::string>{});
  // The row's members in the interface's order.
  const auto text = call().text;
  // Order is checked on the raw text, because a lookup by name would not show it. Searching back
  // from node_name finds the row's opening brace, as a row holds no nested object.
  const auto at = text.find("\"node_name\":\"t_out.monitor\"");
  ASSERT_NE(at, std::string::npos);
  const auto start = text.rfind('{', at);
  EXPECT_EQ(text.substr(start, 6), "{\"id\":");
  EXPECT_LT(text.find("\"kind\"", start), at);
  EXPECT_GT(text.find("\"description\"", start), at);

  // The server is running again before the failure is checked, so the checks cannot leave the
  // harness without one.
  harness().stop_server();
  const auto failed = call();
  harness().start_server().value();
  EXPECT_FALSE(failed.resolved);
  EXPECT_NE(failed.text.find("list sources: PipeWire: "), std::string::npos) << failed.text;
  EXPECT_NE(failed.text.find("Recording"), std::string::npos) << failed.text;
}

}  // namespace
}  // namespace tamsu::app
