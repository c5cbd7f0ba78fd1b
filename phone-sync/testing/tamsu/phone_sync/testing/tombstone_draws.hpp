// For tests of the tombstone counter: the numbers this process has handed
// out are kept in memory beside the counter file.
#pragma once

namespace tamsu::phone_sync::testing {

// Forgets what this process gave out, as a restart would.
void forget_tombstone_draws();

}  // namespace tamsu::phone_sync::testing
