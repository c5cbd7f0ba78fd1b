// The question and in-meeting chat commands: their request records, the
// channel pieces go out on, and the replies.
#include "tamsu/app/assistant/questions.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "assistant_rows.hpp"
#include "tamsu/app/assistant/assistant_commands.hpp"
#include "tamsu/assistant/call_chat.hpp"
#include "tamsu/assistant/live_chat.hpp"
#include "tamsu/assistant/questions.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/call_chat.hpp"
#include "tamsu/records/provider_kind.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/notes.hpp"

namespace tamsu::app {
namespace {

using namespace assistant_rows;

// The optional provider kind of a question or chat turn: null or absent is
// none.
std::optional<records::ProviderKind> read_requested_kind(json::Reader& r) {
  auto kind = r.read_optional(
      [&] { return static_cast<records::ProviderKind>(r.read_enum(records::kProviderKindTexts)); });
  return kind;
}

enum QaAskField : std::size_t { kQaQuery, kQaProvider };
constexpr json::Field kQaAskFields[] = {{"query"}, {"provider", json::Presence::Optional}};
constexpr json::RecordSpec kQaAskSpec{"QaAskRequest", kQaAskFields};

struct QaAskRequest {
  std::string query;
  std::optional<records::ProviderKind> provider;
};

std::expected<std::any, std::string> read_qa_ask_request(const json::JsonValue& value) {
  auto request =
      json::read_value_record<QaAskRequest>(value, [](json::Reader& r, QaAskRequest& out) {
        r.read_record(kQaAskSpec, [&](std::size_t field) {
          if (field == kQaQuery) {
            out.query = r.read_string();
          } else {
            out.provider = read_requested_kind(r);
          }
        });
      });
  if (!request) return std::unexpected(request.error().to_string());
  return std::any(std::move(*request));
}

enum LiveChatField : std::size_t {
  kChatSession,
  kChatText,
  kChatTail,
  kChatTailEnd,
  kChatProvider,
  kChatMicEnd,
  kChatSystemEnd
};
constexpr json::Field kLiveChatFields[] = {{"session_id"},
                                           {"user_text"},
                                           {"transcript_tail", json::Presence::Optional},
                                           {"tail_end_ms", json::Presence::Optional},
                                           {"provider", json::Presence::Optional},
                                           {"mic_end_ms", json::Presence::Optional},
                                           {"system_end_ms", json::Presence::Optional}};
constexpr json::RecordSpec kLiveChatSpec{"LiveChatSendRequest", kLiveChatFields};

std::expected<std::any, std::string> read_live_chat_request(const json::JsonValue& value) {
  auto request = json::read_value_record<assistant::LiveChatRequest>(
      value, [](json::Reader& r, assistant::LiveChatRequest& out) {
        r.read_record(kLiveChatSpec, [&](std::size_t field) {
          switch (field) {
            case kChatSession:
              out.session_id = r.read_string();
              break;
            case kChatText:
              out.user_text = r.read_string();
              break;
            case kChatTail:
              out.transcript_tail = r.read_string();
              break;
            case kChatTailEnd:
              out.tail_end_ms = r.read_u32();
              break;
            case kChatProvider:
              out.provider = read_requested_kind(r);
              break;
            case kChatMicEnd:
              out.mic_end_ms = r.read_u32();
              break;
            case kChatSystemEnd:
              out.system_end_ms = r.read_u32();
              break;
          }
        });
      });
  if (!request) return std::unexpected(request.error().to_string());
  return std::any(std::move(*request));
}

// Each piece as a JSON string on the command's channel; a window that has
// gone does not stop the answer.
providers_http::StreamSink channel_sink(const Channel& channel) {
  return [channel](std::string_view piece) {
    json::JsonValue text{std::string(piece)};
    (void)channel.send(JsonText{json::write_json_compact(text)});
  };
}

std::string serialize_qa_answer(const assistant::QaAnswer& answer) {
  json::Writer w;
  w.begin_object();
  w.member("query", answer.query);
  w.member("answer", answer.answer);
  w.key("citations");
  w.begin_list();
  for (const auto& c : answer.found.citations) assistant::write_citation(w, c);
  w.end_list();
  w.member("indexed_sessions", answer.found.indexed_sessions);
  w.member("total_chunks", answer.found.total_chunks);
  w.member("unreadable_sessions", answer.found.unreadable_sessions);
  w.end_object();
  return std::move(w).finish().value_or(std::string());
}

std::string serialize_chat_turn(const assistant::LiveChatTurn& turn) {
  json::Writer w;
  w.begin_object();
  w.member("reply", turn.reply);
  w.key("chat");
  records::write_call_chat(w, turn.chat);
  w.end_object();
  return std::move(w).finish().value_or(std::string());
}

}  // namespace

const RecordReader kQaAskRequestArg{"QaAskRequest", read_qa_ask_request};
const RecordReader kLiveChatSendRequestArg{"LiveChatSendRequest", read_live_chat_request};

CommandResult qa_ask_stream(CommandContext& ctx) {
  const auto& request = ctx.record<QaAskRequest>("req");
  const providers_http::StreamSink sink = channel_sink(ctx.channel("onToken"));
  return guarded_assistant_job("qa", [&]() -> CommandResult {
    auto context = assistant_context(ctx.shell().states());
    auto slot = ctx.state<assistant::EmbeddingModelSlot>();
    if (!context || !slot) return assistant_failure(AppError::config("no profile"));
    auto answer = assistant::ask_question(*context, *slot, request.query, request.provider, sink);
    if (!answer) return assistant_failure(answer.error());
    return JsonText{serialize_qa_answer(*answer)};
  });
}

CommandResult live_chat_send_stream(CommandContext& ctx) {
  const auto& request = ctx.record<assistant::LiveChatRequest>("req");
  const providers_http::StreamSink sink = channel_sink(ctx.channel("onToken"));
  return guarded_assistant_job("chat", [&]() -> CommandResult {
    auto context = assistant_context(ctx.shell().states());
    if (!context) return assistant_failure(AppError::config("no profile"));
    auto turn = assistant::send_chat_turn(*context, request, sink);
    if (!turn) return assistant_failure(turn.error());
    return JsonText{serialize_chat_turn(*turn)};
  });
}

CommandResult live_chat_load(CommandContext& ctx) {
  auto context = assistant_context(ctx.shell().states());
  if (!context) return assistant_failure(AppError::config("no profile"));
  const std::string& id = ctx.text("sessionId");
  auto path = assistant::call_chat_path(context->state, id);
  if (!path) return assistant_failure(path.error());
  if (auto keyed = sessions::require_session_key(context->sealing, path->parent_path()); !keyed)
    return assistant_failure(assistant::AssistantError::from_session(keyed.error()));
  auto chat = assistant::load_call_chat(context->state, id);
  if (!chat) return assistant_failure(chat.error());
  return JsonText{records::serialize_call_chat(*chat)};
}

CommandResult live_chat_delete(CommandContext& ctx) {
  if (auto deleted = assistant::delete_call_chat(assistant_app_state(ctx), ctx.text("sessionId"));
      !deleted)
    return assistant_failure(deleted.error());
  return assistant_null();
}

}  // namespace tamsu::app
