/*
 * Checks the protocol without a model or a worker process: request lines go straight to
 * read_request, replies are compared as whole JSON lines, and LineReader reads from a pipe that a
 * second thread fills.
 */
#include "tamsu/llm-worker/protocol.hpp"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::llm_worker {
namespace {

// The accepted request carries an unknown member, "later", which must not cause a refusal, and an
// escape that must arrive decoded as UTF-8.
TEST(WorkerRequest, ReadsAWholeRequestAndRefusesEveryOtherLine) {
  auto read = read_request(
      R"({"id":"q3","system":"be brief","messages":[{"role":"user","content":"hi \u00e9"}],)"
      R"("schema":{"type":"object","required":["title"]},"max_tokens":7,"later":1})");
  ASSERT_TRUE(read) << read.error().error;
  EXPECT_EQ(read->id, "q3");
  EXPECT_EQ(read->system, "be brief");
  ASSERT_EQ(read->messages.size(), 1u);
  EXPECT_EQ(read->messages[0].role, "user");
  EXPECT_EQ(read->messages[0].content, "hi \xc3\xa9");
  // Sent with "type" first: the rewritten schema has its keys sorted.
  EXPECT_EQ(read->schema, R"({"required":["title"],"type":"object"})");
  EXPECT_EQ(read->max_tokens, 7u);

  struct Case {
    std::string line;
    std::string id;
    std::string error;
  };
  // The error column is a prefix, since the JSON parser words the rest. Lines that do not parse
  // show what the id scan can save: q7 is found before the cut, while an escaped quote or a bad
  // byte inside the id leaves it empty.
  const std::vector<Case> refused = {
      {"not json", "", "malformed request: "},
      {R"({"id":"q7","messages":[)", "q7", "malformed request: "},
      {R"({"id":"q\"7")", "", "malformed request: "},
      {"[1]", "", "malformed request: not a JSON object"},
      {R"({"messages":[],"max_tokens":1})", "", "malformed request: \"id\" must be a text"},
      {R"({"id":"q1","messages":{},"max_tokens":1})", "q1",
       "malformed request: \"messages\" must be a list"},
      {R"({"id":"q1","messages":[{"role":"user","content":3}],"max_tokens":1})", "q1",
       "malformed request: each message must have a \"role\" and a \"content\" text"},
      {R"({"id":"q1","system":1,"messages":[],"max_tokens":1})", "q1",
       "malformed request: \"system\" must be a text"},
      {R"({"id":"q1","messages":[],"schema":"x","max_tokens":1})", "q1",
       "malformed request: \"schema\" must be a JSON object"},
      {R"({"id":"q1","messages":[],"max_tokens":"7"})", "q1",
       "malformed request: \"max_tokens\" must be a whole number from 1"},
      {R"({"id":"q1","messages":[],"max_tokens":0})", "q1",
       "malformed request: \"max_tokens\" must be a whole number from 1"},
      {R"({"id":"q1","messages":[],"max_tokens":4294967296})", "q1",
       "malformed request: \"max_tokens\" must be a whole number from 1"},
      {"{\"id\":\"q1\xff\"}", "", "malformed request: not UTF-8"},
  };
  for (const auto& c : refused) {
    auto got = read_request(c.line);
    // Must stop the test here, because error() may not be called on a result that holds a request.
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().id, c.id) << c.line;
    EXPECT_TRUE(got.error().error.starts_with(c.error)) << c.line << ": " << got.error().error;
  }
}

// The newline inside the text has to come out escaped, or one reply would be read as two lines. A
// refusal has "error" in place of "text", with its counts at zero.
TEST(WorkerReply, OneCompactLine) {
  Reply reply{"q2", "a \"b\"\n", std::nullopt, 12, 3, 0.5};
  EXPECT_EQ(records::worker_reply_line(reply),
            R"({"id":"q2","text":"a \"b\"\n","prompt_tokens":12,"completion_tokens":3,)"
            R"("seconds":0.5})");
  EXPECT_EQ(records::worker_reply_line(refusal_reply({"", "no"})),
            R"({"id":"","error":"no","prompt_tokens":0,"completion_tokens":0,"seconds":0.0})");
}

// A line over the limit is reported once and read past without being kept;
// the lines around it come through whole.
TEST(WorkerLines, ALineOverTheLimitIsSkipped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Written from a thread of its own: the text is over 300,000 bytes, more than a pipe holds by
  // default, so writing it all before reading would block for ever. Closing the descriptor is what
  // gives the reader its End.
  std::thread writer([fd = fds[1]] {
    std::string text =
        "first\r\n" + std::string(300'000, 'x') + "\nsecond\n" + std::string(40, 'y') + "\nlast";
    for (std::size_t at = 0; at < text.size();) {
      // Small pieces spread the long line over many writes. The first one carries "first", its
      // line ending and 993 x's, enough to fill the 256 bytes kept of an overlong line.
      const ssize_t put =
          ::write(fd, text.data() + at, std::min<std::size_t>(1000, text.size() - at));
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    ::close(fd);
  });
  // A limit of 100 lets the 40 y's through and stops the x's.
  LineReader lines(fds[0], 100);
  using Kind = LineReader::Kind;
  std::vector<std::pair<Kind, std::string>> got;
  for (auto item = lines.next(); item.kind != Kind::End; item = lines.next()) {
    got.emplace_back(item.kind, item.line);
  }
  // Joined only after End was seen; before the loop, the writer would wait on a full pipe that
  // nobody reads.
  writer.join();
  ::close(fds[0]);
  // "first" has lost its carriage return, the x's appear once however many reads they took, and
  // "last" counts as a line though no newline follows it.
  EXPECT_EQ(got, (std::vector<std::pair<Kind, std::string>>{{Kind::Line, "first"},
                                                            {Kind::TooLong, std::string(256, 'x')},
                                                            {Kind::Line, "second"},
                                                            {Kind::Line, std::string(40, 'y')},
                                                            {Kind::Line, "last"}}));
}

}  // namespace
}  // namespace tamsu::llm_worker
