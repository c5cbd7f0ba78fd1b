/*
 * Brings up a throwaway desktop and drives a browser in it through WebDriver, so that a test can
 * check real windows. A session starts its programs in order, and each must report over a pipe or
 * FIFO before the next starts, since the later ones need the display number and the bus address.
 * The finished session then supplies the environment in which the WebDriver server runs. WebDriver
 * calls go through one command function, which opens a new connection for each request and turns
 * transport, parse and protocol failures into error strings. Ownership does the cleaning up: an
 * early return drops the objects built so far, and their processes end with them.
 */
#include "tamsu/shell/testing/desktop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace tamsu::shell::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one line that a starting server writes on a pipe, within `timeout`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  // A steady clock keeps the limit right when the system time is changed. The deadline covers the
  // whole line, not each byte.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The floor of 1 ms matters: the time left may round down to 0, which would make poll spin, or
    // fall below 0, which would make it wait without limit. A timeout or an interrupted poll goes
    // back to the loop's deadline check.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    char c = 0;
    // One byte a read, so nothing after the newline is taken from the descriptor. End of file
    // before a newline gives nothing, and the part of the line read so far is dropped; this is how
    // a server that dies early is noticed before the timeout.
    ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// Binds to port 0 on the loopback address, which makes the kernel choose an unused port, and asks
// the socket which one it got. The socket is closed again so that the driver can bind the number
// itself. The result is 0 when bind or getsockname fails.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Returns a connected socket that the caller must close, or -1. The receive limit set below makes
// a silent server end http()'s read loop instead of hanging the test.
int connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // A command that waits for the browser (a new session starts it) may take
  // a while, but never a minute.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Undoes HTTP chunked coding: a hexadecimal size line, that many bytes, then a line end. For
// "4\r\nabcd\r\n0\r\n\r\n" the size is 4, "abcd" is copied, 6 bytes are skipped, and the size 0
// ends the loop. Input that stops inside a chunk gives only the chunks before it.
std::string decode_chunked(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) break;
    // stoul stops at the first character that is not a hexadecimal digit, so an extension after
    // the size (";name=value") is ignored.
    std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
    body.remove_prefix(line_end + 2);
    if (size == 0 || size > body.size()) break;
    out += body.substr(0, size);
    // The 2 extra bytes are the line end after the data. The minimum covers a body cut off just
    // before it, where remove_prefix would otherwise run past the end.
    body.remove_prefix(std::min(body.size(), size + 2));
  }
  return out;
}

// A parsed response; `body` has the chunked coding already removed.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request on one connection. "Connection: close" makes the server end the stream after its
// answer, so the answer is read up to the end of the stream and its Content-Length is not looked
// at. An HTTP error status is still an answer here; command() judges it.
std::expected<HttpAnswer, std::string> http(std::uint16_t port, const std::string& method,
                                            const std::string& path, const std::string& body) {
  int fd = connect_local(port);
  if (fd < 0)
    return std::unexpected(fmt::format("connect to port {}: {}", port, std::strerror(errno)));
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, path, port, body.size(), body);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the loop over `sent`. MSG_NOSIGNAL turns a
    // connection closed by the driver into an error return; without it SIGPIPE would end the test
    // process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(std::string("send failed"));
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Stops at the end of the stream and also at an error or the receive limit. What has arrived
    // by then is still parsed, and with no complete head it is reported as no answer.
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t head_end = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.") || head_end == std::string::npos) {
    return std::unexpected(std::string("no HTTP answer"));
  }
  HttpAnswer answer;
  // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the three from index 9
  // are "200".
  answer.status = std::stoi(response.substr(9, 3));
  std::string head = response.substr(0, head_end);
  // Header names are case-insensitive, so a lowered copy of the head is searched. The body stays
  // out of it: its case must survive, and the same words in a page's text must not count as a
  // header.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.body = response.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos)
    answer.body = decode_chunked(answer.body);
  return answer;
}

}  // namespace

// Turns argv into a command for the child runner: the first item is the program, the rest its
// arguments. The child gets `env` alone and nothing from the test's own environment, so a
// developer's display or bus address can't leak in. Without `output`, what the child prints is
// discarded. `keep_fd`, when not negative, is a descriptor the child must still have after exec.
std::expected<ChildProcess, std::string> ChildProcess::spawn(
    const std::vector<std::string>& argv, const Environment& env,
    const std::optional<std::filesystem::path>& output, int keep_fd) {
  if (argv.empty()) return std::unexpected(std::string("no program"));
  common::ChildCommand command{.program = argv.front(),
                               .args = std::vector<std::string>(argv.begin() + 1, argv.end())};
  for (const auto& [key, value] : env) command.env.emplace_back(key, value);
  command.inherit_environment = false;
  command.stdout_mode = common::ChildStream::Null;
  command.stderr_mode = common::ChildStream::Null;
  if (output) {
    // A fresh file each run; the runner appends to it.
    const int fd = ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      return std::unexpected(fmt::format("open {}: {}", output->string(), std::strerror(errno)));
    ::close(fd);
    command.output_file = *output;
  }
  // The whole group goes with it: a browser started by the driver, say.
  command.own_process_group = true;
  if (keep_fd >= 0) command.keep_fds.push_back(keep_fd);
  auto started = common::spawn_child(command);
  if (!started) return std::unexpected(started.error().display());
  ChildProcess child;
  child.child_ = std::move(*started);
  return child;
}

// Gives nothing both for a child that still runs and for an object that holds no process. A child
// ended by SIGKILL (9) gives 137, as a shell would report it, so a result above 128 can also be an
// exit code the program chose itself.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (child_.pid() < 0) return std::nullopt;
  auto status = child_.wait_for(timeout);
  if (!status) return std::nullopt;
  if (!status->exited) return 128 + status->code;
  return status->code;
}

// Replacing the held child with an empty one gives it up at once, just as the end of this object's
// life would.
void ChildProcess::kill_now() { child_ = common::ChildProcess(); }

// The order of the steps is fixed: folders and GTK settings first, so that programs find them at
// start, then the X server, the bus, and last the window manager, which needs both. Each server is
// moved into the session only after it has reported; until then a local variable owns it, so a
// failed return ends it as well.
std::expected<std::unique_ptr<DesktopSession>, std::string> DesktopSession::start(
    const std::filesystem::path& home, Rendering rendering, Motion motion) {
  auto session = std::unique_ptr<DesktopSession>(new DesktopSession());
  session->home_ = home;
  session->rendering_ = rendering;
  for (const char* dir : {"run", "data", "config", "cache"})
    std::filesystem::create_directories(home / dir);
  ::chmod((home / "run").c_str(), 0700);
  if (motion == Motion::Reduced) {
    // The session's XDG_CONFIG_HOME is home/config.
    const auto gtk = home / "config" / "gtk-3.0";
    std::filesystem::create_directories(gtk);
    std::ofstream settings(gtk / "settings.ini", std::ios::trunc);
    settings << "[Settings]\ngtk-enable-animations=false\n";
    if (!settings.flush()) return std::unexpected("write " + (gtk / "settings.ini").string());
  }

  int display_pipe[2];
  if (::pipe2(display_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  // The X server and the bus can't use environment(), because the display and bus address it
  // passes on are not known yet.
  Environment base{{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home.string()}};
  // With -displayfd the server picks a free display itself and writes its number to the pipe, so
  // tests can run side by side. The parent's copy of the write end is closed right after the
  // start; while it stayed open, read_line would see no end of file if Xvfb died, and would wait
  // out its 20 seconds.
  auto xvfb = ChildProcess::spawn({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen",
                                   "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                                  base, std::nullopt, display_pipe[1]);
  ::close(display_pipe[1]);
  if (!xvfb) {
    ::close(display_pipe[0]);
    return std::unexpected("start Xvfb: " + xvfb.error());
  }
  auto display = read_line(display_pipe[0], std::chrono::seconds(20));
  ::close(display_pipe[0]);
  if (!display || display->empty())
    return std::unexpected(std::string("Xvfb did not report its display"));
  session->xvfb_ = std::move(*xvfb);
  // Xvfb writes the bare number, such as "99"; DISPLAY wants ":99".
  session->display_ = ":" + *display;

  int bus_pipe[2];
  if (::pipe2(bus_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  // The bus's socket in the session's own run folder, which goes with the
  // session: at the session's default address (a socket in /tmp) a daemon
  // that is killed rather than stopped leaves its socket file behind. A
  // socket's path has at most 107 bytes; the daemon adds 15.
  std::vector<std::string> bus_command = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          fmt::format("--print-address={}", bus_pipe[1])};
  // The 16 is a slash plus the daemon's 15 bytes. A run folder of 91 bytes gives 107 and is used;
  // one of 92 gives 108 and is not, and the daemon then falls back to its default address.
  if (const auto run = (home / "run").string(); run.size() + 16 < 108) {
    bus_command.push_back(fmt::format("--address=unix:dir={}", run));
  }
  auto bus = ChildProcess::spawn(bus_command, base, std::nullopt, bus_pipe[1]);
  ::close(bus_pipe[1]);
  if (!bus) {
    ::close(bus_pipe[0]);
    return std::unexpected("start dbus-daemon: " + bus.error());
  }
  // Same pattern as for Xvfb: the line is written once the daemon has its address, so a received
  // line also means that clients may connect.
  auto address = read_line(bus_pipe[0], std::chrono::seconds(20));
  ::close(bus_pipe[0]);
  if (!address || address->empty())
    return std::unexpected(std::string("dbus-daemon did not report its address"));
  session->bus_ = std::move(*bus);
  session->bus_address_ = *address;

  // A window manager, so that close requests, minimising and focus behave
  // as on a desktop. Its start-up command says when it is up, through a
  // FIFO: the manager closes every other descriptor before running it. Held
  // open for writing here too, so the read never sees an end.
  const std::filesystem::path ready = home / "run" / "window-manager-ready";
  // A FIFO left by an earlier session in the same home would make mkfifo fail.
  std::filesystem::remove(ready);
  if (::mkfifo(ready.c_str(), 0600) != 0) return std::unexpected(std::string("mkfifo"));
  // Opening for reading alone would block until a writer appears, and the writer is started only
  // afterwards. On Linux, opening a FIFO for both returns at once.
  const int ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
  if (ready_fd < 0) return std::unexpected(std::string("open the window manager's FIFO"));
  // openbox runs the start-up command once it is ready. The inner sh is there for the redirection,
  // and the double quotes keep a path with spaces in one piece. environment() is complete at this
  // point, because the display and the bus address were stored above.
  auto wm = ChildProcess::spawn(
      {"openbox", "--startup", fmt::format("sh -c 'echo up > \"{}\"'", ready.string())},
      session->environment());
  if (!wm) {
    ::close(ready_fd);
    return std::unexpected("start openbox: " + wm.error());
  }
  auto up = read_line(ready_fd, std::chrono::seconds(20));
  ::close(ready_fd);
  // Only the arrival of a line counts; its text is not compared.
  if (!up) return std::unexpected(std::string("openbox did not start"));
  session->window_manager_ = std::move(*wm);
  return session;
}

// Built from nothing on each call, so programs see these variables and no others. Before start()
// has finished, the display and bus address in it may still be empty.
Environment DesktopSession::environment() const {
  Environment env{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home_.string()},
      {"XDG_RUNTIME_DIR", (home_ / "run").string()},
      {"XDG_DATA_HOME", (home_ / "data").string()},
      {"XDG_CONFIG_HOME", (home_ / "config").string()},
      {"XDG_CACHE_HOME", (home_ / "cache").string()},
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"GDK_BACKEND", "x11"},
      // No accessibility bus: nothing here reads it, and starting it slows
      // every program down.
      {"NO_AT_BRIDGE", "1"},
      {"LANG", "C.UTF-8"},
  };
  if (rendering_ == Rendering::Software) {
    env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1";
    env["LP_NUM_THREADS"] = "0";
    // llvmpipe compiles the same shaders at every start of the page; kept
    // in one folder of the build tree, only the first session compiles
    // them. Mesa keys each entry by the shader and its own build, and
    // writes an entry whole before it is seen, so sessions side by side
    // share the folder safely.
    env["MESA_SHADER_CACHE_DIR"] = TAMSU_TEST_SHADER_CACHE;
  }
  return env;
}

// The body runs before the members are destroyed, so the driver process is still alive to take the
// request and close the browser properly. An empty id means that start() failed before a session
// existed, and then there is nothing to end. The result is dropped because a destructor has nobody
// to report to.
WebDriver::~WebDriver() {
  if (!session_.empty()) (void)command("DELETE", "/session/" + session_);
}

std::expected<std::unique_ptr<WebDriver>, std::string> WebDriver::start(
    const DesktopSession& desktop, const std::string& browser, const Environment& env) {
  auto driver = std::unique_ptr<WebDriver>(new WebDriver());
  Environment all = desktop.environment();
  // Assignment, not insertion: a variable the caller passes replaces the session's value of the
  // same name.
  for (const auto& [key, value] : env) all[key] = value;
  driver->port_ = free_port();
  auto process = ChildProcess::spawn(
      {"WebKitWebDriver", fmt::format("--port={}", driver->port_), "--host=127.0.0.1"}, all);
  if (!process) return std::unexpected("start WebKitWebDriver: " + process.error());
  driver->driver_ = std::move(*process);

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool up = false;
  // A started process does not listen yet, so a refused connection is expected here and simply
  // leads to another try 50 ms later. Only status 200 counts as up.
  while (!up && Clock::now() < deadline) {
    auto status = http(driver->port_, "GET", "/status", "");
    up = status && status->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) return std::unexpected(std::string("WebKitWebDriver did not answer"));

  // `binary` names the program the driver launches. Under alwaysMatch the driver must meet the
  // capability or refuse the session, so it can't quietly start another browser.
  json::JsonValue::Object options{{"binary", browser}, {"args", json::JsonValue::List{}}};
  json::JsonValue::Object always{{"webkitgtk:browserOptions", json::JsonValue(std::move(options))}};
  json::JsonValue capabilities(json::JsonValue::Object{
      {"capabilities", json::JsonValue(json::JsonValue::Object{{"alwaysMatch", always}})}});
  auto created = driver->command("POST", "/session", capabilities);
  if (!created) return std::unexpected("new session: " + created.error());
  const json::JsonValue* id = created->find("sessionId");
  if (id == nullptr || id->as_string() == nullptr)
    return std::unexpected(std::string("new session: no id"));
  // From here on the destructor ends the session, also when setting the timeouts below fails.
  driver->session_ = *id->as_string();
  // Sets the limit for one script to 10 seconds. wait_until() relies on this being well above its
  // slices of one second; a shorter limit would turn its waiting into script errors.
  auto timeouts = driver->command("POST", "/session/" + driver->session_ + "/timeouts",
                                  json::JsonValue(json::JsonValue::Object{{"script", 10000}}));
  if (!timeouts) return std::unexpected("timeouts: " + timeouts.error());
  return driver;
}

// The single way to the driver. WebDriver wants a JSON object as the body of every POST, so a null
// body is sent as {}; other methods send none. Success and failure both arrive under "value",
// which is why it is looked up before the status is checked.
std::expected<json::JsonValue, std::string> WebDriver::command(const std::string& method,
                                                               const std::string& path,
                                                               const json::JsonValue& body) {
  std::string text = method == "POST"
                         ? json::write_json_compact(
                               body.is_null() ? json::JsonValue(json::JsonValue::Object{}) : body)
                         : "";
  auto answer = http(port_, method, path, text);
  if (!answer) return std::unexpected(answer.error());
  auto parsed = json::parse_json(answer->body);
  if (!parsed)
    return std::unexpected(fmt::format("{} {}: not JSON: {}", method, path, answer->body));
  const json::JsonValue* value = parsed->find("value");
  if (value == nullptr) return std::unexpected(fmt::format("{} {}: no value", method, path));
  if (answer->status != 200) {
    const json::JsonValue* message = value->find("message");
    const json::JsonValue* error = value->find("error");
    // A failure reads as "message (error)", where the second part is WebDriver's fixed code, such
    // as "no such window". A missing part is left empty.
    return std::unexpected(fmt::format("{} ({})",
                                       message && message->as_string() ? *message->as_string() : "",
                                       error && error->as_string() ? *error->as_string() : ""));
  }
  return *value;
}

std::expected<json::JsonValue, std::string> WebDriver::execute(const std::string& script) {
  return command("POST", "/session/" + session_ + "/execute/sync",
                 json::JsonValue(json::JsonValue::Object{{"script", script},
                                                         {"args", json::JsonValue::List{}}}));
}

// `args` is empty, so the callback the driver appends is the script's sole argument, and
// `arguments[arguments.length - 1]` finds it.
std::expected<json::JsonValue, std::string> WebDriver::execute_async(const std::string& script) {
  return command("POST", "/session/" + session_ + "/execute/async",
                 json::JsonValue(json::JsonValue::Object{{"script", script},
                                                         {"args", json::JsonValue::List{}}}));
}

std::expected<std::vector<std::string>, std::string> WebDriver::window_handles() {
  auto value = command("GET", "/session/" + session_ + "/window/handles");
  if (!value) return std::unexpected(value.error());
  std::vector<std::string> handles;
  // A value that is not a list gives an empty result rather than an error, and items that are not
  // strings are skipped.
  if (const json::JsonValue::List* list = value->as_list()) {
    for (const json::JsonValue& item : *list) {
      if (item.as_string() != nullptr) handles.push_back(*item.as_string());
    }
  }
  return handles;
}

std::expected<void, std::string> WebDriver::switch_to(const std::string& handle) {
  auto value = command("POST", "/session/" + session_ + "/window",
                       json::JsonValue(json::JsonValue::Object{{"handle", handle}}));
  if (!value) return std::unexpected(value.error());
  return {};
}

// A window that closes between the listing and the switch is skipped, as is one where the script
// fails. When nothing matches, the driver stays on the last window it could switch to, not on the
// one that was current before the call.
std::expected<std::string, std::string> WebDriver::switch_to_window_where(
    const std::string& script) {
  auto handles = window_handles();
  if (!handles) return std::unexpected(handles.error());
  for (const std::string& handle : *handles) {
    if (!switch_to(handle)) continue;
    auto found = execute(script);
    if (found && found->as_bool() == true) return handle;
  }
  return std::unexpected(std::string("no window matches"));
}

// Any failed command counts as gone, whatever its cause. The script runs before the clock is
// checked, so a timeout of 0 still looks once.
bool WebDriver::wait_until_gone(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (execute("return 1").has_value()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool WebDriver::wait_until(const std::string& script, std::chrono::milliseconds timeout) {
  // The page looks every 50 ms, for up to a second a command: a round trip
  // through the driver costs the desktop's processes about 2.6 ms of
  // processor time, twenty times a second for as long as a window test
  // waits (docs/ci-time.md), while the page's own look costs next to
  // nothing. A navigation or a window closing ends the command with an
  // error; then it is asked again. What the script throws counts as false,
  // a promise as what it resolves to.
  constexpr std::chrono::milliseconds kSlice{1000};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // Asked at least once, and once more at the end: a check with no
      // time to wait (that something is not shown now) must still look.
      auto value = execute(script);
      return value && value->as_bool() == true;
    }
    // Doubled braces are fmt's escape for single ones. The script stands on lines of its own, so a
    // trailing // comment in it can't swallow the closing brace. With a timeout of 2500 ms the
    // slices are about 1000, 1000 and 500 ms, followed by the final direct look above.
    auto value = execute_async(
        fmt::format("const done = arguments[arguments.length - 1];"
                    "const until = Date.now() + {};"
                    "const test = function () {{\n{}\n}};"
                    "const look = () => {{"
                    "  let result;"
                    "  try {{ result = test.call(window); }} catch (e) {{ result = false; }}"
                    "  Promise.resolve(result).then((v) => v === true, () => false).then((ok) => {{"
                    "    if (ok) done(true); else if (Date.now() >= until) done(false);"
                    "    else setTimeout(look, 50);"
                    "  }});"
                    "}};"
                    "look();",
                    std::min(left, kSlice).count(), script));
    if (value && value->as_bool() == true) return true;
    // Pauses only after an error, which may come back at once and would make this loop spin. A
    // plain false has already used up its slice inside the page.
    if (!value) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The result includes its quotes and escapes, so it can be pasted into a script as a literal: a"b
// becomes "a\"b". Use it for text put into scripts, so that quotes or line breaks in it can't end
// the literal.
std::string js_string(std::string_view text) {
  return json::write_json_compact(json::JsonValue(text));
}

}  // namespace tamsu::shell::testing
