// The worker's side of the line protocol: one request a line on standard
// input, one reply a line on standard output. What it reads is checked
// whole before any of it reaches the model, and every refusal is a reply
// with an error text, so the application's request fails and the worker
// goes on with the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/worker_reply.hpp"

namespace tamsu::llm_worker {

// A longer line is refused without being held whole.
inline constexpr std::size_t kLongestRequestLine = std::size_t{16} << 20;

struct Message {
  std::string role;
  std::string content;
};

struct Request {
  std::string id;
  std::string system;
  std::vector<Message> messages;
  // The schema as compact JSON text (its keys sorted); none when the
  // request has none.
  std::optional<std::string> schema;
  // The line as it came: the schema's properties in their order, which
  // the grammar keeps.
  std::string line;
  std::uint32_t max_tokens = 0;
};

// A request that cannot be served: the id when it could be read (empty
// otherwise), and why.
struct Refusal {
  std::string id;
  std::string error;
};

std::expected<Request, Refusal> read_request(std::string_view line);

// The id of a line that cannot be read whole, from its start as the
// application writes it ({"id":"q12",...}), so that the refusal reaches the
// request waiting for it; empty when the start is not of that form.
std::string id_at_start(std::string_view line);

using Reply = records::WorkerReply;

Reply refusal_reply(const Refusal& refusal);

// Lines of a descriptor, read in blocks. A line over `longest` bytes is
// reported once as TooLong with its first bytes (where its id is) and the
// rest of it read past, never kept.
class LineReader {
 public:
  enum class Kind { Line, TooLong, End };
  struct Item {
    Kind kind = Kind::End;
    std::string line;
  };

  explicit LineReader(int fd, std::size_t longest = kLongestRequestLine)
      : fd_(fd), longest_(longest) {}
  // Blocks until a line is complete or the input ends (a read failure ends
  // it too). A last line without a line feed is a line.
  Item next();

 private:
  int fd_;
  std::size_t longest_;
  std::string pending_;
  bool skipping_ = false;
  bool ended_ = false;
};

}  // namespace tamsu::llm_worker
