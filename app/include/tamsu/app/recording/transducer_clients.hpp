// The live transducer's streaming client for the running program. The
// transducer runs on onnxruntime, which the command layer does not link;
// the program registers this maker at start-up and recordings whose live
// engine plan names the transducer find it (`TransducerClients`).
//
//   tamsu::app::register_transducer_clients(shell);
#pragma once

#include "tamsu/app/recording/recording_capture.hpp"
#include "tamsu/app/shell_port.hpp"

namespace tamsu::app {

// A client over the plan's model folder, named by its catalogue id; empty
// in a build without onnxruntime.
TransducerClientMaker transducer_client_maker();

// Registers `TransducerClients` with the maker above; nothing in a build
// without onnxruntime.
void register_transducer_clients(ShellPort& shell);

}  // namespace tamsu::app
