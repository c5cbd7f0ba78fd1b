// A process killed while it creates sealed streams must leave each stream
// either absent or with its header: an empty file would read as a complete,
// empty stream and hide that the recording's audio is gone.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

// Tells the parent through `ready` once the first stream exists, so that
// every kill lands among creations even on a loaded machine.
[[noreturn]] void create_streams_forever(const fs::path& folder, int ready) {
  for (int i = 0;; ++i) {
    const fs::path path = folder / ("chunk-" + std::to_string(i) + ".wav");
    auto writer = create_session_file_writer(path, path, PcmFormat{16000, 1, 16});
    if (!writer) _exit(3);
    if (i == 0 && ::write(ready, "r", 1) != 1) _exit(4);
  }
}

// Waits up to ten seconds for the child's first stream.
bool first_stream_created(int ready) {
  pollfd fd{ready, POLLIN, 0};
  char byte = 0;
  return ::poll(&fd, 1, 10'000) == 1 && ::read(ready, &byte, 1) == 1;
}

class StreamCreationCrash : public testing::SessionFixture {};

TEST_F(StreamCreationCrash, KilledWriterLeavesNoFileOrAHeaderNeverAnEmptyFile) {
  const fs::path folder = session("killed");
  // The child inherits the process's sealing state with the folder's key.
  ASSERT_TRUE(sealing_state().ensure_session_key(folder));
  std::mt19937 random(4242);
  std::uniform_int_distribution<int> delay_us(200, 3000);
  int streams = 0;
  for (int round = 0; round < 40; ++round) {
    const fs::path round_folder = folder / ("round-" + std::to_string(round));
    fs::create_directories(round_folder);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) create_streams_forever(round_folder, ready[1]);
    ::close(ready[1]);
    const bool started = first_stream_created(ready[0]);
    ::close(ready[0]);
    if (!started) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(started) << "no stream was created in round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    for (const auto& entry : fs::directory_iterator(round_folder)) {
      const std::string name = entry.path().filename().string();
      // Temporary siblings of killed writers are allowed; they never carry
      // a stream's name.
      if (name.find(".tmp.") != std::string::npos) continue;
      ++streams;
      const std::string bytes = read_text(entry.path());
      ASSERT_GE(bytes.size(), kStreamHeaderSize) << name << " in round " << round;
      EXPECT_EQ(bytes.substr(0, 4), "TSS1") << name;
    }
  }
  // The first stream of every round was complete before its kill.
  EXPECT_GE(streams, 40);
}

}  // namespace
}  // namespace tamsu::sealfile
