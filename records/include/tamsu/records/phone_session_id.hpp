// The phone's session ids: "tamsu-" and 1 to 12 decimal digits whose number
// lies below 900,000,000,000 (the numbers above are kept for sessions
// renumbered on import). Every phone session id that names a file passes it
// first. Named apart from `syncsafe::is_valid_session_id`, the desktop's own
// folder rule, so that the two are never taken for each other.
#pragma once

#include <string_view>

namespace tamsu::records {

bool is_phone_session_id(std::string_view id);
// A desktop folder of a phone session renumbered on import: "tamsu-" and a
// number of that kept range, 900,000,000,000 to 999,999,999,999; a count,
// not the time the other session names hold.
bool is_renumbered_session_id(std::string_view id);

}  // namespace tamsu::records
