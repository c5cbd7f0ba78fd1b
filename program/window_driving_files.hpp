// The files and sockets around a window test's program: attributes the
// file system holds a file to, the program's log text, and a port held
// from it.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tamsu/testing/speech_audio.hpp"

namespace tamsu::shell::testing {

// Sets or clears the immutable attribute of `path`: a file the file system
// refuses to delete or replace (a folder: that takes no new entry), even
// for root. False where the file system or the process cannot set it.
inline bool set_immutable(const std::filesystem::path& path, bool on) {
  return tamsu::testing::run_program_capturing({"chattr", on ? "+i" : "-i", path.string()})
             .exit_code == 0;
}

// A file's bytes (none when it cannot be read), copied by the stream
// buffer: a character at a time, as the test code's unoptimised iterators
// copy them, a 271 MB model took 14 processor seconds.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// How many times `part` stands in `text`, overlapping ones counted.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Every log file's text under `roots` (the profile's logs, the desktop's
// home), one after another.
inline std::string program_log_text(const std::vector<std::filesystem::path>& roots) {
  std::string logged;
  for (const std::filesystem::path& root : roots) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      logged += text.str();
    }
  }
  return logged;
}

// A listening socket on a port the system picked, on every address (as the
// program's phone listener would bind it), held until `close` or the end of
// the object: a test names the port to the program and frees it when the
// program should take it.
struct HeldPort {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  HeldPort() {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t size = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin6_port);
    }
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { close(); }
};

}  // namespace tamsu::shell::testing
