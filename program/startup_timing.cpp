// Times the shipped program's start: from its exec to the main window's
// first paint after the page's load is committed, as the program itself
// logs it ("[startup] first paint after {} ms"). Ten starts on a fresh home
// folder each, then ten on a profile whose passphrase vault is locked; a
// private X server and session bus serve them all.
//   tamsu-startup-timing PROGRAM [STARTS]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tamsu/records/key_set.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace {

using tamsu::shell::testing::ChildProcess;
using tamsu::shell::testing::DesktopSession;
using tamsu::shell::testing::Environment;

// one_start parses the number straight after this text, so the text has to match the program's log
// line up to and including the last space.
constexpr std::string_view kMarker = "[startup] first paint after ";

// Joins the files under `logs` in whatever order the directory yields them. Through `ec`, a folder
// the program has not made yet gives an empty string, so polling can begin right after the spawn.
std::string logs_in(const std::filesystem::path& profile) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(profile / "logs", ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    all += bytes.str();
  }
  return all;
}

// The milliseconds of one start; none when it did not paint within 60 s.
std::optional<long long> one_start(const std::string& program, const Environment& env,
                                   const std::filesystem::path& profile) {
  auto child = ChildProcess::spawn({program}, env);
  if (!child) return std::nullopt;
  for (int i = 0; i < 1200; ++i) {
    const std::string logs = logs_in(profile);
    // The first match counts, so the profile must hold no log of an earlier start. Parsing stops
    // at the first non-digit: "first paint after 412 ms" gives 412.
    if (const std::size_t at = logs.find(kMarker); at != std::string::npos) {
      child->kill_now();
      return std::stoll(logs.substr(at + kMarker.size()));
    }
    // The pause delays only the noticing of the line. The measured time is the program's own
    // figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child->kill_now();
  return std::nullopt;
}

// Takes the times by value because it sorts them. The empty case returns first, since the median
// and `back()` need an element.
void report(const char* name, std::vector<long long> times) {
  if (times.empty()) {
    std::printf("%s: no start painted\n", name);
    return;
  }
  std::sort(times.begin(), times.end());
  // With an even count the two middle values are averaged in whole milliseconds: 410, 421, 424,
  // 450 gives (421 + 424) / 2 = 422.
  const long long median = times.size() % 2 == 1
                               ? times[times.size() / 2]
                               : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf("%s: starts=%zu median=%lld ms max=%lld ms (each:", name, times.size(), median,
              times.back());
  for (long long t : times) std::printf(" %lld", t);
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tamsu-startup-timing PROGRAM [STARTS]\n");
    return 2;
  }
  const std::string program = argv[1];
  // Text that is not a number reads as 0 and is raised to 1, as is a negative count.
  const int starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  tamsu::testing::TempDir root("tamsu-startup-timing");
  auto desktop = DesktopSession::start(root.path());
  if (!desktop) {
    std::fprintf(stderr, "desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  std::printf("processors: %u\n", std::thread::hardware_concurrency());

  std::vector<long long> fresh;
  for (int i = 0; i < starts; ++i) {
    // Made inside the loop, so one start's log cannot be taken for the next one's.
    tamsu::testing::TempDir home("tamsu-timing-home");
    Environment env = (*desktop)->environment();
    env["HOME"] = home.path().string();
    // Without this variable the data folder falls back to `.local/share` under HOME, which is
    // where one_start looks for the logs.
    env.erase("XDG_DATA_HOME");
    env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    if (auto ms = one_start(program, env, home.path() / ".local" / "share" / "tamsu"))
      fresh.push_back(*ms);
  }
  report("fresh home", fresh);

  auto sealed =
      tamsu::vault::seal_key_set(tamsu::records::DecryptedKeys{}, "Vq7-plinth-Marrow-9zebra-quill");
  if (!sealed) {
    std::fprintf(stderr, "vault: %s\n", sealed.error().text.c_str());
    return 1;
  }
  std::vector<long long> locked;
  for (int i = 0; i < starts; ++i) {
    tamsu::testing::TempDir home("tamsu-timing-home");
    const std::filesystem::path profile = home.path() / "profile";
    std::filesystem::create_directories(profile);
    // The temporary stream closes at the end of this statement, so the vault is fully written
    // before the program starts.
    std::ofstream(profile / "keys.vault.json", std::ios::binary) << *sealed;
    Environment env = (*desktop)->environment();
    env["HOME"] = home.path().string();
    env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    env["TAMSU_PROFILE_DIR"] = profile.string();
    if (auto ms = one_start(program, env, profile)) locked.push_back(*ms);
  }
  report("locked vault", locked);
  // A start that did not paint added no time, so nine times out of ten starts give status 1.
  return fresh.size() == static_cast<std::size_t>(starts) &&
                 locked.size() == static_cast<std::size_t>(starts)
             ? 0
             : 1;
}
