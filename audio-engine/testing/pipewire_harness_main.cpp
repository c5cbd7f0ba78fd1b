// The main of test programs that use the private PipeWire server: the
// program runs on a private session bus, and one server serves all its tests.
#include <gtest/gtest.h>

#include "tamsu/testing/pipewire_harness.hpp"

int main(int argc, char** argv) {
  tamsu::testing::reexec_under_private_session_bus(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tamsu::testing::PipeWireEnvironment);
  return RUN_ALL_TESTS();
}
