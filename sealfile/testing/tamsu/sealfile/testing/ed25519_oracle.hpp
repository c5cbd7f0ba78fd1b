// libsodium's Ed25519 (python3-nacl under Debian's interpreter) as the
// oracle that our signatures and verdicts are compared with.
//
//   auto answers = ed25519_oracle({"sign <seed hex> <message hex>",
//                                  "verify <key hex> <signature hex> <message hex>"});
//   // answers: {"<signature hex>", "1"}   ("-" stands for empty bytes)
#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tamsu/common/child_process.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sealfile::testing {

// One answer per line, or none when the oracle could not run.
inline std::optional<std::vector<std::string>> ed25519_oracle(
    const std::vector<std::string>& lines) {
  tamsu::testing::TempDir dir("tamsu-ed25519-oracle");
  const auto cases = dir.path() / "cases.txt";
  {
    std::ofstream out(cases);
    for (const std::string& line : lines) out << line << '\n';
  }
  common::ChildCommand command{.program = TAMSU_DEBIAN_PYTHON,
                               .args = {TAMSU_ED25519_ORACLE, cases.string()}};
  auto ran = common::run_child(command, std::chrono::seconds(60));
  if (!ran || !ran->status.success()) return std::nullopt;
  std::vector<std::string> answers;
  std::istringstream in(ran->stdout_bytes);
  for (std::string answer; std::getline(in, answer);) answers.push_back(answer);
  if (answers.size() != lines.size()) return std::nullopt;
  return answers;
}

}  // namespace tamsu::sealfile::testing
