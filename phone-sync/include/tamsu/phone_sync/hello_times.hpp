// When each paired phone last said hello, for the sync status. The file
// "sync.{slug}.hellos.json" is a status record: an invalid file reads as
// empty, and the next hello rewrites it with that one phone. Every
// read-modify-write holds the hello-times lock; readers look without it.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/sync_status.hpp"

namespace tamsu::phone_sync {

std::filesystem::path hello_times_path(const profile::AppState& state);

// Empty unless the file is one JSON object of signed 64-bit integers.
records::HelloTimes read_hello_times(const std::filesystem::path& path);

// The state's wall clock in whole seconds (0 before 1970) as the phone's last
// hello; a failed write is logged and the hello goes on.
void record_hello(const profile::AppState& state, std::string_view device_id);

// Keeps only the listed phones and writes the file whatever went.
void prune_hello_times(const profile::AppState& state, std::span<const std::string> keep);

}  // namespace tamsu::phone_sync
