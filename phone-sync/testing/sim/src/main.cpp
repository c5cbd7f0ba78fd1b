// tamsu-phone-sim: the phone simulator from the command line, for hand
// runs against a desktop and for repeating the transport benchmark's
// round trip. Test tree only; never installed.
//
//   tamsu-phone-sim show --state DIR
//   tamsu-phone-sim hello --port N --state DIR [options]
//   tamsu-phone-sim put FILE --port N --state DIR [--session S] [--name F] [options]
//
// Options: --host ADDR (127.0.0.1), --desktop-key B64 (the desktop's
// Ed25519 key, to check the answer's signature), --v N (the hello's
// version, 5), --count N (hellos on one kept-alive connection, their round
// trips' median and 90th percentile), --no-certificate, --tls1.2 (TLS 1.2
// alone), and one fault:
// --stall MS (the last 4 bytes held back MS milliseconds), --cut (half the
// request, then the connection dropped), --chunked (the body in chunked
// coding), --plain (plain HTTP on the TLS port).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/phone_sim/http.hpp"
#include "tamsu/phone_sim/identity.hpp"
#include "tamsu/phone_sim/tls.hpp"

namespace {

using namespace tamsu::phone_sim;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: tamsu-phone-sim show --state DIR\n"
    "       tamsu-phone-sim hello --port N --state DIR [--host ADDR] [--desktop-key B64]\n"
    "                             [--v N] [--count N] [--no-certificate] [--tls1.2]\n"
    "                             [--stall MS | --cut | --chunked | --plain]\n"
    "       tamsu-phone-sim put FILE --port N --state DIR [--session S] [--name F] ...\n";

// Option names are stored without their leading dashes. A flag is stored with an empty value, so
// has() is how a flag is read. A repeated option keeps its last value.
struct Options {
  std::string command;
  std::string file;
  std::map<std::string, std::string> values;
  bool has(const std::string& name) const { return values.contains(name); }
  // The fallback serves only an absent option; one given with an empty value returns that empty
  // value.
  std::string get(const std::string& name, std::string fallback = {}) const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

// Splits the arguments without knowing the valued options by name: any other "--x" followed by an
// argument is stored as given. An empty result makes main print the usage and exit with 2.
std::optional<Options> read_options(int argc, char** argv) {
  static const std::vector<std::string> kFlags = {"--no-certificate", "--tls1.2", "--cut",
                                                  "--chunked", "--plain"};
  Options options;
  if (argc < 2) return std::nullopt;
  options.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Flags are matched before valued options; otherwise "--cut --port 8443" would take "--port"
    // as the value of "--cut".
    if (std::find(kFlags.begin(), kFlags.end(), arg) != kFlags.end()) {
      options.values[arg.substr(2)] = "";
    } else if (arg.starts_with("--") && i + 1 < argc) {
      // The next argument is consumed whatever it looks like, so "--port 8443" stores "8443" under
      // "port". A valued option in last place has nothing to consume and falls through to the
      // refusal below.
      options.values[arg.substr(2)] = argv[++i];
    } else if (!arg.starts_with("--") && options.file.empty()) {
      options.file = arg;
    } else {
      return std::nullopt;
    }
  }
  // Every command needs the state folder, while show returns before any connection and so needs no
  // port. The command's name is not checked here; run refuses an unknown one.
  if (!options.has("state")) return std::nullopt;
  if (options.command != "show" && !options.has("port")) return std::nullopt;
  if (options.command == "put" && options.file.empty()) return std::nullopt;
  return options;
}

// The path and nonce must be those of the request just sent, because the signature is checked
// against them as well as against the reply.
void print_reply(const Reply& reply, std::string_view path, std::string_view nonce,
                 const Options& options, bool show_body) {
  std::printf("%s\nstatus %d\n", reply.protocol.c_str(), reply.status);
  for (const auto& [name, value] : reply.headers) {
    std::printf("%s: %s\n", name.c_str(), value.c_str());
  }
  if (!options.has("desktop-key")) {
    std::printf("signature: not checked (no --desktop-key)\n");
  } else if (!reply.has("x-tamsu-signature")) {
    std::printf("signature: none\n");
  } else {
    // A key that is not valid base64 goes on as an empty key instead of ending the run.
    const auto key = from_base64(options.get("desktop-key")).value_or(Bytes{});
    std::printf("signature: %s\n",
                response_verifies(reply, path, nonce, key) ? "verifies" : "does not verify");
  }
  if (show_body) std::printf("\n%s\n", reply.body.c_str());
}

// Sends all the hellos over one connection, which is ready before the first clock reading, so the
// handshake is not part of any time.
int round_trips(const Phone& phone, const Identity* certificate, int fd, int count,
                const std::string& body) {
  KeptConnection connection(fd, certificate);
  if (!connection.ready()) {
    std::fprintf(stderr, "tamsu-phone-sim: the TLS handshake failed\n");
    return 1;
  }
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    // Each hello gets its own nonce and is signed before the clock starts, so signing is not timed
    // either.
    const auto request =
        phone.signed_request("POST", "/hello", body, random_hex16(), {}, true, true);
    const auto start = Clock::now();
    const auto reply = connection.ask(request);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply || reply->status != 200) {
      // Hellos are numbered from 1 here, and a missing answer prints as 0. One failure ends the
      // run without any figures.
      std::fprintf(stderr, "tamsu-phone-sim: hello %d answered %d\n", i + 1,
                   reply ? reply->status : 0);
      return 1;
    }
  }
  // The percentiles are read by position, so the times must be in order. With 10 times the median
  // is times[5], and p90 is times[8], as 0.9 * 9 = 8.1 is cut to 8.
  std::sort(times.begin(), times.end());
  std::printf("%s, %d round trips: median %.3f ms, p90 %.3f ms\n",
              connection.tls().protocol().c_str(), count, times[times.size() / 2],
              times[static_cast<std::size_t>(0.9 * static_cast<double>(times.size() - 1))]);
  return 0;
}

// Returns the exit code. For a single request 0 means that an answer came, not that the desktop
// accepted it: a 404 or a signature that does not verify still ends in 0. With --count, any status
// but 200 gives 1.
int run(const Options& options) {
  auto identity = load_or_make_identity(options.get("state"));
  if (!identity) {
    std::fprintf(stderr, "tamsu-phone-sim: %s\n", identity.error().c_str());
    return 1;
  }
  if (options.command == "show") {
    std::printf("device_id %s\ned25519_pub_b64 %s\ntls_cert_der_b64 %s\ntls_spki_sha256_b64 %s\n",
                identity->device_id.c_str(), base64(identity->ed25519_public).c_str(),
                base64(identity->certificate_der).c_str(), base64(identity->spki_sha256).c_str());
    return 0;
  }
  Phone phone{*identity};
  // A null pointer means that no client certificate is offered. Otherwise it points into phone,
  // which must outlive the exchanges below.
  const Identity* certificate = options.has("no-certificate") ? nullptr : &phone.keys;
  const auto port = static_cast<std::uint16_t>(std::stoul(options.get("port")));
  const std::string host = options.get("host", "127.0.0.1");
  auto connect = [&] { return connect_between({}, host, port); };

  std::string method = "POST";
  std::string path = "/hello";
  std::string body;
  std::string extra;
  if (options.command == "hello") {
    // The version is pasted in without quotes, so the default gives "v":5, a JSON number.
    body = "{\"v\":" + options.get("v", "5") + ",\"device_id\":\"" + phone.keys.device_id + "\"}";
  } else if (options.command == "put") {
    std::ifstream in(options.file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "tamsu-phone-sim: %s cannot be read\n", options.file.c_str());
      return 1;
    }
    // The whole file is read first because its hash is part of the request path.
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    method = "PUT";
    path = "/file/" + sha256_tagged_hex(body);
    // Each extra header carries its own line ending. The default session changes with the second
    // of the run, and the default name drops the folders: "a/b.jpg" is sent as "b.jpg".
    extra = "X-Tamsu-Session: " +
            options.get("session", "tamsu-" + std::to_string(std::time(nullptr))) +
            "\r\nX-Tamsu-File: " +
            options.get("name", std::filesystem::path(options.file).filename().string()) + "\r\n";
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Connecting waits until the body is ready, so an unreadable file fails without reaching the
  // desktop.
  const int fd = connect();
  if (fd < 0) {
    std::fprintf(stderr, "tamsu-phone-sim: no connection to %s port %u\n", host.c_str(), port);
    return 1;
  }
  // This comes before the fault options and --tls1.2, which therefore have no effect on a run with
  // --count.
  if (options.has("count")) {
    return round_trips(phone, certificate, fd, std::stoi(options.get("count")), body);
  }
  // The nonce is kept in a variable because print_reply needs it again to check the answer.
  const std::string nonce = random_hex16();
  const std::string request = options.has("chunked")
                                  ? phone.chunked_request(method, path, body, nonce, extra)
                                  : phone.signed_request(method, path, body, nonce, extra);
  // Of several faults given together, --plain wins over --cut, and --cut over --stall. Only
  // --chunked combines with them, as it shapes the request itself.
  if (options.has("plain")) {
    const auto answer = plain_exchange(fd, request);
    if (!answer) return 1;
    std::printf("plain HTTP: %s\n", parse(*answer).status == 0 ? "no HTTP answer" : "answered");
    return 0;
  }
  if (options.has("cut")) {
    if (!cut_exchange(fd, certificate, request, request.size() / 2)) return 1;
    std::printf("cut after %zu of %zu bytes\n", request.size() / 2, request.size());
    return 0;
  }
  std::vector<std::string> frames;
  std::string first = request;
  // The tail must be copied before the request is shortened. A 300-byte request goes out as 296
  // bytes, then 4 more after the gap.
  if (options.has("stall")) {
    frames.push_back(first.substr(first.size() - 4));
    first.resize(first.size() - 4);
  }
  const auto gap = std::chrono::milliseconds(std::stol(options.get("stall", "0")));
  const Reply reply =
      exchange_over(fd, certificate, first, frames, gap,
                    options.has("tls1.2") ? TlsVersions::Only12 : TlsVersions::Modern);
  if (reply.status == 0) {
    std::fprintf(stderr, "tamsu-phone-sim: no answer\n");
    return 1;
  }
  // The body is shown for hello alone; put prints just the status, headers and signature result.
  print_reply(reply, path, nonce, options, options.command == "hello");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Numeric options are kept as text until run converts them, so "--port abc" throws there and
  // ends with 2, like a usage error.
  try {
    return run(*options);
  } catch (const std::exception& error) {  // a number that does not read
    std::fprintf(stderr, "tamsu-phone-sim: %s\n", error.what());
    return 2;
  }
}
