// Which update address the profile may keep: the check asks only the
// address the user set, so the address itself must not leak the request.
#pragma once

#include <string_view>

namespace tamsu::desktop {

// https, or http to the loopback address (127.0.0.1, ::1) without
// credentials.
bool update_address_allowed(std::string_view url);

}  // namespace tamsu::desktop
