// Runs a removal of many folders in a child process and kills it (SIGKILL,
// no clean-up) at the moment one of the watched folders holds some but not
// all of them, so a test can look at what a kill in the middle leaves.
//
//   auto killed = syncsafe::testing::kill_part_way(
//       {session / "chunks"}, 3000, [&] { return remove_session_dir(root, session).has_value(); });
//   ASSERT_TRUE(killed) << killed.error();
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tamsu::syncsafe::testing {

// `work` runs in the forked child (its answer becomes the exit status);
// each of `folders` is watched for a count of subfolders strictly between 0
// and `total`. The error says why no kill landed part way: the child ended
// first, or could not be started or killed.
[[nodiscard]] std::expected<void, std::string> kill_part_way(
    const std::vector<std::filesystem::path>& folders, int total,
    const std::function<bool()>& work);

}  // namespace tamsu::syncsafe::testing
