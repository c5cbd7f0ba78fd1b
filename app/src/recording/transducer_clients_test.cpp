/*
 * Registers the maker in an in-memory shell and checks that the client it builds reports the
 * transducer provider and the plan's model.
 */
#include "tamsu/app/recording/transducer_clients.hpp"

#include <gtest/gtest.h>

#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

TEST(TransducerClients, TheRegisteredMakerBuildsTheTransducerOfThePlan) {
  InMemoryShell shell;
  register_transducer_clients(shell);
  auto clients = shell.states().get<TransducerClients>();
  ASSERT_TRUE(clients && clients->make);

  auto runtime = runtime::Runtime::create(runtime::RuntimeOptions{});
  ASSERT_TRUE(runtime);
  models::LiveEnginePlan plan;
  plan.kind = models::LiveEngineKind::Transducer;
  plan.model = "nemotron-speech-streaming-en-0.6b";
  // The client is built although this path holds no model: the maker only wraps the path in a
  // loader.
  plan.model_path = "/nonexistent/models/nemotron";
  auto client = clients->make(*runtime, plan);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->provider(), providers_local::kTransducerProvider);
  EXPECT_EQ(client->model(), plan.model);
  (void)runtime->shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace tamsu::app
