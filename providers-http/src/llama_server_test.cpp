// The transports against a real inference server (llama-server with a
// generated model): the protocol as a real server speaks it, not content.
#include "tamsu/providers-http/testing/llama_server.hpp"

#include <gtest/gtest.h>

#include "tamsu/providers-http/chat_request.hpp"
#include "tamsu/providers-http/openai_compat.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::providers_http {
namespace {

// Starts one inference server for the whole suite and shares it through static pointers, so the
// tests must not leave state in it that another would notice. A failed start stores its message
// instead of a server, and each test then stops in SetUp before its body runs. One test sends a
// capped request twice, first as a raw post to see the server's own words, then through the client
// to see how they are read. The other records a streamed reply block by block.
class LlamaServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tamsu::testing::TempDir("tamsu-llama");
    // The directory has to exist first, because the server is started on its path.
    auto started = testing::LlamaServer::start(dir_->path());
    if (started) {
      server_ = started->release();
    } else {
      failure_ = new std::string(started.error());
    }
  }
  static void TearDownTestSuite() {
    // The server goes before the directory it was started on. After a failed start this pointer is
    // null, which delete accepts.
    delete server_;
    delete dir_;
    delete failure_;
  }
  // The message is read only when the assertion fails, so a null failure_ after a good start is
  // never dereferenced.
  void SetUp() override { ASSERT_NE(server_, nullptr) << *failure_; }

  static tamsu::testing::TempDir* dir_;
  static testing::LlamaServer* server_;
  static std::string* failure_;
};
tamsu::testing::TempDir* LlamaServerTest::dir_ = nullptr;
testing::LlamaServer* LlamaServerTest::server_ = nullptr;
std::string* LlamaServerTest::failure_ = nullptr;

const json::JsonValue& reply_schema() {
  static const json::JsonValue schema =
      *json::parse_json(R"({"type":"object","properties":{"title":{"type":"string"}}})");
  return schema;
}

TEST_F(LlamaServerTest, ACappedCompletionEndsAtItsLimitAndReadsAsAValueOrAParseError) {
  for (bool lm_studio : {false, true}) {
    auto client = new_openai_compat_client(std::nullopt, server_->base_url(), "tiny", lm_studio);
    // Small enough that the reply is expected to hit the cap, which the finish_reason check below
    // relies on.
    client->max_tokens = 8;
    const auto body = openai_request_body(*client, "Reply in JSON.", "Name the meeting.",
                                          "emit_title", reply_schema());
    auto raw = post_json_with_retry(client->http, "emit_title",
                                    [&] { return build_openai_request(*client, body); });
    ASSERT_TRUE(raw) << describe_provider_failure(false, "emit_title", raw.error());
    EXPECT_EQ(raw->status, 200);
    auto answer = json::parse_json(raw->body);
    ASSERT_TRUE(answer) << raw->body;
    const auto& choice = answer->find("choices")->as_list()->at(0);
    EXPECT_EQ(*choice.find("finish_reason"), json::JsonValue("length")) << raw->body;

    // This is a second, separate generation, so its text need not match the raw one above.
    auto got =
        client->complete("Reply in JSON.", "Name the meeting.", "emit_title", reply_schema());
    // Eight tokens may or may not form complete JSON. Either outcome passes, but a failure must be
    // a parse error.
    if (!got) {
      EXPECT_EQ(got.error().kind(), summarize::ProviderError::Kind::Parse)
          << got.error().to_string();
      EXPECT_TRUE(got.error().text().starts_with("content json: ")) << got.error().to_string();
      // The server said it stopped at the cap, and the failure says so.
      EXPECT_TRUE(got.error().text().ends_with(" (the reply was cut off at its output limit)"))
          << got.error().to_string();
    }
  }
}

TEST_F(LlamaServerTest, AStreamedReplyArrivesInPiecesBeforeItEnds) {
  const auto body =
      *json::parse_json(R"({"model":"tiny","max_tokens":16,"stream":true,)"
                        R"("messages":[{"role":"user","content":"Say something."}]})");
  auto request =
      build_chat_completion_request(chat_completions_url(server_->base_url()), std::nullopt, body);
  ASSERT_TRUE(request);
  std::vector<std::string> blocks;
  http::StreamHandlers handlers;
  handlers.on_body = [&](std::span<const std::uint8_t> block) {
    // The span does not own its bytes, so each block is copied to outlast the call.
    blocks.emplace_back(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
  };
  auto head = http::post(blocking_client(std::chrono::seconds(60)).options, *request, handlers);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  ASSERT_NE(head->header("content-type"), nullptr);
  EXPECT_TRUE(head->header("content-type")->starts_with("text/event-stream"));
  // With a single block, front and back would be the same string and the checks on [DONE] would
  // contradict each other.
  ASSERT_GT(blocks.size(), 1u);
  // The first pieces came while the end was still to come.
  EXPECT_EQ(blocks.front().find("[DONE]"), std::string::npos);
  EXPECT_TRUE(blocks.front().starts_with("data: ")) << blocks.front();
  // Searched for anywhere, since the last block may carry earlier events too.
  EXPECT_NE(blocks.back().find("data: [DONE]"), std::string::npos) << blocks.back();
}

}  // namespace
}  // namespace tamsu::providers_http
