// The HTTPS listener paired phones reach: started only while it is useful
// (the vault open with its content keys, and a pairing window open or a
// phone paired), on the one server layer with the identity's certificate.
// Each request is admitted by its device id and the certificate its
// connection showed, its body read under its route's limit, then checked
// for signature and nonce and served on the blocking pool; every answer
// after those checks is signed with the desktop's key.
//
//   SyncServerHandle handle(std::move(ports));
//   ListenerState state = handle.restart();   // after any input changed
//   if (state.listening()) show(state.port);
//
// The handle's lock is held for a whole restart and comes before every
// other phone-link lock; a stop waits at most 2 s for the accept loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/writer_gate.hpp"
#include "tamsu/http/server.hpp"
#include "tamsu/phone_sync/network.hpp"
#include "tamsu/phone_sync/pairing.hpp"
#include "tamsu/phone_sync/sync_events.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/sync_hello.hpp"
#include "tamsu/records/sync_identity.hpp"
#include "tamsu/records/sync_status.hpp"
#include "tamsu/records/sync_tombstone.hpp"

namespace tamsu::runtime {
class Runtime;
}

namespace tamsu::phone_sync {

// What a restart left: serving, not wanted, or why it could not serve.
struct ListenerState {
  enum class Kind : std::uint8_t { Running, NotWanted, BindFailed, TlsFailed };
  Kind kind = Kind::NotWanted;
  // The bound port while running; the port tried for BindFailed.
  std::uint16_t port = 0;
  // The system's text (BindFailed) or the TLS set-up's (TlsFailed).
  std::string text{};
  bool in_use = false;

  bool listening() const { return kind == Kind::Running; }
};

// What the hello exchange made of a hello that passed the gate. Busy:
// nothing of it was applied, and the phone says it again later (503).
struct HelloOutcome {
  enum class Kind : std::uint8_t { Reply, Malformed, OutOfDate, Busy };
  Kind kind = Kind::Reply;
  records::HelloReply reply{};
  // Library sessions the phone's tombstones deleted, with whether the
  // desktop held that phone's claim or files for the phone session.
  struct Deleted {
    std::string library_session;
    std::string phone_session;
    bool held = false;
  };
  std::vector<Deleted> deleted{};
};

struct TombstoneOutcome {
  enum class Kind : std::uint8_t { Refused, NotSettled, Applied };
  Kind kind = Kind::Refused;
  std::string library_session{};
  bool held = false;
  // The library session's folder went, also when the tombstone then could
  // not be stored: the library has changed either way.
  bool removed = false;
};

// One upload as the inbox sees it.
struct Upload {
  std::string device_id;
  std::string session;
  std::string file;
  std::string digest;
  std::string_view body;
};

// What storing an upload gave: its status, and for a session's file the
// staged audio progress (received, total) when it can be counted.
struct UploadOutcome {
  int status = 200;
  bool session_file = true;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> progress{};
};

// A file upload's body taken as it arrives (hashed, and stored as it comes)
// instead of being held whole. Dropped without `keep`, it leaves nothing.
class UploadStream {
 public:
  virtual ~UploadStream() = default;
  // The next piece of the body, on the blocking pool.
  virtual void write(std::span<const std::uint8_t> piece) = 0;
  // The tagged SHA-256 of the body so far.
  virtual std::string digest() const = 0;
  // The bytes of the body it holds in memory rather than on disk: the
  // listener counts them against its budget as they grow.
  virtual std::uint64_t held() const = 0;
  // After the request's checks: stores it under the digest its path
  // announced; the outcome as `store_upload` would give it.
  virtual UploadOutcome keep(std::string_view digest) = 0;
};

// What is known of an upload before its body arrives.
struct UploadStart {
  std::string device_id;
  std::string session;
  std::string file;
  std::uint64_t length = 0;
};

// The inbox, the exchange and the import behind narrow ports, filled by the
// program (and by fakes in tests).
struct ExchangePorts {
  std::function<HelloOutcome(std::string_view device_id, const records::PairedPhone& phone,
                             std::string_view body)>
      apply_hello;
  std::function<std::optional<records::TombstoneRecord>(std::string_view body)> read_tombstone;
  std::function<TombstoneOutcome(std::string_view device_id, const records::PairedPhone& phone,
                                 const records::TombstoneRecord& record)>
      apply_tombstone;
  // The artifact's bytes for the phone that asks; none answers 404.
  std::function<std::optional<std::string>(std::string_view device_id,
                                           std::string_view artifact_id)>
      read_artifact;
  std::function<bool(std::string_view device_id, std::string_view session)> is_tombstoned;
  std::function<UploadOutcome(const Upload& upload)> store_upload;
  // Where a file upload's body goes as it arrives; none (or no port) holds
  // it whole for `store_upload`. Quick: called before the body is read.
  std::function<std::unique_ptr<UploadStream>(const UploadStart& start)> open_upload;
  // After every accepted hello and stored upload: hands ready work to the
  // import worker and returns at once.
  std::function<void(std::string_view device_id, const records::SyncIdentity& identity)>
      handle_hello;
};

struct SyncServerPorts {
  const profile::AppState* state = nullptr;
  runtime::Runtime* runtime = nullptr;
  // The vault is open and its content keys are loaded.
  std::function<bool()> vault_ready;
  // The shared identity (not a copy); the error's text.
  std::function<std::expected<std::shared_ptr<const records::SyncIdentity>, std::string>()>
      load_identity;
  // Whether an identity file is there at all: with none, no phone was ever
  // paired, and only a pairing window (which makes it) starts the listener.
  std::function<bool()> identity_present;
  // Pairing's save of the identity with a new phone.
  std::function<std::expected<void, vault::VaultError>(const records::SyncIdentity&)> save_identity;
  // A paired phone's request holds what this gives from the record of its
  // nonce to its answer (the nonce, the hello's time and the version gate's
  // record are written into the profile); none: the request is answered
  // 503 with nothing recorded, and the phone sends it again. Empty: no
  // pass is asked for.
  std::function<std::optional<common::WriterGate::Pass>()> writing;
  std::shared_ptr<NetworkInfo> network;
  ExchangePorts exchange;
  SyncEventPort events;
};

struct SyncServerLimits {
  std::uint16_t port = records::kSyncPort;
  std::size_t slots = 16;
  std::size_t per_peer = 4;
  std::chrono::milliseconds deadline{10'000};
  std::size_t hello_limit = 4 * 1024 * 1024;
  std::size_t tombstone_limit = 64 * 1024;
  std::size_t body_limit = 256 * 1024 * 1024;
  // The bodies in flight, counted across every listener of the process: a
  // body held whole by its stated length, one taken as it arrives by the
  // server layer's two 1 MiB pieces and what its stream holds in memory. A
  // body that does not fit is answered 503 (a streamed one may find so only
  // as its held bytes grow, and is answered once it has arrived).
  std::uint64_t body_budget = 512ull * 1024 * 1024;
  std::chrono::milliseconds stop_wait{2'000};
  // The pairing routes' body: 64 KiB, in 10 s from its first byte.
  std::size_t pairing_limit = kPairingBodyLimit;
  std::chrono::milliseconds pairing_deadline{10'000};
};

class SyncServerHandle {
 public:
  static constexpr std::string_view state_name = "SyncServerHandle";

  explicit SyncServerHandle(SyncServerPorts ports, SyncServerLimits limits = {});
  ~SyncServerHandle();
  SyncServerHandle(const SyncServerHandle&) = delete;
  SyncServerHandle& operator=(const SyncServerHandle&) = delete;

  // Starts or stops the listener to match whether it is wanted now. A
  // start first removes the staging folders of imports cut short
  // (`clean_cut_short_imports`, which waits for an import under way).
  ListenerState restart();
  // Stops the listener for good (the program's exit): later restarts
  // start nothing.
  void stop();

  // The pairing window, beside the listener: its lock comes after the
  // handle's.
  PairingWindow& pairing() { return *pairing_; }
  // What the pairing work uses of the desktop, from the ports.
  PairingDesk pairing_desk() const;
  const SyncServerPorts& ports() const { return ports_; }
  const SyncServerLimits& limits() const { return limits_; }

  // A test's way to make the request work throw.
  std::function<void()> request_fault_for_tests;

  struct Running;

 private:
  // Whether the listener should run, the vault's readiness as restart read it.
  bool wanted(bool vault_ready);
  ListenerState start();
  void stop_locked();

  common::RankedMutex mutex_{common::LockRank::SyncListener};
  SyncServerPorts ports_;
  std::shared_ptr<PairingWindow> pairing_ = std::make_shared<PairingWindow>();
  SyncServerLimits limits_;
  std::unique_ptr<Running> running_;
  std::vector<std::unique_ptr<http::server::Server>> retired_;
  ListenerState last_{};
  bool closed_ = false;
};

// The path of a request target: up to any "?", "/" when that is empty.
std::string_view request_path(std::string_view target);

// The first value of the header as text; none when absent or holding a
// byte other than tab and visible ASCII.
std::optional<std::string> header_text(const http::server::RequestHead& head,
                                       std::string_view name);

// The first paired entry with that device id whose certificate is the one
// the connection showed, byte for byte.
std::optional<records::PairedPhone> find_paired_phone(
    const std::vector<records::PairedPhone>& paired, std::string_view device_id,
    const std::optional<std::string>& client_certificate);

// The desktop's signed answer: "{status}\n{path}\n{nonce}\n{body digest}"
// signed with the identity's key, in "X-Tamsu-Signature" (empty when the
// key does not decode).
http::server::Response sign_sync_response(const records::SyncIdentity& identity,
                                          std::string_view path, std::string_view nonce, int status,
                                          std::string body);

// The server's check of an IPv4 or IPv4-mapped peer: loopback, or inside the
// subnet of a running interface; of an IPv6 peer: loopback, link-local, or
// inside one of the machine's link networks.
bool sync_peer_allowed(const IpAddress& peer, const std::vector<InterfaceAddress>& interfaces,
                       const std::vector<LinkNetwork>& networks);

}  // namespace tamsu::phone_sync
