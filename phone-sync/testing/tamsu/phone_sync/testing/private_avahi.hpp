// For tests and benchmarks inside run_in_private_network's
// TwoLinksToFarHosts layout: Avahi's own daemon on a private system bus,
// published as "desk.local" on v0 and v2 only, and python-zeroconf
// queriers (testing/mdns_querier.py under TAMSU_DEBIAN_PYTHON) at the far
// end of each link, as phones there would browse. Every process is a
// ChildProcess, killed when its object goes; the layout's PID namespace
// takes whatever a crash leaves.
#pragma once

#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tamsu/common/child_process.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/testing/unix_socket.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::phone_sync::testing {

inline constexpr const char* kAvahiHostName = "desk";

// dbus-daemon at the system bus's usual address (in the layout's /run)
// with an open policy and no activation, and avahi-daemon on it. The daemon
// drops to its user "avahi" (made by Debian's package) as it would on a
// desktop; --no-chroot, as /run is ours.
class PrivateAvahi {
 public:
  PrivateAvahi() = default;
  PrivateAvahi(const PrivateAvahi&) = delete;
  PrivateAvahi& operator=(const PrivateAvahi&) = delete;
  ~PrivateAvahi() { stop(); }

  std::expected<void, std::string> start() {
    namespace fs = std::filesystem;
    // Never on this machine's own bus and interfaces.
    if (!fs::exists("/run/netns/far0") || if_nametoindex("v2") == 0)
      return std::unexpected("not inside the private LAN of run_in_private_network");
    std::error_code ec;
    for (const fs::path& dir : {fs::path("/run/dbus"), dir_}) {
      fs::create_directories(dir, ec);
      if (ec) return std::unexpected("no " + dir.string() + ": " + ec.message());
    }
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type>"
           "<listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
           "<allow send_type=\"method_return\"/><allow send_type=\"error\"/>"
           "<allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
           "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>"
           "</policy></busconfig>\n";
    std::ofstream(dir_ / "avahi.conf") << "[server]\nhost-name=" << kAvahiHostName
                                       << "\nuse-ipv4=yes\nuse-ipv6=yes\n"
                                          "allow-interfaces=v0,v2\nenable-dbus=yes\n"
                                          "[wide-area]\nenable-wide-area=no\n"
                                          "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    auto bus = common::spawn_child(
        {.program = "dbus-daemon",
         .args = {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
         .output_file = dir_ / "daemons.log"});
    if (!bus) return std::unexpected("dbus-daemon: " + bus.error().display());
    bus_ = std::move(*bus);
    using namespace std::chrono_literals;
    if (!tamsu::testing::wait_until(
            [] { return tamsu::testing::accepts_connections("/run/dbus/system_bus_socket"); }, 10s))
      return std::unexpected("the private system bus did not come up: " + log());
    return start_daemon();
  }

  // avahi-daemon alone, again after `stop_daemon`; ready once its host
  // name is established (it says so on its output).
  std::expected<void, std::string> start_daemon() {
    auto daemon = common::spawn_child(
        {.program = "avahi-daemon",
         .args = {"--no-chroot", "--no-rlimits", "-f", (dir_ / "avahi.conf").string()},
         .output_file = dir_ / "daemons.log"});
    if (!daemon) return std::unexpected("avahi-daemon: " + daemon.error().display());
    avahi_ = std::move(*daemon);
    using namespace std::chrono_literals;
    if (!tamsu::testing::wait_until(
            [&] { return log().find("Server startup complete") != std::string::npos; }, 20s))
      return std::unexpected("avahi-daemon did not start: " + log());
    return {};
  }

  // The daemon ends as it would at shut-down (SIGTERM: goodbyes sent).
  void stop_daemon() {
    if (!avahi_.running()) return;
    ::kill(avahi_.pid(), SIGTERM);
    if (!avahi_.wait_for(std::chrono::seconds(10))) avahi_.kill();
    avahi_ = {};
  }

  void stop() {
    stop_daemon();
    bus_ = {};
  }

  // What both daemons wrote, for a failure's message.
  std::string log() const {
    std::ifstream in(dir_ / "daemons.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  // In the layout's own /run, which goes with its mount namespace however
  // the run ends.
  std::filesystem::path dir_ = "/run/tamsu-avahi";
  common::ChildProcess bus_;
  common::ChildProcess avahi_;
};

// One querier in a far namespace: the events it prints, read as they come.
class MdnsQuerier {
 public:
  struct Event {
    enum class Kind { Added, Seen, Gone, Unresolved } kind = Kind::Seen;
    std::string name;
    std::vector<std::string> txt;
    std::string server;
    std::uint64_t port = 0;
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point at;  // when this process read it
  };

  // Browses for the service type from namespace `netns`; ready once it
  // says it is browsing.
  static std::expected<MdnsQuerier, std::string> start(const std::string& netns,
                                                       const std::string& service_type) {
    auto child = common::spawn_child(
        {.program = "ip",
         .args = {"netns", "exec", netns, TAMSU_DEBIAN_PYTHON, TAMSU_MDNS_QUERIER, service_type},
         .stdin_mode = common::ChildStream::Pipe});
    if (!child) return std::unexpected("querier: " + child.error().display());
    MdnsQuerier querier(std::move(*child));
    const auto ready = querier.read_line(std::chrono::seconds(30));
    if (!ready || ready->find("\"ready\"") == std::string::npos)
      return std::unexpected("querier in " + netns + " did not start: " + querier.errors());
    return querier;
  }

  MdnsQuerier(MdnsQuerier&&) = default;
  MdnsQuerier& operator=(MdnsQuerier&&) = default;

  // The next event within `limit`; none when there is none by then.
  std::optional<Event> next(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
      if (!line) return std::nullopt;
      if (auto event = parse(*line)) return event;
    }
  }

  // The events that have come and not been read yet.
  std::vector<Event> pending() {
    std::vector<Event> out;
    while (auto event = next(std::chrono::milliseconds(0))) out.push_back(std::move(*event));
    return out;
  }

  // Events until one satisfies `wanted` (returned), or none within `limit`.
  template <class Wanted>
  std::optional<Event> until(Wanted wanted, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      auto event = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (!event) return std::nullopt;
      if (wanted(*event)) return event;
    }
    return std::nullopt;
  }

  // What it wrote on standard error so far.
  std::string errors() {
    std::string all;
    char block[4096];
    const int fd = child_.stderr_pipe().get();
    pollfd ready{fd, POLLIN, 0};
    while (fd >= 0 && ::poll(&ready, 1, 0) > 0) {
      const ssize_t got = ::read(fd, block, sizeof block);
      if (got <= 0) break;
      all.append(block, static_cast<std::size_t>(got));
    }
    return all;
  }

 private:
  explicit MdnsQuerier(common::ChildProcess child) : child_(std::move(child)) {}

  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const int fd = child_.stdout_pipe().get();
    while (true) {
      if (auto at = pending_.find('\n'); at != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        if (left.count() == 0) return std::nullopt;
        continue;
      }
      char block[4096];
      const ssize_t got = ::read(fd, block, sizeof block);
      if (got <= 0) return std::nullopt;
      pending_.append(block, static_cast<std::size_t>(got));
    }
  }

  static std::optional<Event> parse(const std::string& line) {
    const auto value = json::parse_json(line);
    if (!value) return std::nullopt;
    Event event;
    event.at = std::chrono::steady_clock::now();
    auto text = [&](const char* key) {
      const json::JsonValue* member = value->find(key);
      return member && member->as_string() ? *member->as_string() : std::string();
    };
    auto texts = [&](const char* key) {
      std::vector<std::string> out;
      if (const json::JsonValue* member = value->find(key); member && member->as_list())
        for (const json::JsonValue& item : *member->as_list())
          if (item.as_string()) out.push_back(*item.as_string());
      return out;
    };
    if (value->find("added")) {
      event.kind = Event::Kind::Added;
      event.name = text("added");
    } else if (value->find("gone")) {
      event.kind = Event::Kind::Gone;
      event.name = text("gone");
    } else if (value->find("unresolved")) {
      event.kind = Event::Kind::Unresolved;
      event.name = text("unresolved");
    } else if (value->find("seen")) {
      event.name = text("seen");
      event.txt = texts("txt");
      event.server = text("server");
      if (const json::JsonValue* port = value->find("port"))
        event.port = port->as_u64().value_or(0);
      event.addresses = texts("addresses");
    } else {
      return std::nullopt;
    }
    return event;
  }

  common::ChildProcess child_;
  std::string pending_;
};

}  // namespace tamsu::phone_sync::testing
