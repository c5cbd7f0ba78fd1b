/*
 * Converts a worker's reply between one line of JSON and a WorkerReply. Reading is driven by a
 * field table: the JSON reader reports which field it has reached as an index, and a switch stores
 * the value in the matching member. Writing goes straight through a compact writer with the same
 * key names, so a key changed on one side must change on the other.
 */
#include "tamsu/records/worker_reply.hpp"

#include <utility>

namespace tamsu::records {

json::Result<WorkerReply> read_worker_reply(std::string_view line) {
  // The enumerators are positions in kFields. A field added or moved in only one of the two lists
  // would send values to the wrong member.
  enum Field : std::size_t { kId, kText, kError, kPrompt, kCompletion, kSeconds };
  static constexpr json::Field kFields[] = {
      {"id"},
      {"text", json::Presence::Optional},
      {"error", json::Presence::Optional},
      {"prompt_tokens", json::Presence::Defaulted},
      {"completion_tokens", json::Presence::Defaulted},
      {"seconds", json::Presence::Defaulted},
  };
  static constexpr json::RecordSpec kSpec{"Reply", kFields};
  return json::read_json_record<WorkerReply>(line, [](json::Reader& r, WorkerReply& reply) {
    r.read_record(kSpec, [&](std::size_t field) {
      switch (field) {
        case kId:
          reply.id = r.read_string();
          break;
        case kText:
          reply.text = r.read_optional([&] { return r.read_string(); });
          break;
        case kError:
          reply.error = r.read_optional([&] { return r.read_string(); });
          break;
        case kPrompt:
          reply.prompt_tokens = r.read_u32();
          break;
        case kCompletion:
          reply.completion_tokens = r.read_u32();
          break;
        case kSeconds:
          reply.seconds = r.read_f64();
          break;
      }
    });
  });
}

std::string worker_reply_line(const WorkerReply& reply) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("id", reply.id);
  // An unset text or error leaves its key out altogether, while the token counts and seconds are
  // written even at zero.
  if (reply.text) w.member("text", *reply.text);
  if (reply.error) w.member("error", *reply.error);
  w.member("prompt_tokens", reply.prompt_tokens);
  w.member("completion_tokens", reply.completion_tokens);
  w.member("seconds", reply.seconds);
  w.end_object();
  // The texts are the model's, cut at whole characters: nothing the writer
  // refuses.
  return std::move(w).finish().value_or(R"({"id":"","error":"the reply could not be written"})");
}

}  // namespace tamsu::records
