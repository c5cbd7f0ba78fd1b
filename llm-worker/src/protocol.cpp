/*
 * Cuts the bytes of a descriptor into lines and turns a line into a Request, or into a Refusal
 * that a reply can carry. The caller takes items from LineReader::next() until End and passes a
 * Line to read_request; a TooLong item holds only the line's beginning, where id_at_start can
 * still find the id. Between calls the reader keeps its place in pending_, skipping_ and ended_.
 */
#include "tamsu/llm-worker/protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::llm_worker {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

// With 7 bytes before the id and its closing quote needed too, an overlong line still yields an id
// of up to 248 bytes.
constexpr std::size_t kKeptStart = 256;

Refusal malformed(std::string id, std::string_view why) {
  return Refusal{std::move(id), fmt::format("malformed request: {}", why)};
}

}  // namespace

// Scans instead of parsing, so a cut or broken line still gives its id when that comes first,
// without spaces. A backslash before the closing quote gives an empty id, as escapes are not
// decoded here.
std::string id_at_start(std::string_view line) {
  constexpr std::string_view kStart = R"({"id":")";
  if (!line.starts_with(kStart)) return {};
  line.remove_prefix(kStart.size());
  const auto end = line.find_first_of("\"\\");
  if (end == std::string_view::npos || line[end] != '"') return {};
  const std::string_view id = line.substr(0, end);
  if (!common::is_valid_utf8(id)) return {};
  for (const char c : id) {
    // Without the cast, bytes from 0x80 are negative where char is signed, and would be taken for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20) return {};
  }
  return std::string(id);
}

std::expected<Request, Refusal> read_request(std::string_view line) {
  if (!common::is_valid_utf8(line))
    return std::unexpected(malformed(id_at_start(line), "not UTF-8"));
  auto value = json::parse_json(line);
  if (!value) return std::unexpected(malformed(id_at_start(line), value.error().to_string()));
  if (value->as_object() == nullptr) return std::unexpected(malformed({}, "not a JSON object"));
  Request request;
  const json::JsonValue* id = value->find("id");
  if (id == nullptr || id->as_string() == nullptr || id->as_string()->empty()) {
    return std::unexpected(malformed({}, "\"id\" must be a text"));
  }
  request.id = *id->as_string();
  // Reads request.id by reference, so it serves only the checks after the id is set.
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(malformed(request.id, why));
  };
  if (const auto* system = value->find("system"); system != nullptr && !system->is_null()) {
    if (system->as_string() == nullptr) return refuse("\"system\" must be a text");
    request.system = *system->as_string();
  }
  const json::JsonValue* messages = value->find("messages");
  if (messages == nullptr || messages->as_list() == nullptr) {
    return refuse("\"messages\" must be a list");
  }
  for (const auto& message : *messages->as_list()) {
    const auto* role = message.as_object() != nullptr ? message.find("role") : nullptr;
    const auto* content = message.as_object() != nullptr ? message.find("content") : nullptr;
    if (role == nullptr || role->as_string() == nullptr || content == nullptr ||
        content->as_string() == nullptr) {
      return refuse("each message must have a \"role\" and a \"content\" text");
    }
    request.messages.push_back({*role->as_string(), *content->as_string()});
  }
  if (const auto* schema = value->find("schema"); schema != nullptr && !schema->is_null()) {
    if (schema->as_object() == nullptr) return refuse("\"schema\" must be a JSON object");
    // Key order may change here; the line kept below still has the schema as it was sent.
    request.schema = json::write_json_compact(*schema);
  }
  const json::JsonValue* max_tokens = value->find("max_tokens");
  const auto count = max_tokens != nullptr ? max_tokens->as_u64() : std::nullopt;
  // Checked before narrowing: 4294967296 would become 0 in 32 bits.
  if (!count || *count == 0 || *count > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("\"max_tokens\" must be a whole number from 1");
  }
  request.max_tokens = static_cast<std::uint32_t>(*count);
  request.line = std::string(line);
  return request;
}

Reply refusal_reply(const Refusal& refusal) {
  Reply reply;
  reply.id = refusal.id;
  reply.error = refusal.error;
  return reply;
}

LineReader::Item LineReader::next() {
  while (true) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // This newline ends a line already reported as TooLong, so its tail is dropped and the next
      // line is looked for.
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > longest_) return {Kind::TooLong, line.substr(0, kKeptStart)};
      return {Kind::Line, std::move(line)};
    }
    // Reported before the newline arrives, so that pending_ never exceeds longest_ by more than
    // one read block.
    if (!skipping_ && pending_.size() > longest_) {
      std::string start = pending_.substr(0, kKeptStart);
      pending_.clear();
      skipping_ = true;
      return {Kind::TooLong, std::move(start)};
    }
    if (skipping_) pending_.clear();
    if (ended_) {
      // An overlong line cut off by the end was already reported; any other unfinished last line
      // is still returned, and End follows on the next call.
      if (pending_.empty() || skipping_) return {Kind::End, {}};
      std::string line = std::move(pending_);
      pending_.clear();
      return {Kind::Line, std::move(line)};
    }
    char block[kReadBlock];
    const ssize_t got = ::read(fd_, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    // A read error counts as the end of the input; going round again delivers what is still
    // pending.
    if (got <= 0) {
      ended_ = true;
      continue;
    }
    pending_.append(block, static_cast<std::size_t>(got));
  }
}

}  // namespace tamsu::llm_worker
