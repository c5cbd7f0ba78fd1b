#include "tamsu/app/runtime_tasks.hpp"

namespace tamsu::app {
namespace {

// A free coroutine, so the work lives in the coroutine frame rather than in
// a lambda object the runtime may drop before the task ends.
boost::asio::awaitable<void> run_command(runtime::Runtime* rt, std::function<void()> work,
                                         runtime::CancellationToken token) {
  auto done = co_await rt->spawn_blocking(std::move(work)).result(token);
  (void)done;
}

}  // namespace

TaskSpawner runtime_task_spawner(runtime::Runtime& rt) {
  return [rt = &rt](std::function<void()> work) {
    rt->spawn("command", [rt, work = std::move(work)](runtime::CancellationToken token) {
      return run_command(rt, work, std::move(token));
    });
  };
}

}  // namespace tamsu::app
