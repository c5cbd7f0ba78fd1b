// Rows whose handlers write into the profile's files (settings, tags and
// contacts, a session's notes or speakers, a cut): each runs holding a pass
// of the profile's writer gate, so that no move copies the profile while
// it writes, and none writes while a move copies or after a move made,
// until the restart. An edit then would land in the folder left behind and
// be missing from the moved one; it is refused instead, with the gate's
// sentence, and nothing is written.
#pragma once

#include <string_view>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

// `handler` under a pass; `what` is the sentence a move started meanwhile
// is refused with ("settings are being saved — try again in a moment").
CommandHandler writes_profile(std::string_view what, CommandHandler handler);

}  // namespace tamsu::app
