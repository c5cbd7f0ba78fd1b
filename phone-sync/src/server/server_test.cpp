/*
 * Drives a real sync listener over sockets and TLS, playing the paired phone, and checks its
 * replies, the events it emits, its log lines and the files it keeps. The SyncListener tests share
 * a fixture that supplies the running listener, its port, the phone's keys and the lists its
 * callbacks fill; a test that needs other limits calls start() and then talks to the new port.
 * Requests are built and signed first and sent as raw bytes, so a test can replay, cut or withhold
 * them. The last three tests work without that fixture: one builds its own handles to see why
 * starting fails, and two call the peer filter and the event formatting directly.
 */
#include "tamsu/phone_sync/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../test_profile.hpp"
#include "listener_fixture.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/hello_times.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/nonces.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/phone_sync/testing/sim_records.hpp"
#include "tamsu/phone_sync/version_gate.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using namespace listener_test;

// Runs a table of requests against one listener, then checks what outlives a single row: the log,
// a peer without a certificate and the version gate. Rows run in order and share the listener's
// state on disk, so a new row can change what later ones see.
TEST_F(SyncListener, AnswersEachRequestAsThePhoneExpects) {
  log::Capture capture;
  const auto& me = phone.keys.device_id;
  const auto hellos = hello_times_path(*state);
  const auto gate = gate_path(*state);
  const auto other = phone_sim::new_identity();

  // One request and the reply it must get. A signed refusal means the request got far enough for
  // the desktop to answer as itself; an unsigned one must also have an empty body.
  struct Case {
    std::string name;
    std::string target;
    std::string method = "POST";
    std::string body;
    // Raw header lines, each ending in CRLF because they go into the head as they stand.
    std::string extra{};
    int status = 0;
    // 1 signed, 0 unsigned
    bool is_signed = true;
    // Null means the phone's own keys. Another identity changes only the TLS certificate, while
    // the request is still signed by the phone, so the 401 comes from the two not matching.
    const phone_sim::Identity* certificate = nullptr;
    bool with_signature = true;
  };
  const std::string chunk = "chunk bytes";
  const std::string digest = common::sha256_tagged_hex(chunk);
  // The 4,194,304-byte hello is exactly at the limit: its blanks are read and then refused as
  // content, with a signed 400. One byte more gives an unsigned 413 in the test of refused bodies.
  std::vector<Case> cases = {
      {"device mismatch", "/hello", "POST", hello_body("other"), {}, 400},
      {"hello", "/hello", "POST", hello_body(me), {}, 200},
      {"query not signed", "/hello?x=1", "POST", hello_body(me), {}, 200},
      {"another certificate", "/hello", "POST", hello_body(me), {}, 401, false, &other},
      {"no X-Tamsu-Signature", "/hello", "POST", hello_body(me), {}, 401, false, nullptr, false},
      {"hello at its limit is read", "/hello", "POST", std::string(4'194'304, ' '), {}, 400},
      {"malformed exchange", "/hello", "POST", hello_body(me, 5, R"(,"malformed":1)"), {}, 400},
      {"upload", "/file/" + digest, "PUT", chunk,
       "X-Tamsu-Session: tamsu-5\r\nX-Tamsu-File: chunk-0.opus\r\n", 200},
      {"wrong digest", "/file/sha256:00", "PUT", chunk,
       "X-Tamsu-Session: tamsu-5\r\nX-Tamsu-File: chunk-0.opus\r\n", 400},
      {"tombstoned session", "/file/" + digest, "PUT", chunk,
       "X-Tamsu-Session: tamsu-gone\r\nX-Tamsu-File: chunk-0.opus\r\n", 409},
      {"no X-Tamsu-File", "/file/" + digest, "PUT", chunk, "X-Tamsu-Session: tamsu-5\r\n", 400},
      {"profile record", "/file/" + digest, "PUT", chunk,
       "X-Tamsu-Session: profile\r\nX-Tamsu-File: tags.json\r\n", 200},
      {"unknown artifact", "/artifact/abc", "GET", "", {}, 404},
      {"GET /hello", "/hello", "GET", "", {}, 404},
      {"DELETE /hello", "/hello", "DELETE", "", {}, 404},
      {"tombstone refused", "/tombstone", "POST", "refuse", {}, 403},
      {"tombstone deferred", "/tombstone", "POST", "defer", {}, 503},
      {"tombstone applied", "/tombstone", "POST", "apply", {}, 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops events left by the previous row, so that the exact counts below belong to this request
    // alone.
    take_events();
    const auto nonce = phone.next_nonce();
    const auto bytes =
        phone.signed_request(c.method, c.target, c.body, nonce, c.extra, c.with_signature);
    // The files are read before the request is sent, so a refusal can be shown to leave them byte
    // for byte as they were.
    const auto hellos_before = test::read_file(hellos);
    const auto gate_before = test::read_file(gate);
    // The lock ends with the lambda and is not held during the exchange, in which the same list
    // may grow. Only the difference is compared later, since earlier rows have already added
    // entries.
    const auto handed_before = [&] {
      std::lock_guard lock(mutex);
      return hello_calls.size();
    }();
    const auto reply = phone_exchange(port, c.certificate ? c.certificate : &phone.keys, bytes);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.at("content-type"), "application/json");
    // The reply's signature is checked against the path without its query: "/hello?x=1" becomes
    // "/hello". Without a question mark find() gives npos and substr() keeps the whole target.
    const std::string path = c.target.substr(0, c.target.find('?'));
    if (c.is_signed) {
      // The check takes this request's nonce, which ties the reply to the request; a signed reply
      // recorded from an earlier exchange would not pass.
      EXPECT_TRUE(signature_verifies(reply, path, nonce));
    } else {
      EXPECT_FALSE(reply.has("x-tamsu-signature"));
      EXPECT_EQ(reply.body, "");
    }
    const auto seen = take_events();
    // Only an accepted hello and a stored upload hand work to the import.
    const bool hands_on = c.status == 200 && c.name != "tombstone applied";
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(hello_calls.size() - handed_before, hands_on ? 1u : 0u);
    }
    if (c.name == "hello") {
      EXPECT_FALSE(test::read_file(hellos).empty());
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first + " " + seen[0].second, "sync:changed null");
      EXPECT_NE(reply.body.find(R"("v":5)"), std::string::npos);
      // The same bytes again: a replay, unsigned, the nonce file as it was.
      const auto nonces_before = test::read_file(nonce_set_path(*state));
      const auto replay = phone_exchange(port, &phone.keys, bytes);
      EXPECT_EQ(replay.status, 401);
      EXPECT_FALSE(replay.has("x-tamsu-signature"));
      EXPECT_EQ(test::read_file(nonce_set_path(*state)), nonces_before);
    }
    // A hello naming a device other than the one that signed it must not touch the version gate's
    // file.
    if (c.name == "device mismatch") {
      EXPECT_EQ(test::read_file(gate), gate_before);
    }
    // The body names the right device and version, but its exchange part is bad. The hello must
    // then count as not having happened: no new hello time and no event.
    if (c.name == "malformed exchange") {
      EXPECT_EQ(test::read_file(hellos), hellos_before);
      EXPECT_TRUE(seen.empty());
    }
    if (c.name == "upload") {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first, "sync:import");
      EXPECT_EQ(seen[0].second,
                R"({"device_id":")" + me +
                    R"(","device_name":"Pixel","session":"tamsu-5","library_session":null,)"
                    R"("stage":"receiving","received":1,"total":2,"title":null})");
    }
    if (c.name == "profile record" || c.name == "tombstoned session") {
      EXPECT_TRUE(seen.empty());
    }
    if (c.name == "tombstone applied") {
      // The order matters here: the library change is told first, then the withdrawal.
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].first + " " + seen[0].second, "library:changed deleted 1700000000");
      EXPECT_EQ(seen[1].first, "sync:withdrawn");
    }
    if (c.name == "unknown artifact") {
      EXPECT_EQ(reply.headers.at("x-tamsu-signature").size(), 88u);
    }
  }
  // The session and file names come from the peer's headers and appear in quotes in the log. Both
  // counts are exact, so the refused upload is logged once and no other row logs a 409.
  EXPECT_EQ(capture.count_containing(R"(sync: PUT "tamsu-gone"/"chunk-0.opus" from )"), 1);
  EXPECT_EQ(capture.count_containing("→ 409"), 1);

  // No certificate at all: the handshake completes, the request is refused.
  const auto bare = phone_exchange(
      port, nullptr, phone.signed_request("POST", "/hello", hello_body(me), phone.next_nonce()));
  EXPECT_EQ(bare.status, 401);

  // v 4 twice: the gate answers both, the events come once, no hello time.
  const auto hellos_before = test::read_file(hellos);
  for (int i = 0; i < 2; ++i) {
    const auto old = phone_exchange(
        port, &phone.keys,
        phone.signed_request("POST", "/hello", hello_body(me, 4), phone.next_nonce()));
    EXPECT_EQ(old.status, 426);
    EXPECT_EQ(old.body, R"({"v":5})");
  }
  // Two old hellos could give four events; only the first gives its pair, the gate's payload
  // followed by sync:changed. The second is still answered with 426 but changes nothing worth
  // telling.
  const auto gated = take_events();
  ASSERT_EQ(gated.size(), 2u);
  EXPECT_EQ(gated[0].second,
            R"({"device_id":")" + me + R"(","platform":"android","out_of_date":"phone"})");
  EXPECT_EQ(gated[1].first, "sync:changed");
  EXPECT_EQ(test::read_file(hellos), hellos_before);
}

// A listener started again over a nonce file and copy that a crash of the
// disk cut short still refuses the requests they recorded, and serves new
// ones.
TEST_F(SyncListener, RequestsReplayedAfterARestartOverDamagedNoncesAreRefused) {
  // The exact bytes are kept, so that a later replay carries the same nonce and a signature that
  // is still valid. Only the record of used nonces can then tell it from a new request.
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(phone.signed_request("POST", "/hello", hello_body(phone.keys.device_id),
                                        phone.next_nonce()));
    ASSERT_EQ(phone_exchange(port, &phone.keys, sent.back()).status, 200);
  }
  SyncServerLimits limits;
  limits.port = 0;
  limits.deadline = std::chrono::milliseconds(200);
  start(limits);
  const fs::path nonces = nonce_set_path(*state);
  const std::string whole = test::read_file(nonces);
  // Both the file and its .bak copy are cut at the first "first_seen", so neither holds a whole
  // document and the intact copy cannot stand in for the other.
  for (const std::string& name : {nonces.string(), nonces.string() + ".bak"})
    std::ofstream(name, std::ios::trunc) << whole.substr(0, whole.find("first_seen"));
  for (const std::string& replay : sent)
    EXPECT_EQ(phone_exchange(port, &phone.keys, replay).status, 401);
  // Refusing everything after the damage would also pass the loop above; a fresh nonce getting 200
  // rules that out.
  EXPECT_EQ(phone_exchange(port, &phone.keys,
                           phone.signed_request("POST", "/hello", hello_body(phone.keys.device_id),
                                                phone.next_nonce()))
                .status,
            200);
}

// Covers requests that end before a route can give its normal answer: too large, stalled, failing
// inside the server, or not TLS at all. The replies that do come are unsigned.
TEST_F(SyncListener, RefusesBodiesBeforeReadingThemAndAnswersStallsAndFaults) {
  log::Capture capture;
  const auto& me = phone.keys.device_id;
  // Builds a head with no body and a signature that cannot verify. Getting 413 and not 401 shows
  // that the length is judged before the signature, and without waiting for body bytes.
  auto head_only = [&](std::string_view target, std::string_view length_field) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: desk\r\nX-Tamsu-Device: {}\r\nX-Tamsu-Nonce: {}\r\n"
        "X-Tamsu-Signature: x\r\n{}\r\n\r\n",
        target, me, phone.next_nonce(), length_field);
  };
  // The two lengths are one past their limits, 4,194,304 + 1 and 65,536 + 1. A chunked body
  // declares no length to compare, so it is refused outright.
  for (const auto& [target, field] :
       std::vector<std::pair<std::string, std::string>>{{"/hello", "Content-Length: 4194305"},
                                                        {"/tombstone", "Content-Length: 65537"},
                                                        {"/hello", "Transfer-Encoding: chunked"}}) {
    SCOPED_TRACE(target + " " + field);
    const auto reply = phone_exchange(port, &phone.keys, head_only(target, field));
    EXPECT_EQ(reply.status, 413);
    EXPECT_FALSE(reply.has("x-tamsu-signature"));
  }

  // Half a body, then silence past the frame deadline.
  const auto body = hello_body(me);
  const auto full = phone.signed_request("POST", "/hello", body, phone.next_nonce());
  // Only the last four bytes are held back, so the head is complete and the server is waiting for
  // the body. The 600 ms pause has to stay longer than the fixture's deadline, or the request
  // would simply succeed.
  const auto cut = full.size() - 4;
  const auto stalled = phone_exchange(port, &phone.keys, full.substr(0, cut), full.substr(cut),
                                      std::chrono::milliseconds(600));
  EXPECT_EQ(stalled.status, 408);
  EXPECT_FALSE(stalled.has("x-tamsu-signature"));

  handle->request_fault_for_tests = [] { throw std::runtime_error("injected"); };
  const auto failed = phone_exchange(
      port, &phone.keys, phone.signed_request("POST", "/hello", body, phone.next_nonce()));
  // The hook stays on the handle until it is cleared, so it is removed as soon as the one failing
  // request has been answered.
  handle->request_fault_for_tests = nullptr;
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.has("x-tamsu-signature"));
  EXPECT_EQ(capture.count_containing("sync: a request's work ended early: "), 1);

  // Plain HTTP on the TLS port never reaches a route.
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(phone_sim::plain_exchange(fd, "GET /hello HTTP/1.1\r\nHost: desk\r\n\r\n"));
  // The refusal is logged on the server's side at its own pace, so the test polls for up to 200 ×
  // 10 ms, about two seconds, before the exact count is checked.
  for (int i = 0; i < 200 && capture.count_containing("sync: TLS handshake refused: ") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(capture.count_containing("sync: TLS handshake refused: "), 1);
}

TEST_F(SyncListener, CapsConnectionsPerPeerAndStopsOnRestart) {
  log::Capture capture;
  // Four silent connections from one address are held; a fifth is closed at once.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect_to(port));
  const int fifth = connect_to(port);
  char byte = 0;
  // A read of 0 is the end of the stream: the server closed the connection without sending
  // anything.
  EXPECT_EQ(::read(fifth, &byte, 1), 0);
  ::close(fifth);
  for (int fd : held) ::close(fd);

  // The same call again changes nothing and logs nothing.
  const auto again = handle->restart();
  EXPECT_TRUE(again.listening());
  EXPECT_EQ(again.port, port);
  EXPECT_EQ(capture.count_containing("sync: listening on"), 0);

  // The shared identity is const, so a changed copy replaces it. With no paired device left, the
  // next restart() finds no reason to listen and gives up the port.
  identity = std::make_shared<const records::SyncIdentity>([&] {
    auto unpaired = *identity;
    unpaired.paired.clear();
    return unpaired;
  }());
  const auto stopped = handle->restart();
  EXPECT_EQ(stopped.kind, ListenerState::Kind::NotWanted);
  EXPECT_EQ(capture.count("sync: listener stopped"), 1);
  EXPECT_LT(connect_to(port), 0);
}

// Room for a body is reserved from its declared length, before its bytes arrive. The test can
// therefore fill the budget with heads alone and send no large body.
TEST_F(SyncListener, BodiesBeyondTheMemoryBudgetWait503BeforeTheirBytes) {
  // The real budget (512 MiB) and deadlines (10 s).
  SyncServerLimits limits;
  limits.port = 0;
  start(limits);
  constexpr std::size_t kLarge = 256 * 1024 * 1024;
  const std::string files = "X-Tamsu-Session: tamsu-5\r\nX-Tamsu-File: chunk-0.opus\r\n";
  auto large_head = [&] {
    // The digest need not match anything, because the body it names is never sent; the head only
    // has to be signed consistently. Expect: 100-continue makes the server say whether it accepts
    // the body before any of it is due.
    const auto digest = common::sha256_tagged_hex("never sent");
    return phone.signed_head("PUT", "/file/" + digest, digest, kLarge, phone.next_nonce(),
                             files + "Expect: 100-continue\r\n");
  };
  {
    // Two 256 MiB bodies told to go on, none of their bytes sent yet: a
    // third does not fit and is refused before it sends any.
    phone_sim::KeptConnection first(connect_to(port), &phone.keys);
    phone_sim::KeptConnection second(connect_to(port), &phone.keys);
    // 256 + 256 MiB uses up the 512 MiB exactly, so the 100 replies also show that the budget's
    // last byte may be used. value_or() turns a lost answer into a failed comparison, not an
    // access to an empty result.
    EXPECT_EQ(first.ask(large_head()).value_or(Reply{}).status, 100);
    EXPECT_EQ(second.ask(large_head()).value_or(Reply{}).status, 100);
    phone_sim::KeptConnection third(connect_to(port), &phone.keys);
    const auto refused = third.ask(large_head()).value_or(Reply{});
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(refused.has("x-tamsu-signature"));
  }
  // Their connections gone, their share is given back.
  const std::string body(1'000, 'x');
  int status = 0;
  // The server notices the closed connections in its own time, so a 503 is tolerated for about two
  // seconds. Each try signs a new nonce, since a repeated one would be refused as a replay.
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = phone_exchange(port, &phone.keys,
                            phone.signed_request("PUT", "/file/" + common::sha256_tagged_hex(body),
                                                 body, phone.next_nonce(), files))
                 .status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(SyncListener, SilentPeersHoldSlotsOnlyUntilTheHandshakeDeadline) {
  log::Capture capture;
  SyncServerLimits limits;
  limits.port = 0;
  // Long enough for the sixteen connections and the thirty extra ones to be made before the first
  // slot is freed. If a slot opened sooner, an extra peer would take it and upset the counts
  // below.
  limits.deadline = std::chrono::milliseconds(1'000);
  start(limits);
  std::vector<int> silent;
  // Sixteen different sources keep the cap of four per address out of play, so the limit reached
  // is the one on all connections together.
  for (std::uint8_t i = 1; i <= 16; ++i) silent.push_back(connect_from(i, port));
  // A flood past the slots is told once, not once a connection: a peer on
  // the network would otherwise fill the day's log, and every later record
  // of the day would be dropped.
  char byte = 0;
  for (int i = 0; i < 30; ++i) {
    const int extra = connect_from(17, port);
    EXPECT_EQ(::read(extra, &byte, 1), 0);
    ::close(extra);
  }
  EXPECT_EQ(capture.count("sync: 16 connections are already open; this one is dropped"), 1);
  EXPECT_EQ(capture.count_containing("connections are already open"), 1);
  // These reads block until the server gives up on the handshakes. The sockets stay open on this
  // side until then, so it is the deadline that ends them and not the peer.
  for (int fd : silent) EXPECT_EQ(::read(fd, &byte, 1), 0);
  const std::string stalled = "sync: TLS handshake stalled; the connection is closed";
  for (int i = 0; i < 200 && capture.count(stalled) < 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(capture.count(stalled), 16);
  for (int fd : silent) ::close(fd);
  const auto hello = phone_exchange(
      port, &phone.keys,
      phone.signed_request("POST", "/hello", hello_body(phone.keys.device_id), phone.next_nonce()));
  EXPECT_EQ(hello.status, 200);

  // A head past the server's limit is refused before any route sees it.
  const std::string huge =
      "POST /hello HTTP/1.1\r\nHost: desk\r\nX-Pad: " + std::string(417'793, 'a') + "\r\n\r\n";
  const auto refused = phone_exchange(port, &phone.keys, huge);
  EXPECT_EQ(refused.status, 431);
  // A kept-alive connection with nothing more to ask after its answer is
  // closed by the desktop.
  const int ended_before = capture.count_containing("sync: connection ended: ");
  phone_sim::KeptConnection idle(connect_to(port), &phone.keys);
  const auto answered = idle.ask(phone.signed_request(
      "POST", "/hello", hello_body(phone.keys.device_id), phone.next_nonce(), {}, true, true));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_TRUE(idle.ended());
  for (int i = 0; i < 200 && capture.count_containing("sync: connection ended: ") == ended_before;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(capture.count_containing("sync: connection ended: "), ended_before + 1);
}

// What another TLS stack sees of the listener: openssl's own client.
TEST_F(SyncListener, OffersOnlyModernTlsAndAsksForAnyCertificate) {
  // Joins both output streams, because openssl spreads its report over them. If the child cannot
  // be run the result is empty, and the searches below then fail.
  auto client = [&](std::vector<std::string> options) {
    common::ChildCommand command{
        .program = "openssl", .args = {"s_client", "-connect", fmt::format("127.0.0.1:{}", port)}};
    for (auto& option : options) command.args.push_back(std::move(option));
    command.stdout_mode = common::ChildStream::Pipe;
    command.stderr_mode = common::ChildStream::Pipe;
    auto ran = common::run_child(command, std::chrono::seconds(30));
    return ran ? ran->stdout_bytes + ran->stderr_bytes : std::string();
  };
  const auto modern = client({"-tls1_3"});
  EXPECT_NE(modern.find("TLSv1.3"), std::string::npos) << modern;
  EXPECT_NE(modern.find("No client certificate CA names sent"), std::string::npos);
  const auto schemes_at = modern.find("Requested Signature Algorithms: ");
  ASSERT_NE(schemes_at, std::string::npos);
  const auto schemes = modern.substr(schemes_at, modern.find('\n', schemes_at) - schemes_at);
  // The whole line is compared, so adding, dropping or reordering a signature scheme fails the
  // test. RSA and ed25519 are in the list because the listener asks for any certificate and
  // decides later whom it serves.
  EXPECT_EQ(schemes,
            "Requested Signature Algorithms: ECDSA+SHA384:ECDSA+SHA256:ed25519:RSA-PSS+SHA512:"
            "RSA-PSS+SHA384:RSA-PSS+SHA256:RSA+SHA512:RSA+SHA384:RSA+SHA256");
  const auto old = client({"-tls1_1"});
  EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;
  EXPECT_NE(old.find("Cipher is (NONE)"), std::string::npos) << old;

  // Under TLS 1.2 the client asks to renegotiate ("R" on its input) once
  // the handshake is done, well within the head deadline: refused.
  SyncServerLimits limits;
  limits.port = 0;
  start(limits);
  // The second sleep keeps the client's input open: openssl s_client quits at the end of its input
  // and could leave before the server's refusal arrives.
  common::ChildCommand renegotiate{
      .program = "sh",
      .args = {"-c", fmt::format("(sleep 1; printf 'R\\n'; sleep 2) | openssl s_client -tls1_2 "
                                 "-connect 127.0.0.1:{} 2>&1",
                                 port)}};
  const auto ran = common::run_child(renegotiate, std::chrono::seconds(30));
  ASSERT_TRUE(ran);
  const auto& twelve = ran->stdout_bytes;
  EXPECT_NE(twelve.find("Protocol  : TLSv1.2"), std::string::npos) << twelve;
  EXPECT_NE(twelve.find("RENEGOTIATING"), std::string::npos) << twelve;
  EXPECT_NE(twelve.find("no renegotiation"), std::string::npos) << twelve;
}

// Each failed start must report its own kind. The handles borrow the state and the runtime by
// pointer, so both are declared first and outlive them.
TEST(SyncListenerStart, TellsWhyItCannotServe) {
  tamsu::testing::TempDir dir;
  auto state = test::state_in(dir.path());
  auto runtime = make_runtime();
  auto identity = *create_sync_identity();
  // One blank paired device is enough to make a listener wanted; with none, restart() would stop
  // at NotWanted and never reach the bind or the certificate.
  identity.paired.emplace_back();
  auto shared = std::make_shared<const records::SyncIdentity>(identity);
  auto make = [&](std::shared_ptr<const records::SyncIdentity> id, std::uint16_t port) {
    SyncServerPorts ports;
    ports.state = state.get();
    ports.runtime = &runtime;
    ports.vault_ready = [] { return true; };
    ports.load_identity =
        [id]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, std::string> {
      return id;
    };
    ports.network = std::make_shared<testing::FakeNetwork>();
    SyncServerLimits limits;
    limits.port = port;
    return std::make_unique<SyncServerHandle>(std::move(ports), limits);
  };
  log::Capture capture;
  auto first = make(shared, 0);
  const auto running = first->restart();
  ASSERT_TRUE(running.listening());

  // Port 0 let the system choose, and the first handle, still alive, holds the port it reported.
  // The second handle is a temporary gone after this statement; only the returned state is kept.
  const auto held = make(shared, running.port)->restart();
  EXPECT_EQ(held.kind, ListenerState::Kind::BindFailed);
  EXPECT_TRUE(held.in_use);
  EXPECT_EQ(capture.count_containing(fmt::format("sync: bind port {}: ", running.port)), 1);
  EXPECT_EQ(capture.count_containing("sync: no IPv6 listener"), 0);

  auto broken = identity;
  broken.tls_cert_der_b64 = "not base64!";
  // Only the certificate differs from the identity that worked, and port 0 rules out a clash, so
  // the failure can only come from the TLS setup.
  const auto tls = make(std::make_shared<const records::SyncIdentity>(broken), 0)->restart();
  EXPECT_EQ(tls.kind, ListenerState::Kind::TlsFailed);
  EXPECT_TRUE(tls.text.starts_with("sync: certificate: ")) << tls.text;
  EXPECT_FALSE(tls.listening());
}

TEST(SyncPeers, OnlyPeersOnThisMachinesLinksAreServed) {
  const std::vector<InterfaceAddress> interfaces = {
      testing::iface("eth0", "192.168.1.20", 24), testing::iface("eth0", "2001:db8::1", 64),
      testing::iface("tun0", "10.8.0.1", 24, true, true)};
  const std::vector<LinkNetwork> networks = {
      {masked(IpAddress::parse("2001:db8::").value().bytes, 64), 64}};
  const std::vector<std::pair<std::string, bool>> peers = {
      {"192.168.1.77", true}, {"192.168.2.77", false},      {"10.8.0.5", false},
      {"127.0.0.1", true},    {"::ffff:192.168.1.9", true}, {"::ffff:10.0.0.1", false},
      {"2001:db8::7", true},  {"2001:db9::7", false},       {"fe80::1", true},
      {"::1", true}};
  for (const auto& [text, served] : peers) {
    EXPECT_EQ(sync_peer_allowed(IpAddress::parse(text).value(), interfaces, networks), served)
        << text;
  }
}

// Payloads are compared as whole strings, so the order of keys, the lack of spaces and the nulls
// for absent values are all part of what is checked.
TEST(SyncEvents, PayloadsAreCompactWithNullsAndSessionTimes) {
  EXPECT_EQ(sync_refused_payload(SyncRefused{"p1", "tamsu-x", "sealed", std::nullopt,
                                             session_recorded_at("tamsu-1700000000")}),
            R"({"device_id":"p1","session":"tamsu-x","reason":"sealed","title":null,)"
            R"("recorded_at_unix_seconds":1700000000})");
  // Only "tamsu-" followed by plain digits gives a time, and the number is bounded too: 1700000000
  // is taken, while the twelve-digit 900000000000 is not. A sign, a trailing letter, no digits or
  // another prefix gives nothing.
  for (const char* id : {"tamsu-900000000000", "tamsu-1234567890123", "tamsu-+12", "tamsu-12a",
                         "tamsu-", "other-12"}) {
    EXPECT_EQ(session_recorded_at(id), std::nullopt) << id;
  }
  EXPECT_EQ(sync_withdrawn_payload(SyncWithdrawn{"p1", "tamsu-3"}),
            R"({"device_id":"p1","session":"tamsu-3"})");
  EXPECT_EQ(import_progress_payload(ImportProgress{"p1", "Pixel \"7\"", "tamsu-3", std::nullopt,
                                                   "audio", 5, std::nullopt, "Stand-up"}),
            R"({"device_id":"p1","device_name":"Pixel \"7\"","session":"tamsu-3",)"
            R"("library_session":null,"stage":"audio","received":5,"total":null,)"
            R"("title":"Stand-up"})");
  EXPECT_EQ(sync_gated_payload(SyncGated{"p1", "android", false}),
            R"({"device_id":"p1","platform":"android","out_of_date":"desktop"})");
  // Line breaks, invisible direction marks and quotes are written as escapes, so text from a peer
  // cannot break out of its log line or its quotes.
  EXPECT_EQ(quoted_peer_text("a\nb\u200Fc\"d", 32), R"("a\u{a}b\u{200f}c\"d")");
  // The limit counts the text and not the added quotes: 40 characters become 32, or 34 with the
  // quotes.
  EXPECT_EQ(quoted_peer_text(std::string(40, 'x'), 32), "\"" + std::string(32, 'x') + "\"");

  log::Capture capture;
  // The emitter returns a reason when it fails and an empty optional when it succeeds. changed()
  // logs that reason and carries on, so a missing window does not stop the sync work.
  SyncEventPort port{
      [](std::string_view, std::string_view) { return std::optional<std::string>("no window"); },
      {}};
  port.changed();
  EXPECT_EQ(capture.count("sync: status change not emitted: no window"), 1);
}

}  // namespace
}  // namespace tamsu::phone_sync
