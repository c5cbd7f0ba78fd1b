/*
 * Drives the streaming chat call against an in-process fake HTTP server and checks what comes
 * back, what was handed on piece by piece and what was sent. A test queues canned replies for a
 * path, makes a `Streamed`, calls `ask` on it with a provider aimed at the server, then compares
 * the returned answer or error with the recorded pieces. Queued replies are used up in order
 * before the server's standing answer from `set_stream_pieces` applies, so request counts add up
 * through a test. Waits between retries run on a fake sleeper and cost no real time, while the
 * test of the total limit measures real time. The last test calls the payload parser directly,
 * without a server.
 */
#include "tamsu/providers-http/chat_stream.hpp"

#include <gtest/gtest.h>

#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::providers_http {
namespace stream_tests {
namespace {

using http::testing::Chunk;
using http::testing::Reply;
using records::ProviderKind;
using std::chrono::seconds;
using testing::FakeProviderServer;
using testing::kChatPath;
using testing::kGatewayPath;

// The one user turn that `ask` sends. `RequestBodiesPerKind` spells out the same words in its
// expected body, so the two must change together.
const std::vector<ChatMessage> kQuestion = {{"user", "What was decided?"}};

// The body must be valid JSON, because the parse result is dereferenced without a check.
json::JsonValue body_of(const http::testing::RecordedRequest& request) {
  return *json::parse_json(request.body);
}

// Leaving out `key` gives a provider without one, for which the request is expected to carry no
// authorization header. The model name is fixed because the expected bodies repeat it.
ResolvedChatProvider provider_at(ProviderKind kind, std::string base_url,
                                 std::optional<std::string> key = std::nullopt) {
  ResolvedChatProvider provider;
  provider.kind = kind;
  provider.base_url = std::move(base_url);
  provider.model = "the-model";
  provider.api_key = std::move(key);
  return provider;
}

// The pieces a call handed on, and its waits on a fake sleeper.
struct Streamed {
  // Declaration order matters from here on: `sleeper` is built on `clock`, and `setup` stores the
  // address of `sleeper`. Both `setup` and `sink` point into this very object, so a copied or
  // moved `Streamed` would still refer to the old one.
  common::FakeClock clock;
  common::FakeSleeper sleeper{clock};
  ChatStreamSetup setup = [this] {
    ChatStreamSetup s;
    s.http.sleeper = &sleeper;
    return s;
  }();
  std::vector<std::string> pieces;
  // Copies the bytes out of the view, so the record does not depend on how long the caller's
  // buffer lives.
  StreamSink sink = [this](std::string_view piece) { pieces.emplace_back(piece); };

  // Clears the pieces first so that one `Streamed` can serve several calls, as the gateway checks
  // do. The sleeper's record is not cleared, so tests that count waits use a fresh object. The
  // 4096 is the token cap that the expected bodies look for.
  std::expected<std::string, AiError> ask(const ResolvedChatProvider& provider) {
    pieces.clear();
    return stream_chat_completion("Be brief.", kQuestion, "Q&A", provider, sink, 4096, setup);
  }
  // Cuts each wait down to whole seconds, so a wait of 2.5 s would show as 2 s.
  std::vector<seconds> slept() const {
    std::vector<seconds> out;
    for (auto d : sleeper.requested()) out.push_back(std::chrono::duration_cast<seconds>(d));
    return out;
  }
};

// Each string becomes one chunk sent without a delay, which lets a test choose where the blocks of
// the body break, even inside a character or a line.
Reply event_stream(std::vector<std::string> chunks,
                   std::string type = "text/event-stream; charset=utf-8") {
  Reply reply;
  reply.headers = {{"Content-Type", std::move(type)}};
  for (auto& bytes : chunks) reply.chunks.push_back(Chunk{{}, std::move(bytes)});
  return reply;
}

// Gives one data line without its line end, so the caller picks LF, CR LF or CR. The text goes
// into the JSON unescaped: passing `"\\n"` puts a backslash and an n there, which the JSON parser
// reads as a line feed. The doubled braces are how fmt writes single ones.
std::string delta(std::string_view text) {
  return fmt::format(R"(data: {{"choices":[{{"delta":{{"content":"{}"}}}}]}})", text);
}

TEST(StreamChatCompletion, ReadsTheEventsOfAReply) {
  FakeProviderServer fake;
  const auto provider = provider_at(ProviderKind::Ollama, fake.base_url());
  // "é" is two bytes and "€" three: each split between two blocks.
  const std::string euro = "\u20ac";
  struct Case {
    // `what` labels the failure output. `pieces` is checked for failing cases too, since text
    // handed on before an error stays handed on.
    const char* what;
    Reply reply;
    std::expected<std::string, AiError> answer;
    std::vector<std::string> pieces;
  };
  std::vector<Case> cases;
  {
    // The first block ends after 0xC3, the first byte of "é", and the next starts with 0xA9.
    // Adding 1 to the position of "€" leaves its first byte, 0xE2, at the end of the second block
    // and the other two at the start of the third. Decoding block by block would break both
    // characters; joining bytes into lines first keeps them whole.
    const std::string full = delta("caf\xc3\xa9") + "\n\n" + delta("5 ") + "\r\n" + delta(euro) +
                             "\n" + "data: [DONE]\n";
    const std::size_t in_e = full.find("\xa9");
    const std::size_t in_euro = full.find(euro) + 1;
    cases.push_back({"characters split between blocks",
                     event_stream({full.substr(0, in_e), full.substr(in_e, in_euro - in_e),
                                   full.substr(in_euro)}),
                     "caf\xc3\xa9"
                     "5 " +
                         euro,
                     {"caf\xc3\xa9", "5 ", euro}});
  }
  cases.push_back({"[DONE] with spaces ends it; the rest is unread",
                   event_stream({delta("a") + "\n", "data: [DONE]  \n", delta("b") + "\n"}),
                   "a",
                   {"a"}});
  // Comment, `event` and `id` lines carry no text, and a delta with just a role, with empty
  // content or with nothing in it must not reach the sink as an empty piece.
  cases.push_back({"no [DONE]; a last line without LF is dropped",
                   event_stream({": comment\nevent: x\nid: 1\n\n" + delta("a") + "\n",
                                 R"(data: {"choices":[{"delta":{"role":"assistant"}}]})"
                                 "\n"
                                 R"(data: {"choices":[{"delta":{"content":""}}]})"
                                 "\n"
                                 R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
                                 "\n" +
                                     delta("b")}),
                   "a",
                   {"a"}});
  // Content and finish reason share one event here. Treating the finish reason as the end before
  // reading the content would lose "b".
  cases.push_back(
      {"the last piece with its finish reason, then the end",
       event_stream({delta("a") + "\n",
                     R"(data: {"choices":[{"delta":{"content":"b"},"finish_reason":"length"}]})"
                     "\n"}),
       "ab",
       {"a", "b"}});
  // A body that ends before "[DONE]" or any finish reason still gives what
  // came (servers that never send either).
  cases.push_back({"the end before [DONE] or a finish reason",
                   event_stream({delta("a") + "\n", delta("b") + "\n"}),
                   "ab",
                   {"a", "b"}});
  cases.push_back({"an HTML page typed as an event stream",
                   event_stream({"<html><body>Bad gateway</body></html>\n"}, "text/event-stream"),
                   "(no answer)",
                   {"(no answer)"}});
  // The "b" line ends in CR LF and the lone CR after it makes a blank line. The final CR is the
  // last byte of the body and must still end the `[DONE]` line, though no LF can follow it.
  cases.push_back(
      {"CR line ends, alone and with LF",
       event_stream({delta("a") + "\r" + delta("b") + "\r\n\r" + delta("c") + "\rdata: [DONE]\r"}),
       "abc",
       {"a", "b", "c"}});
  cases.push_back(
      {"only [DONE]", event_stream({"data: [DONE]\n"}), "(no answer)", {"(no answer)"}});
  cases.push_back({"white space alone",
                   event_stream({delta(" ") + "\n" + delta("\\n") + "\ndata: [DONE]\n"}),
                   "(no answer)",
                   {" ", "\n", "(no answer)"}});
  cases.push_back({"a JSON reply of white space",
                   Reply{.headers = {{"Content-Type", "application/json"}},
                         .body = R"({"choices":[{"message":{"content":" \n "}}]})"},
                   "(no answer)",
                   {"(no answer)"}});
  // The error replaces the answer as the result, but the "a" already handed on cannot be taken
  // back.
  cases.push_back({"an error object",
                   event_stream({delta("a") + "\n", R"(data: {"error":{"message":"overloaded"}})"
                                                    "\n"}),
                   std::unexpected(AiError::provider("overloaded")),
                   {"a"}});
  // The message is read from an `error` object. A bare string in its place still ends the call as
  // an error, with fixed words instead of the server's.
  cases.push_back({"an error string",
                   event_stream({R"(data: {"error":"overloaded"})"
                                 "\n"}),
                   std::unexpected(AiError::provider("stream error")),
                   {}});
  // Left in place, the three bytes of the mark would stand before `data:` and keep the first line
  // from being recognised.
  cases.push_back({"a byte-order mark before the first line",
                   event_stream({"\xEF\xBB\xBF" + delta("a") + "\ndata: [DONE]\n"}),
                   "a",
                   {"a"}});
  cases.push_back({"a plain JSON reply",
                   Reply{.headers = {{"Content-Type", "application/json"}},
                         .body = R"({"choices":[{"message":{"content":"Whole."}}]})"},
                   "Whole.",
                   {"Whole."}});
  cases.push_back(
      {"a JSON reply without content",
       Reply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"choices":[]})"},
       "(no answer)",
       {"(no answer)"}});
  // The content looks like a stream line on purpose: the choice between stream and JSON rests on
  // the content type, not on what the body resembles.
  cases.push_back({"no content type: read as JSON",
                   Reply{.body = R"({"choices":[{"message":{"content":"data: x"}}]})"},
                   "data: x",
                   {"data: x"}});
  cases.push_back({"neither a stream nor JSON",
                   Reply{.headers = {{"Content-Type", "text/html"}}, .body = "<html>"},
                   std::unexpected(AiError::config("")),
                   {}});
  // One server serves the whole table. Each pass queues exactly one reply and makes one call with
  // a fresh `Streamed`, so no reply or piece leaks into the next case.
  for (auto& c : cases) {
    fake.server().enqueue(std::string(kChatPath), c.reply);
    Streamed call;
    auto got = call.ask(provider);
    if (c.answer) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(*got, *c.answer) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().kind, c.answer.error().kind) << c.what;
      // A case that expects an error without a message leaves the exact text open, because the
      // JSON parser's own words follow the prefix.
      if (!c.answer.error().message.empty()) {
        EXPECT_EQ(got.error().message, c.answer.error().message) << c.what;
      } else {
        EXPECT_TRUE(got.error().message.starts_with("chat decode: ")) << got.error().message;
      }
    }
    EXPECT_EQ(call.pieces, c.pieces) << c.what;
  }
}

// A server that echoes the request's key in an error event: the message
// keeps its words, not the key.
TEST(StreamChatCompletion, AnErrorEventHidesTheEchoedKey) {
  // The same string is the provider's key and part of the server's message, so it can be found and
  // replaced. The word "Bearer" before it must survive, as must the "a" that came before the
  // error.
  FakeProviderServer fake;
  const std::string key = "sk-echoed-0123456789";
  fake.server().enqueue(
      std::string(kChatPath),
      event_stream(
          {delta("a") + "\n" +
           fmt::format(R"j(data: {{"error":{{"message":"Model unloaded (Bearer {})"}}}})j", key) +
           "\n"}));
  Streamed call;
  auto got = call.ask(provider_at(ProviderKind::Openai, fake.base_url(), key));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AiError::provider("Model unloaded (Bearer [hidden key])"));
  EXPECT_EQ(call.pieces, (std::vector<std::string>{"a"}));
}

// One stream cut into two reads at every byte: each piece arrives whole
// and once, whichever line end (LF, CR LF, CR) the cut falls in.
TEST(StreamChatCompletion, ReadsAStreamCutAtEveryByte) {
  // Cuts run from 1 to one less than the size, so neither half is empty. They fall inside "é",
  // between CR and LF, inside `data:` and inside `[DONE]`; with the byte-order mark in front, cuts
  // 1 and 2 split the mark itself.
  FakeProviderServer fake;
  const auto provider = provider_at(ProviderKind::Ollama, fake.base_url());
  const std::string events =
      delta("caf\xc3\xa9") + "\r\n\r\n" + delta("b") + "\r" + delta("c") + "\n\ndata: [DONE]\r\n";
  const std::vector<std::string> pieces{"caf\xc3\xa9", "b", "c"};
  // Also after a byte-order mark, which a cut may split too.
  for (const std::string& full : {": keep-alive\r\n" + events, "\xEF\xBB\xBF" + events}) {
    for (std::size_t cut = 1; cut < full.size(); ++cut) {
      Reply reply = event_stream({full.substr(0, cut)});
      // The short delay makes it likely that the halves reach the reader as two reads instead of
      // being joined on the way.
      reply.chunks.push_back(Chunk{std::chrono::milliseconds(2), full.substr(cut)});
      fake.server().enqueue(std::string(kChatPath), reply);
      Streamed call;
      auto got = call.ask(provider);
      ASSERT_TRUE(got) << cut << ": " << got.error().message;
      EXPECT_EQ(*got,
                "caf\xc3\xa9"
                "bc")
          << cut;
      EXPECT_EQ(call.pieces, pieces) << cut;
    }
  }
}

TEST(StreamChatCompletion, RequestBodiesPerKind) {
  FakeProviderServer fake;
  // The domain is put in the path of the local server, so the base URL contains it and the request
  // still stays on this machine.
  fake.serve_chat_at("/api.openai.com/v1/chat/completions");
  fake.set_stream_pieces({"Fifth ", "of May."});
  struct Case {
    ProviderKind kind;
    std::string prefix;
    std::optional<std::string> key;
    const char* cap_member;
    std::string target;
  };
  // The name of the cap member follows the base URL, not the kind: `Openai` appears twice, once
  // with the domain in its URL and `max_completion_tokens`, once without it and `max_tokens`. The
  // run of slashes after `/v1` must collapse to the plain chat path.
  const std::vector<Case> cases = {
      {ProviderKind::Groq, "/v1", "gsk", "max_tokens", std::string(kChatPath)},
      {ProviderKind::Openai, "/api.openai.com/v1", "sk", "max_completion_tokens",
       "/api.openai.com/v1/chat/completions"},
      {ProviderKind::LmStudio, "/v1///", std::nullopt, "max_tokens", std::string(kChatPath)},
      // A query the user typed stays at the end, after the path.
      {ProviderKind::Openai, "/v1/?api-version=2", "sk", "max_tokens",
       std::string(kChatPath) + "?api-version=2"},
  };
  for (const auto& c : cases) {
    Streamed call;
    auto got = call.ask(provider_at(c.kind, fake.base_url(c.prefix), c.key));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "Fifth of May.");
    EXPECT_EQ(call.pieces, (std::vector<std::string>{"Fifth ", "of May."}));
    // The server is shared by all cases, so the last request is the one this case sent.
    const auto sent = fake.server().requests().back();
    EXPECT_EQ(sent.target, c.target);
    // Compares parsed values instead of text, so spacing in the written JSON does not matter.
    EXPECT_EQ(body_of(sent),
              *json::parse_json(
                  fmt::format(R"({{"model":"the-model","stream":true,"temperature":0.2,"{}":4096,)"
                              R"("messages":[{{"role":"system","content":"Be brief."}},)"
                              R"({{"role":"user","content":"What was decided?"}}]}})",
                              c.cap_member)));
    if (c.key) {
      EXPECT_EQ(*sent.header("authorization"), "Bearer " + *c.key);
    } else {
      EXPECT_EQ(sent.header("authorization"), nullptr);
    }
  }

  // The gateway: signed, `max_tokens`, no model.
  ResolvedChatProvider gateway;
  // Without a registration the call stops with a setup error. The same `call` is then used again
  // once the registration and the address are filled in.
  gateway.kind = ProviderKind::TamsuGateway;
  Streamed call;
  EXPECT_EQ(call.ask(gateway).error(),
            AiError::config("Tamsu Cloud isn't set up \u2014 select it in Settings \u2192 "
                            "Recordings."));
  gateway.registration =
      GatewayRegistration{"install-1", "ask", sealfile::SecretKey32(testing::gateway_test_seed())};
  // The gateway's address comes from the setup; `base_url` of the provider stays unset.
  call.setup.gateway_base_url = fake.base_url("/api/gateway/v1");
  EXPECT_EQ(call.ask(gateway).value_or("failed"), "Fifth of May.");
  EXPECT_EQ(fake.gateway_verified().size(), 1u);
  const auto body = body_of(fake.server().requests_for(kGatewayPath).back());
  EXPECT_EQ(body.find("model"), nullptr);
  EXPECT_EQ(*body.find("max_tokens"), json::JsonValue(4096));
  EXPECT_EQ(*body.find("stream"), json::JsonValue(true));

  // Kinds that do not stream ask nothing.
  const auto before = fake.server().requests().size();
  // The refusal must come before anything is sent, which the unchanged request count below shows.
  for (auto kind : {ProviderKind::Anthropic, ProviderKind::Local}) {
    EXPECT_EQ(call.ask(provider_at(kind, fake.base_url(), "k")).error(),
              AiError::config(
                  fmt::format("{} does not support streaming", records::provider_kind_text(kind))));
  }
  EXPECT_EQ(fake.server().requests().size(), before);
}

TEST(StreamChatCompletion, RetriesWithoutTemperatureAndWaitsOutRateLimits) {
  FakeProviderServer fake;
  fake.set_stream_pieces({"ok"});
  const auto provider = provider_at(ProviderKind::Ollama, fake.base_url());
  const std::string refusal = R"({"error":{"param":"temperature","code":"unsupported_value"}})";
  const auto path = std::string(kChatPath);

  // A 400 that names both `temperature` and `unsupported_value` is answered by one repeat without
  // the temperature. The queue is empty by then, so the repeat gets the standing "ok": two
  // requests in all.
  fake.server().enqueue(path, {.status = 400, .body = refusal});
  Streamed once;
  EXPECT_EQ(once.ask(provider).value_or("failed"), "ok");
  auto sent = fake.server().requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(body_of(sent[0]).find("temperature"), nullptr);
  EXPECT_EQ(body_of(sent[1]).find("temperature"), nullptr);

  // The repeat is refused as well and there is no third try, so the count goes from 2 to 4 and the
  // second refusal is what gets reported.
  fake.server().enqueue(path, {.status = 400, .body = refusal});
  fake.server().enqueue(path, {.status = 400, .body = refusal});
  Streamed twice;
  auto refused = twice.ask(provider);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AiErrorKind::Provider);
  EXPECT_TRUE(refused.error().message.starts_with(
      "Q&A failed: the request was rejected \u2014 likely an unsupported model or bad "
      "parameters (HTTP 400 from /v1/chat/completions)"))
      << refused.error().message;
  EXPECT_EQ(fake.server().requests().size(), 4u);

  // Only one of the two words: reported at once.
  fake.server().enqueue(path, {.status = 400, .body = "temperature out of range"});
  Streamed plain;
  EXPECT_FALSE(plain.ask(provider));
  EXPECT_EQ(fake.server().requests().size(), 5u);

  // Three rate-limit replies are followed by waits of 2, 4 and 8 seconds. The fourth try finds the
  // queue empty and gets "ok".
  for (int i = 0; i < 3; ++i) fake.server().enqueue(path, {.status = 429});
  Streamed waited;
  EXPECT_EQ(waited.ask(provider).value_or("failed"), "ok");
  EXPECT_EQ(waited.slept(), (std::vector<seconds>{seconds(2), seconds(4), seconds(8)}));

  // Four rate-limit replies use up the first try and its three retries. The last one is reported
  // at once, so there are still three waits and not four.
  for (int i = 0; i < 4; ++i) fake.server().enqueue(path, {.status = 429});
  Streamed limited;
  auto failed = limited.ask(provider);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Q&A failed: rate limited by the provider"))
      << failed.error().message;
  EXPECT_EQ(limited.slept().size(), 3u);
  EXPECT_TRUE(limited.pieces.empty());

  // Nothing is expected to listen on this port, so there is no HTTP status to report and the
  // message speaks of reaching the provider instead.
  Streamed nobody;
  auto unreachable = nobody.ask(provider_at(ProviderKind::Ollama, "http://127.0.0.1:1/v1"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(
      unreachable.error().message.starts_with("Q&A failed: couldn't reach the AI provider."))
      << unreachable.error().message;
}

TEST(StreamChatCompletion, ABodyCutMidStreamKeepsThePiecesShown) {
  FakeProviderServer fake;
  // Just the headers of this reply are kept; its chunks are replaced by a body with a stated
  // length.
  Reply reply = event_stream({delta("a") + "\n" + delta("b") + "\n"});
  // Stated length longer than what is sent: the connection closes midway.
  reply.chunks.clear();
  reply.body = delta("a") + "\n" + delta("b") + "\n" + delta("c") + "\n";
  // Each `delta` line here is 45 bytes and its LF makes 46, so the cut falls after 92 of the 138
  // bytes: "a" and "b" arrive complete and nothing of "c" does.
  reply.cut_after = delta("a").size() + 1 + delta("b").size() + 1;
  fake.server().enqueue(std::string(kChatPath), reply);
  Streamed call;
  auto got = call.ask(provider_at(ProviderKind::Ollama, fake.base_url()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AiErrorKind::Provider);
  EXPECT_TRUE(got.error().message.starts_with("stream read: ")) << got.error().message;
  EXPECT_EQ(call.pieces, (std::vector<std::string>{"a", "b"}));
}

// A model still writing when the request's limit comes: the pieces shown
// stay, and the call fails at the limit rather than waiting on.
TEST(StreamChatCompletion, TheLimitEndsAStreamStillBeingWritten) {
  FakeProviderServer fake;
  const std::string piece = delta("a") + "\n";
  // Written by hand as a chunked reply with a single chunk and without the zero-length chunk that
  // would end the body. With the connection held open, the client sees a reply that is still going
  // on.
  Reply reply;
  reply.raw = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "{:x}\r\n{}\r\n",
      piece.size(), piece);
  reply.hold_open = true;
  fake.server().enqueue(std::string(kChatPath), reply);
  Streamed call;
  // This limit runs on real time, not on the fake clock, so it is kept short.
  call.setup.http.options.total_timeout = std::chrono::milliseconds(800);
  const auto started = std::chrono::steady_clock::now();
  auto got = call.ask(provider_at(ProviderKind::Ollama, fake.base_url()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AiErrorKind::Provider);
  EXPECT_EQ(got.error().message, "stream read: no complete reply within 800 ms");
  EXPECT_EQ(call.pieces, (std::vector<std::string>{"a"}));
  // The lower bound shows that the call did not give up early; the wide upper bound shows that it
  // did not hang, with room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A stream is capped as it arrives: a line that never ends and an answer
// that never ends each end it with the reason, not with memory run out.
TEST(StreamChatCompletion, CapsTheLineAndTheAnswer) {
  FakeProviderServer fake;
  const auto provider = provider_at(ProviderKind::Ollama, fake.base_url());
  {
    // The `data:` line stays open through ten blocks of 1,000,000 bytes. The limit of 1 MiB is
    // 1,048,576 bytes, so it is passed within the second block, and the "b" after the long line
    // must not be handed on.
    std::vector<std::string> blocks{delta("a") + "\n" + "data: "};
    for (int i = 0; i < 10; ++i) blocks.push_back(std::string(1'000'000, 'x'));
    blocks.push_back("\n" + delta("b") + "\ndata: [DONE]\n");
    fake.server().enqueue(std::string(kChatPath), event_stream(std::move(blocks)));
    Streamed call;
    auto got = call.ask(provider);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, AiErrorKind::Provider);
    EXPECT_EQ(got.error().message, "stream read: a line of the answer is longer than 1 MiB");
    EXPECT_EQ(call.pieces, (std::vector<std::string>{"a"}));
  }
  {
    // Far more than the cap, sent for as long as the reader takes it.
    std::string block;
    // A block holds 256 pieces of 1000 bytes, so 64 blocks offer 16,384,000 bytes of answer, well
    // past the 4 MiB limit, while each line stays far below the line limit.
    for (int i = 0; i < 256; ++i) block += delta(std::string(1000, 'y')) + "\n";
    std::vector<std::string> blocks(64, block);
    fake.server().enqueue(std::string(kChatPath), event_stream(std::move(blocks)));
    Streamed call;
    auto got = call.ask(provider);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, AiErrorKind::Provider);
    EXPECT_EQ(got.error().message, "stream read: the answer is longer than 4 MiB");
    std::size_t shown = 0;
    for (const auto& piece : call.pieces) shown += piece.size();
    // The piece that would pass the cap is not handed on. With pieces of 1000 bytes, 4194 of them
    // make 4,194,000 of the 4,194,304 bytes allowed, so the total ends less than one piece below
    // the cap.
    EXPECT_LE(shown, kReplyCap);
    EXPECT_GT(shown, kReplyCap - 1000);
  }
}

TEST(ParseStreamData, Events) {
  using Kind = StreamDataEvent::Kind;
  // Spaces around `[DONE]` are allowed, yet those inside a token are kept, since they separate
  // words of the answer. Payloads that cannot be read are ignored instead of ending the stream,
  // and an error message that is not a string gives the fixed words.
  const std::vector<std::pair<std::string, StreamDataEvent>> cases = {
      {" [DONE] ", {Kind::Done, ""}},
      {"[DONE]x", {Kind::Ignore, ""}},
      {"", {Kind::Ignore, ""}},
      {"not json", {Kind::Ignore, ""}},
      {"[1]", {Kind::Ignore, ""}},
      {R"({"choices":[{"delta":{"content":null}}]})", {Kind::Ignore, ""}},
      {R"({"choices":[]})", {Kind::Ignore, ""}},
      {R"({"choices":[{"delta":{"content":" x "}}]})", {Kind::Token, " x "}},
      {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", {Kind::Token, "x"}},
      {R"({"error":{"message":7}})", {Kind::Error, "stream error"}},
  };
  for (const auto& [payload, event] : cases)
    EXPECT_EQ(parse_stream_data(payload), event) << payload;
  // Parameters after the semicolon do not matter, but letter case does.
  EXPECT_TRUE(is_event_stream("text/event-stream;charset=utf-8"));
  EXPECT_FALSE(is_event_stream("Text/Event-Stream"));
}

}  // namespace
}  // namespace stream_tests
}  // namespace tamsu::providers_http
