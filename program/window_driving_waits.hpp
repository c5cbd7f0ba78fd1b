// How long a window test waits, and for what: the page's first load, each
// step, the frame shown, and the profile let go by a program that ended.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tamsu::shell::testing {

// A walk's waits: the page's first load and each step after it; and the
// test of a page that has started (the frame's build stamp is drawn).
inline constexpr std::chrono::milliseconds kLoad{15000};
inline constexpr std::chrono::seconds kStep{20};
inline constexpr const char* kReady =
    "return !!document.querySelector('[data-testid=\"build-stamp\"]')";

// The frame's rail, as a user past the first run sees it.
inline constexpr const char* kFrameShown =
    "return !window.beforeReload && !!document.querySelector('.rail [data-nav=\"library\"]')";

// Waits until no program holds the profile (its instance lock let go): a
// program told to end may still be stopping its services when the test
// starts the next one, which would then be turned away as a second copy.
// False when the lock is still held after `within`.
inline bool until_the_profile_is_free(const std::filesystem::path& profile,
                                      std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const int fd = ::open((profile / "tamsu.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tamsu::shell::testing
