#include "tamsu/phone_sync/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/logging/rate_limit.hpp"
#include "tamsu/phone_sync/client_cert_policy.hpp"
#include "tamsu/phone_sync/hello_times.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox_passes.hpp"
#include "tamsu/phone_sync/inbox_upload.hpp"
#include "tamsu/phone_sync/nonces.hpp"
#include "tamsu/phone_sync/phones.hpp"
#include "tamsu/phone_sync/request_signing.hpp"
#include "tamsu/phone_sync/version_gate.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kTarget = "phone_sync";
using http::server::Request;
using http::server::RequestHead;
using http::server::Response;

Response json_response(int status, std::string body = {}) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

struct BindError {
  int error = 0;
};

// A dual-stack socket on "::" when the system has IPv6, else IPv4 on
// 0.0.0.0; a port held by another socket is never retried on IPv4.
std::expected<http::server::Listener, BindError> bind_sync_socket(std::uint16_t port) {
  {
    http::server::Listener socket6(
        ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int error = socket6.fd() < 0 ? errno : 0;
    if (error == 0) {
      int off = 0;
      int on = 1;
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_any;
      if (::setsockopt(socket6.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0 ||
          ::setsockopt(socket6.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
          ::bind(socket6.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          ::listen(socket6.fd(), 128) != 0) {
        error = errno;
      }
    }
    if (error == 0) {
      return socket6;
    }
    if (error == EADDRINUSE) return std::unexpected(BindError{error});
    TAMSU_INFO(kTarget, "sync: no IPv6 listener ({}); IPv4 only", std::strerror(error));
  }
  http::server::Listener socket4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket4.fd() < 0) return std::unexpected(BindError{errno});
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(socket4.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(socket4.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(socket4.fd(), 128) != 0) {
    return std::unexpected(BindError{errno});
  }
  return socket4;
}

std::string local_address_text(int fd, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fmt::format("port {}", port);
  }
  auto ip = IpAddress::from_socket_address(reinterpret_cast<const sockaddr*>(&address));
  if (!ip) return fmt::format("port {}", port);
  return ip->v6 ? fmt::format("[{}]:{}", ip->text(), port) : fmt::format("{}:{}", ip->text(), port);
}

// Every member the TLS context needs, checked before anything is bound, so
// that a listener never runs without serving; the texts name the member.
std::expected<void, std::string> configure_sync_tls(SSL_CTX* ctx,
                                                    const records::SyncIdentity& identity) {
  if (auto decoded = common::base64_decode(identity.tls_cert_der_b64); !decoded) {
    return std::unexpected(fmt::format("sync: certificate: {}", decoded.error().text));
  }
  if (auto decoded = common::base64_decode(identity.tls_key_der_b64); !decoded) {
    return std::unexpected(fmt::format("sync: key: {}", decoded.error().text));
  }
  if (auto used = use_identity_tls(ctx, identity); !used) {
    return std::unexpected(fmt::format("sync: TLS: {}", used.error()));
  }
  if (auto policy = AnyClientCert::configure(ctx); !policy) {
    return std::unexpected(fmt::format("sync: TLS: {}", policy.error()));
  }
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(std::string("sync: TLS: protocol versions not settable"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return {};
}

bool is_v4_mapped(const IpAddress& peer) {
  for (int i = 0; i < 10; ++i) {
    if (peer.bytes[static_cast<std::size_t>(i)] != 0) return false;
  }
  return peer.bytes[10] == 0xFF && peer.bytes[11] == 0xFF;
}

std::string display_name(const records::PairedPhone& phone) {
  return phone.display_name && !phone.display_name->empty() ? *phone.display_name : phone.name;
}

}  // namespace

std::string_view request_path(std::string_view target) {
  const auto path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::optional<std::string> header_text(const RequestHead& head, std::string_view name) {
  const auto values = head.values(name);
  if (values.empty()) return std::nullopt;
  for (char c : values.front()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 9 && (byte < 32 || byte > 126)) return std::nullopt;
  }
  return std::string(values.front());
}

std::optional<records::PairedPhone> find_paired_phone(
    const std::vector<records::PairedPhone>& paired, std::string_view device_id,
    const std::optional<std::string>& client_certificate) {
  if (!client_certificate) return std::nullopt;
  for (const auto& phone : paired) {
    if (phone.device_id != device_id) continue;
    auto pinned = common::base64_decode(phone.tls_cert_der_b64);
    if (pinned && pinned->size() == client_certificate->size() &&
        std::memcmp(pinned->data(), client_certificate->data(), pinned->size()) == 0) {
      return phone;
    }
  }
  return std::nullopt;
}

Response sign_sync_response(const records::SyncIdentity& identity, std::string_view path,
                            std::string_view nonce, int status, std::string body) {
  std::string signature;
  if (auto key = identity_signing_key(identity)) {
    const auto text =
        fmt::format("{}\n{}\n{}\n{}", status, path, nonce, common::sha256_tagged_hex(body));
    const auto signed_bytes = key->sign(text);
    signature = common::base64_encode(std::span<const std::uint8_t>(signed_bytes));
  }
  auto response = json_response(status, std::move(body));
  response.headers.emplace_back("X-Tamsu-Signature", std::move(signature));
  return response;
}

bool sync_peer_allowed(const IpAddress& peer, const std::vector<InterfaceAddress>& interfaces,
                       const std::vector<LinkNetwork>& networks) {
  if (peer.is_loopback()) return true;
  if (!peer.v6 || is_v4_mapped(peer)) {
    IpAddress v4 = peer;
    if (peer.v6) {
      v4 = IpAddress::v4(peer.bytes[12], peer.bytes[13], peer.bytes[14], peer.bytes[15]);
      if (v4.is_loopback()) return true;
    }
    for (const auto& entry : interfaces) {
      if (entry.address.v6 || !entry.running || entry.point_to_point || !entry.prefix_length) {
        continue;
      }
      if (masked(entry.address.bytes, *entry.prefix_length) ==
          masked(v4.bytes, *entry.prefix_length)) {
        return true;
      }
    }
    return false;
  }
  if (peer.bytes[0] == 0xFE && (peer.bytes[1] & 0xC0) == 0x80) return true;
  return peer_on_link(peer, networks);
}

struct SyncServerHandle::Running {
  std::unique_ptr<http::server::Server> server;
  std::uint16_t port = 0;
};

namespace {

// Everything a connection's check and its request's work share; owned by
// the server's route, so it outlives the handle's stop.
struct RouteContext {
  SyncServerPorts ports;
  SyncServerLimits limits;
  std::function<void()>* fault = nullptr;
  std::shared_ptr<PairingWindow> pairing;
  PairingDesk desk;

  // POST "/pair/start" and POST "/pair": a phone not yet paired, served
  // before admission.
  static bool is_pairing_route(const RequestHead& head) {
    if (head.method != "POST") return false;
    const auto path = request_path(head.target);
    return path == "/pair/start" || path == "/pair";
  }

  std::int64_t now_secs() const {
    const auto since = ports.state->clock().wall_now().time_since_epoch();
    return std::max<std::int64_t>(0,
                                  std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }

  static Response pair_error_response(PairError code) {
    return json_response(pair_error_status(code), pair_error_body(code));
  }

  // The window is asked once, before the body is read; what happens to a
  // window that goes while it arrives is the handlers' own check.
  std::optional<Response> check_pairing(const RequestHead& head) const {
    if (!pairing->open(now_secs())) {
      return pair_error_response(pairing->present() ? PairError::Expired : PairError::Closed);
    }
    const bool has_body = head.chunked || head.content_length.value_or(0) > 0;
    if (has_body && (!head.content_length || *head.content_length > limits.pairing_limit)) {
      return json_response(413);
    }
    if (!reserve(head.content_length.value_or(0), limits.body_budget)) return json_response(503);
    return std::nullopt;
  }

  Response handle_pairing(const Request& request) const {
    const auto& head = request.head;
    if (request_path(head.target) == "/pair/start") {
      auto reply =
          handle_pair_start(*pairing, desk, now_secs(), request.body, head.client_certificate);
      if (!reply) return pair_error_response(reply.error());
      return json_response(200, std::move(*reply));
    }
    const auto mac = header_text(head, "X-Tamsu-Pair-Mac");
    const auto session = header_text(head, "X-Tamsu-Pair-Session");
    if (!mac || !session) return pair_error_response(PairError::Malformed);
    auto confirmed = handle_pair_confirm(*pairing, desk, now_secs(), request.body, *mac, *session,
                                         head.client_certificate);
    if (!confirmed) return pair_error_response(confirmed.error());
    ports.events.changed();
    auto response = json_response(200, std::move(confirmed->body));
    response.headers.emplace_back("X-Tamsu-Signature", std::move(confirmed->signature));
    return response;
  }

  std::size_t limit_of(std::string_view path) const {
    if (path == "/tombstone") return limits.tombstone_limit;
    if (path == "/hello") return limits.hello_limit;
    return limits.body_limit;
  }

  std::optional<Response> check(const RequestHead& head) const {
    if (is_pairing_route(head)) return check_pairing(head);
    const auto device = header_text(head, "X-Tamsu-Device");
    const auto nonce = header_text(head, "X-Tamsu-Nonce");
    const auto signature = header_text(head, "X-Tamsu-Signature");
    if (!device || !nonce || !signature) return json_response(401);
    auto identity = ports.load_identity();
    if (!identity) return json_response(500);
    if (!find_paired_phone((*identity)->paired, *device, head.client_certificate)) {
      return json_response(401);
    }
    // Body-reading refusals go out before the signature is known good, so
    // they are unsigned like every other refusal before the checks.
    const bool has_body = head.chunked || head.content_length.value_or(0) > 0;
    if (has_body &&
        (!head.content_length || *head.content_length > limit_of(request_path(head.target)))) {
      return json_response(413);
    }
    if (!reserve(counted(head), limits.body_budget)) return json_response(503);
    return std::nullopt;
  }

  // Bodies are held whole in memory until their work ends, so their stated
  // lengths are counted before a byte is read; all but a session file's,
  // which goes to the inbox as it arrives and counts the server layer's
  // two pieces it is read into, and then what its stream holds in memory
  // as that grows (the phone's envelope, say), or the whole body when the
  // exchange holds it instead (its records).
  static constexpr std::uint64_t kStreamedPieces = std::uint64_t{2} << 20;

  static std::atomic<std::uint64_t>& in_flight() {
    static std::atomic<std::uint64_t> bytes{0};
    return bytes;
  }
  static bool reserve(std::uint64_t length, std::uint64_t budget) {
    if (length == 0) return true;
    auto held = in_flight().load();
    do {
      if (held + length > budget) return false;
    } while (!in_flight().compare_exchange_weak(held, held + length));
    return true;
  }
  bool streamed(const RequestHead& head) const {
    return ports.exchange.open_upload && head.method == "PUT" && !head.chunked &&
           head.content_length.value_or(0) > 0 && request_path(head.target).starts_with("/file/") &&
           header_text(head, "X-Tamsu-Device") && header_text(head, "X-Tamsu-Session") &&
           header_text(head, "X-Tamsu-File");
  }
  std::uint64_t counted(const RequestHead& head) const {
    const auto length = head.content_length.value_or(0);
    return streamed(head) ? std::min(length, kStreamedPieces) : length;
  }
  void release(const RequestHead& head) const {
    if (const auto length = counted(head); length > 0) in_flight() -= length;
  }

  // The body of a file upload goes to the inbox as it arrives, or, when
  // the exchange takes no stream for it, is held here; the stream waits in
  // the request for the checks that decide whether it is kept. What either
  // holds in memory is counted as it grows; past the budget both are
  // dropped, and the request is answered 503.
  struct UploadSink : http::server::BodySink {
    UploadSink(std::unique_ptr<UploadStream> taken, std::uint64_t limit)
        : stream(std::move(taken)), budget(limit) {}
    ~UploadSink() override { in_flight() -= counted; }
    UploadSink(const UploadSink&) = delete;
    UploadSink& operator=(const UploadSink&) = delete;

    void write(std::span<const std::uint8_t> piece) override {
      if (over_budget) return;
      std::uint64_t holds = 0;
      if (stream) {
        stream->write(piece);
        holds = stream->held();
      } else {
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        holds = body.size();
      }
      if (holds < counted) {
        in_flight() -= counted - holds;
      } else if (holds > counted && !reserve(holds - counted, budget)) {
        over_budget = true;
        stream.reset();
        body = std::string();
        holds = 0;
        in_flight() -= counted;
      }
      counted = holds;
    }

    std::unique_ptr<UploadStream> stream;
    std::string body;
    std::uint64_t budget = 0;
    std::uint64_t counted = 0;
    bool over_budget = false;
  };

  std::unique_ptr<http::server::BodySink> open_sink(const RequestHead& head) const {
    if (!streamed(head)) return nullptr;
    auto stream = ports.exchange.open_upload(
        {*header_text(head, "X-Tamsu-Device"), *header_text(head, "X-Tamsu-Session"),
         *header_text(head, "X-Tamsu-File"), *head.content_length});
    return std::make_unique<UploadSink>(std::move(stream), limits.body_budget);
  }

  Response handle(Request request) const {
    if (fault && *fault) (*fault)();
    if (is_pairing_route(request.head)) return handle_pairing(request);
    const auto& head = request.head;
    const auto device = header_text(head, "X-Tamsu-Device").value_or("");
    const auto nonce = header_text(head, "X-Tamsu-Nonce").value_or("");
    const auto signature = header_text(head, "X-Tamsu-Signature").value_or("");
    // Held to the end of the work: an unpairing waits for it, and clears
    // what it stores (see phone_work_lock).
    std::shared_lock work(phone_work_lock());
    auto loaded = ports.load_identity();
    if (!loaded) return json_response(500);
    const records::SyncIdentity& identity = **loaded;
    auto phone = find_paired_phone(identity.paired, device, head.client_certificate);
    if (!phone) return json_response(401);
    UploadStream* stream = nullptr;
    if (auto* sink = dynamic_cast<UploadSink*>(request.sink.get())) {
      if (sink->over_budget) return json_response(503);
      stream = sink->stream.get();
      if (!stream) request.body = std::move(sink->body);
    }
    const auto canonical = canonical_request_for_digest(
        head.method, head.target, device, nonce,
        stream ? stream->digest() : common::sha256_tagged_hex(request.body));
    if (!verify_request_signature(phone->ed25519_pub_b64, signature, canonical))
      return json_response(401);
    // A nonce recorded into a profile being moved would stay in the folder
    // left behind, and the request could be replayed to the moved one.
    const std::optional<common::WriterGate::Pass> writing =
        ports.writing ? ports.writing() : std::nullopt;
    if (ports.writing && !writing) return json_response(503);
    if (!accept_request_nonce(*ports.state, device, nonce)) return json_response(401);
    const std::string path(request_path(head.target));
    auto answer = [&](int status, std::string body = {}) {
      return sign_sync_response(identity, path, nonce, status, std::move(body));
    };
    if (head.method == "POST" && path == "/hello") {
      return hello(identity, *phone, device, request.body, answer);
    }
    if (head.method == "POST" && path == "/tombstone") {
      return tombstone(*phone, device, request.body, answer);
    }
    if (head.method == "PUT" && path.starts_with("/file/")) {
      return upload(identity, *phone, device, head, path.substr(6), request.body, stream, answer);
    }
    if (head.method == "GET" && path.starts_with("/artifact/")) {
      auto bytes = ports.exchange.read_artifact
                       ? ports.exchange.read_artifact(device, path.substr(10))
                       : std::nullopt;
      return bytes ? answer(200, std::move(*bytes)) : answer(404);
    }
    return answer(404);
  }

  template <class Answer>
  Response hello(const records::SyncIdentity& identity, const records::PairedPhone& phone,
                 const std::string& device, std::string_view body, Answer& answer) const {
    const auto verdict = records::deserialize_head(body, device);
    if (verdict.kind == records::HeadVerdict::Kind::Invalid) return answer(400);
    if (verdict.kind == records::HeadVerdict::Kind::Behind) {
      const bool phone_side = verdict.side == records::SyncSide::Phone;
      TAMSU_WARN(kTarget, "sync: hello from {} refused, the {} side is out of date",
                 quoted_peer_text(device), phone_side ? "phone" : "desktop");
      if (record_gate(*ports.state, device, verdict.side)) {
        ports.events.gated({device, phone.platform, phone_side});
        ports.events.changed();
      }
      return answer(426, gated_reply_body());
    }
    if (!ports.exchange.apply_hello) return answer(400);
    auto outcome = ports.exchange.apply_hello(device, phone, body);
    if (outcome.kind == HelloOutcome::Kind::Malformed) return answer(400);
    if (outcome.kind == HelloOutcome::Kind::OutOfDate) return answer(426, gated_reply_body());
    if (outcome.kind == HelloOutcome::Kind::Busy) return answer(503);
    record_gate(*ports.state, device, std::nullopt);
    record_hello(*ports.state, device);
    ports.events.changed();
    if (ports.exchange.handle_hello) ports.exchange.handle_hello(device, identity);
    std::string wants;
    for (const auto& want : outcome.reply.wants) {
      if (!wants.empty()) wants += ", ";
      wants += quoted_peer_text(want.session + "/" + want.file);
    }
    TAMSU_INFO(kTarget, "sync: hello from {} — wants [{}]", quoted_peer_text(device), wants);
    for (const auto& deleted : outcome.deleted) {
      ports.events.library("deleted", deleted.library_session);
      if (deleted.held) ports.events.withdrawn({device, deleted.phone_session});
    }
    return answer(200, records::serialize_sync_exchange(outcome.reply));
  }

  template <class Answer>
  Response tombstone(const records::PairedPhone& phone, const std::string& device,
                     std::string_view body, Answer& answer) const {
    auto record =
        ports.exchange.read_tombstone ? ports.exchange.read_tombstone(body) : std::nullopt;
    if (!record || !ports.exchange.apply_tombstone) return answer(400);
    const auto outcome = ports.exchange.apply_tombstone(device, phone, *record);
    switch (outcome.kind) {
      case TombstoneOutcome::Kind::Refused:
        return answer(403);
      case TombstoneOutcome::Kind::NotSettled:
        // The phone sends it again; the Library screen drops the session now.
        if (outcome.removed) ports.events.library("deleted", outcome.library_session);
        return answer(503);
      case TombstoneOutcome::Kind::Applied:
        break;
    }
    ports.events.library("deleted", outcome.library_session);
    if (outcome.held) ports.events.withdrawn({device, record->session});
    return answer(200);
  }

  template <class Answer>
  Response upload(const records::SyncIdentity& identity, const records::PairedPhone& phone,
                  const std::string& device, const RequestHead& head, std::string_view digest,
                  std::string_view body, UploadStream* stream, Answer& answer) const {
    const auto session = header_text(head, "X-Tamsu-Session");
    const auto file = header_text(head, "X-Tamsu-File");
    if (!session || !file) return answer(400);
    UploadOutcome outcome;
    if (ports.exchange.is_tombstoned && ports.exchange.is_tombstoned(device, *session)) {
      outcome.status = 409;
    } else if (stream) {
      outcome = stream->keep(digest);
    } else if (ports.exchange.store_upload) {
      outcome = ports.exchange.store_upload({device, *session, *file, std::string(digest), body});
    } else {
      outcome.status = 500;
    }
    if (outcome.status == 200) {
      if (outcome.session_file) {
        ImportProgress progress{device,      display_name(phone), *session,     std::nullopt,
                                "receiving", std::nullopt,        std::nullopt, std::nullopt};
        if (outcome.progress) {
          progress.received = outcome.progress->first;
          progress.total = outcome.progress->second;
        }
        ports.events.import(progress);
      }
      if (ports.exchange.handle_hello) ports.exchange.handle_hello(device, identity);
    }
    TAMSU_INFO(kTarget, "sync: PUT {}/{} from {} → {}", quoted_peer_text(*session, 32),
               quoted_peer_text(*file, 32), quoted_peer_text(device), outcome.status);
    return answer(outcome.status);
  }
};

}  // namespace

SyncServerHandle::SyncServerHandle(SyncServerPorts ports, SyncServerLimits limits)
    : ports_(std::move(ports)), limits_(limits) {}

SyncServerHandle::~SyncServerHandle() {
  stop();
  retired_.clear();
}

PairingDesk SyncServerHandle::pairing_desk() const {
  PairingDesk desk;
  desk.state = ports_.state;
  desk.load_identity = [load = ports_.load_identity]()
      -> std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError> {
    if (!load) return std::unexpected(vault::VaultError::config("sync: no identity"));
    auto loaded = load();
    if (!loaded) return std::unexpected(vault::VaultError::config(loaded.error()));
    return *loaded;
  };
  desk.save_identity = ports_.save_identity;
  desk.host_name = [network = ports_.network]() -> std::optional<std::string> {
    return network ? network->host_name() : std::nullopt;
  };
  if (limits_.port != 0) desk.port = limits_.port;
  return desk;
}

bool SyncServerHandle::wanted(bool vault_ready) {
  if (closed_ || !vault_ready) return false;
  if (!ports_.runtime) return false;
  const auto since = ports_.state ? ports_.state->clock().wall_now().time_since_epoch()
                                  : std::chrono::system_clock::now().time_since_epoch();
  if (pairing_->open(std::chrono::duration_cast<std::chrono::seconds>(since).count())) return true;
  // No file: no phone was ever paired here, and loading would make one.
  if (ports_.identity_present && !ports_.identity_present()) return false;
  if (!ports_.load_identity) return false;
  auto identity = ports_.load_identity();
  return identity && !(*identity)->paired.empty();
}

ListenerState SyncServerHandle::restart() {
  std::lock_guard lock(mutex_);
  const bool vault_ready = ports_.vault_ready && ports_.vault_ready();
  // A locked vault ends a pairing window: its key, and its advertisement of
  // a listener that is about to stop, go now rather than at its expiry, and
  // an unlock within the ten minutes does not bring the old key back.
  if (!vault_ready && pairing_->present()) pairing_->close();
  const bool want = wanted(vault_ready);
  // Not wanted and not running: no longer what an earlier failed start
  // said, so a later caller never reads that failure again.
  if (!want && !running_) last_ = ListenerState{};
  if (want == (running_ != nullptr)) return last_;
  if (running_) {
    stop_locked();
    return last_;
  }
  last_ = start();
  return last_;
}

ListenerState SyncServerHandle::start() {
  // Staging folders of first imports a stop cut short go before phones can
  // reach this desktop again; the age test spares an import still writing.
  (void)clean_cut_short_imports(ports_.state->profile_dir() / "sessions", kCutShortImportAge,
                                ports_.state->clock());
  // Likewise what a stopped process was receiving. An upload under way
  // writes a piece at least every megabyte; an hour without one is a phone
  // long gone.
  (void)remove_stale_uploads(PhoneInbox::of_profile(*ports_.state), std::chrono::hours(1));
  auto identity = ports_.load_identity();
  if (!identity) {
    TAMSU_WARN(kTarget, "sync: no TLS configuration, not serving: {}", identity.error());
    return {ListenerState::Kind::TlsFailed, 0, identity.error()};
  }
  std::shared_ptr<const records::SyncIdentity> shared = *identity;
  {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> trial(SSL_CTX_new(TLS_server_method()),
                                                            &SSL_CTX_free);
    auto configured = trial ? configure_sync_tls(trial.get(), *shared)
                            : std::expected<void, std::string>(
                                  std::unexpected(std::string("sync: TLS: no context")));
    if (!configured) {
      TAMSU_WARN(kTarget, "sync: no TLS configuration, not serving: {}", configured.error());
      return {ListenerState::Kind::TlsFailed, 0, configured.error()};
    }
  }
  auto socket = bind_sync_socket(limits_.port);
  if (!socket) {
    const std::string text = std::strerror(socket.error().error);
    TAMSU_WARN(kTarget, "sync: bind port {}: {}", limits_.port, text);
    return {ListenerState::Kind::BindFailed, limits_.port, text,
            socket.error().error == EADDRINUSE};
  }
  std::uint16_t port = socket->port();
  if (port == 0) port = limits_.port;
  const std::string address = local_address_text(socket->fd(), port);

  auto context = std::make_shared<RouteContext>(
      RouteContext{ports_, limits_, &request_fault_for_tests, pairing_, pairing_desk()});
  auto links = std::make_shared<LinkNetworkCache>(ports_.network,
                                                  [] { return std::chrono::steady_clock::now(); });
  auto accept_warnings = std::make_shared<log::TimeRateLimiter>(ports_.state->clock());
  // A peer that keeps connecting past the slots is told of once a minute:
  // a line per connection would let anyone on the network fill the day's
  // log, whose later records are then dropped.
  auto busy_warnings = std::make_shared<log::TimeRateLimiter>(ports_.state->clock());
  auto accept_mutex = std::make_shared<std::mutex>();

  http::server::ServerOptions options;
  options.configure_tls = [shared](SSL_CTX* ctx) { return configure_sync_tls(ctx, *shared); };
  options.max_connections = limits_.slots;
  options.max_per_peer = limits_.per_peer;
  options.handshake_timeout = limits_.deadline;
  options.head_timeout = limits_.deadline;
  options.idle_timeout = limits_.deadline;
  // Ten seconds from the handshake's end, or from the previous answer, to a
  // whole head: a first byte at the ninth second does not buy ten more.
  options.head_within_wait = true;
  options.body_timeout = limits_.deadline;
  options.body_frame_timeout = limits_.deadline;
  options.head_limit = 8192 + 100 * 4096;
  options.body_limit = limits_.body_limit;
  options.body_too_large = json_response(413);
  options.body_stalled = json_response(408);
  options.body_broken = json_response(400);
  options.body_deadline = [deadline = limits_.pairing_deadline](const RequestHead& head) {
    return RouteContext::is_pairing_route(head) ? std::optional(deadline) : std::nullopt;
  };
  options.max_in_handling = limits_.slots;
  options.admit_peer = [network = ports_.network, links](const sockaddr* peer_address) {
    auto peer = IpAddress::from_socket_address(peer_address);
    if (!peer) return false;
    if (peer->is_loopback()) return true;
    std::vector<InterfaceAddress> interfaces;
    if (network) interfaces = network->interface_addresses().value_or(interfaces);
    return sync_peer_allowed(*peer, interfaces, links->networks());
  };
  options.on_event = [slots = limits_.slots, per_peer = limits_.per_peer, accept_warnings,
                      busy_warnings,
                      accept_mutex](http::server::ConnectionEvent event, std::string_view text) {
    using Event = http::server::ConnectionEvent;
    switch (event) {
      case Event::Busy: {
        std::lock_guard lock(*accept_mutex);
        if (auto suppressed = busy_warnings->admit()) {
          TAMSU_WARN(kTarget, "sync: {} connections are already open; this one is dropped{}", slots,
                     log::similar_suppressed_suffix(*suppressed));
        }
        break;
      }
      case Event::PeerBusy:
        TAMSU_DEBUG(kTarget, "sync: {} already holds {} connections; this one is dropped", text,
                    per_peer);
        break;
      case Event::PeerRefused:
        TAMSU_DEBUG(kTarget, "sync: {} is off this machine's link; the connection is closed", text);
        break;
      case Event::HandshakeRefused:
        TAMSU_DEBUG(kTarget, "sync: TLS handshake refused: {}", text);
        break;
      case Event::HandshakeStalled:
        TAMSU_DEBUG(kTarget, "sync: TLS handshake stalled; the connection is closed");
        break;
      case Event::Ended:
        TAMSU_DEBUG(kTarget, "sync: connection ended: {}", text);
        break;
      case Event::AcceptFailed: {
        std::lock_guard lock(*accept_mutex);
        if (auto suppressed = accept_warnings->admit()) {
          TAMSU_WARN(kTarget, "sync: accept failed: {}{}", text,
                     log::similar_suppressed_suffix(*suppressed));
        }
        break;
      }
    }
  };
  http::server::Route route;
  route.check = [context](const RequestHead& head) { return context->check(head); };
  route.handle = [context](Request request) { return context->handle(std::move(request)); };
  route.open_sink = [context](const RequestHead& head) { return context->open_sink(head); };
  route.on_done = [context](const RequestHead& head) { context->release(head); };
  route.on_failure = [](std::string_view what) {
    TAMSU_WARN(kTarget, "sync: a request's work ended early: {}", what);
    return json_response(500);
  };
  auto server = http::server::Server::start(*ports_.runtime, std::move(*socket), std::move(options),
                                            std::move(route));
  if (!server) {
    TAMSU_WARN(kTarget, "sync: listener conversion failed: {}", server.error());
    return {ListenerState::Kind::TlsFailed, 0, server.error()};
  }
  TAMSU_INFO(kTarget, "sync: listening on {}", address);
  running_ = std::make_unique<Running>(Running{std::move(*server), port});
  return {ListenerState::Kind::Running, port};
}

void SyncServerHandle::stop() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (running_) stop_locked();
  // A request still in its work finishes on its own: its server is kept
  // (not waited for) until the handle goes, so the stop takes no longer
  // than its one wait.
  std::erase_if(retired_, [](const auto& server) { return !server->is_running(); });
}

void SyncServerHandle::stop_locked() {
  auto running = std::move(running_);
  running->server->stop();
  running->server->wait_stopped(limits_.stop_wait);
  // Connections still answering finish on their own; their server is kept
  // until then rather than waited for here.
  std::erase_if(retired_, [](const auto& server) { return !server->is_running(); });
  if (running->server->is_running()) retired_.push_back(std::move(running->server));
  TAMSU_INFO(kTarget, "sync: listener stopped");
  last_ = ListenerState{};
}

}  // namespace tamsu::phone_sync
