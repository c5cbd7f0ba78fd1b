/*
 * Makes the client that streams live audio to the local transducer, and leaves its maker in the
 * shell's states for other code to look up by type.
 */
#include "tamsu/app/recording/transducer_clients.hpp"

#include <memory>

#if TAMSU_WITH_TRANSDUCER
#include "tamsu/providers-local/transducer.hpp"
#include "tamsu/providers-local/transducer_model.hpp"
#endif

namespace tamsu::app {

TransducerClientMaker transducer_client_maker() {
#if TAMSU_WITH_TRANSDUCER
  return
      [](runtime::Runtime& runtime,
         const models::LiveEnginePlan& plan) -> std::shared_ptr<providers_local::StreamingClient> {
        return std::make_shared<providers_local::TransducerStreamingClient>(
            runtime, plan.model, providers_local::live_transducer_loader(plan.model_path));
      };
#else
  return {};
#endif
}

void register_transducer_clients(ShellPort& shell) {
  TransducerClientMaker make = transducer_client_maker();
  // The maker is empty in a build without the transducer, and then the states get no
  // TransducerClients at all.
  if (!make) return;
  (void)shell.states().manage(
      std::make_shared<TransducerClients>(TransducerClients{std::move(make)}));
}

}  // namespace tamsu::app
