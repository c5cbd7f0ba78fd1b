// Asynchronous commands run as tasks of the runtime.
#pragma once

#include "tamsu/app/commands.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::app {

// Each asynchronous call becomes a runtime task whose handler runs on the
// blocking pool, so a slow handler never holds a worker. The runtime must
// outlive the dispatcher.
TaskSpawner runtime_task_spawner(runtime::Runtime& rt);

}  // namespace tamsu::app
