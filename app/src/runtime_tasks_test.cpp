/*
 * Runs an asynchronous dispatcher command through runtime_task_spawner on a real runtime. One call
 * must be answered from another thread, and one without its required argument must be refused
 * through the same responder. Answers travel from the responder's callbacks through promises to
 * futures the test waits on.
 */
#include "tamsu/app/runtime_tasks.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTasks, AsynchronousCommandsAreAnsweredFromARuntimeTask) {
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{});
  ASSERT_TRUE(rt.has_value());
  InMemoryShell shell;
  DispatcherConfig config;
  config.shell = &shell;
  config.spawn = runtime_task_spawner(*rt);
  std::thread::id caller = std::this_thread::get_id();
  config.commands.push_back({"diarize_count",
                             CommandMode::Async,
                             {{"sessionId", ArgType::Text}},
                             {},
                             false,
                             [caller](CommandContext& ctx) -> CommandResult {
                               // Work run on the calling thread ends in an error, so the first
                               // answer can resolve only if the spawner moved it elsewhere.
                               if (std::this_thread::get_id() == caller)
                                 return std::unexpected(std::string("inline"));
                               return to_json_text(json::JsonValue(ctx.text("sessionId")));
                             }});
  Dispatcher dispatcher(std::move(config));

  std::vector<std::future<std::pair<bool, std::string>>> answers;
  for (std::string payload : {R"j({"sessionId":"s-1"})j", "{}"}) {
    // Shared by both callbacks, and alive after this loop turn, since the answer may come later
    // from another thread.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    answers.push_back(promise->get_future());
    InvokeCall call{"diarize_count", Payload(*json::parse_json(payload)), "main",
                    Responder(
                        [promise](JsonText t) {
                          promise->set_value({true, t.text});
                        },
                        [promise](JsonText t) {
                          promise->set_value({false, t.text});
                        })};
    // True for the payload without sessionId as well: its refusal arrives through the responder,
    // not through this result.
    EXPECT_TRUE(dispatcher.invoke_handler(call));
  }
  // The bounded wait makes a lost answer a failure; get() alone would block forever.
  ASSERT_EQ(answers[0].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answers[0].get(), std::make_pair(true, std::string(R"j("s-1")j")));
  ASSERT_EQ(answers[1].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(
      answers[1].get().second,
      R"j("invalid args `sessionId` for command `diarize_count`: command diarize_count missing required key sessionId")j");
  rt->shutdown(1s);
}

}  // namespace
}  // namespace tamsu::app
