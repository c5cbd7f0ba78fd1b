// The core's one entrance: the interface calls named commands with a JSON
// object of arguments. Each command is one row of a declarative table (name,
// mode, argument keys and types, state objects, handler); the dispatcher
// reads the arguments the row declares, looks up its state objects and runs
// the handler at once or as a task, then answers the call exactly once.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::app {

using Bytes = std::vector<std::uint8_t>;
// A JSON value (normally an object keyed by camelCase argument names) or a
// raw byte body.
using Payload = std::variant<json::JsonValue, Bytes>;

// JSON text as it goes to the page. Results are text rather than value trees
// because value trees sort their members and some results have a fixed
// member order.
struct JsonText {
  std::string text;
  // Set for a raw answer (a WAV file, say): `text` then holds its bytes and
  // the bridge sends them with this type instead of JSON.
  std::string content_type = {};
  bool operator==(const JsonText&) const = default;
};

JsonText to_json_text(const json::JsonValue& value);
// A command's answer as raw bytes of the type ("audio/wav").
JsonText raw_answer(std::string content_type, std::span<const std::uint8_t> bytes);
// A JSON string holding this text.
JsonText json_string_text(std::string_view text);

// Answers one call exactly once; later answers are ignored.
class Responder {
 public:
  using Answer = std::function<void(JsonText)>;
  Responder() = default;
  Responder(Answer resolve, Answer reject)
      : resolve_(std::move(resolve)), reject_(std::move(reject)) {}

  void resolve(JsonText value);
  void reject(JsonText value);

 private:
  Answer resolve_;
  Answer reject_;
  bool answered_ = false;
};

struct InvokeCall {
  std::string name;
  Payload payload;
  // Label of the window that made the call.
  std::string window;
  Responder responder;
};

enum class CommandMode { Sync, Async };

enum class ArgType {
  Text,
  OptionalText,
  Path,
  Bool,
  U32,
  U64,
  Integer,
  OptionalInteger,
  Number,
  OptionalNumber,
  TextList,
  Channel,
  Json,
  Record,
  OptionalRecord,
};

// Reads one record argument (a request object, an enumeration); fails with
// the JSON reader's message.
struct RecordReader {
  std::string_view name;
  std::expected<std::any, std::string> (*read)(const json::JsonValue& value);
  // The members `read` looks at, where the reader lists them: each is a
  // field of the contract's type `name` (checked by the table's test).
  std::span<const std::string_view> keys = {};
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  const RecordReader* record = nullptr;  // Record and OptionalRecord only
  // The value's type in the contract's vocabulary (below): of a Json
  // argument, and of a record argument whose reader reads an enumeration
  // rather than a record type ('groq' | 'openai' | ...).
  std::string_view shape = {};
};

// The interface contract's types, written as the interface's TypeScript
// reads them: "string", "number", "boolean", "null", a named record type, a
// quoted literal ('dark'), a list (T[]) and alternatives (A | B), with
// parentheses to group. The reader of record arguments names its record
// type; every named type is described once in contract_record_types().
struct FieldSpec {
  std::string_view key;
  std::string_view type;
  // The member may be missing.
  bool optional = false;
};

struct RecordTypeSpec {
  std::string_view name;
  std::vector<FieldSpec> fields;
  // The record may carry members beyond the named ones.
  bool open = false;
};

// One event the core sends to the pages. A name ending in "*" stands for
// every name with that prefix (one event per request id, say).
struct EventSpec {
  std::string_view name;
  std::string_view payload;
};

// A channel the interface opened for a command's partial results.
struct Channel {
  std::uint32_t id = 0;
  ShellPort* shell = nullptr;

  [[nodiscard]] std::expected<void, ShellError> send(const JsonText& message) const;
};

// Most handlers fail with AppError; a few fail with a plain text, which
// reaches the interface as a JSON string.
using CommandFailure = std::variant<AppError, std::string>;
using CommandResult = std::expected<JsonText, CommandFailure>;

class CommandContext;
using CommandHandler = std::function<CommandResult(CommandContext&)>;

struct CommandDef {
  std::string_view name;
  CommandMode mode = CommandMode::Sync;
  std::vector<ArgSpec> args;
  // Names of the shared state objects the command needs, in registration
  // order; the call is refused before the handler runs when one is missing.
  std::vector<std::string_view> states;
  // The handler fails with plain texts rather than AppError.
  bool plain_errors = false;
  CommandHandler handler;
  // What the call resolves with, in the contract's vocabulary.
  std::string_view reply = {};
};

// A record argument as its reader produced it. Wrapped so that the argument
// variant is not constructible from just any type.
struct RecordValue {
  std::any value;
};

using ArgValue =
    std::variant<std::monostate, std::string, bool, std::uint32_t, std::uint64_t, std::int64_t,
                 double, std::vector<std::string>, Channel, json::JsonValue, RecordValue>;

// What a handler sees: its arguments by key, the calling window and the
// shell with its state objects.
class CommandContext {
 public:
  std::string_view command() const { return command_; }
  const std::string& window() const { return window_; }
  ShellPort& shell() const { return *shell_; }
  // The call's place in the order the dispatcher was handed calls (1 for
  // the first). Asynchronous calls may run in another order; a call made
  // later always has the larger number. 0 outside a dispatcher.
  std::uint64_t order() const { return order_; }

  // Text and Path arguments.
  const std::string& text(std::string_view key) const;
  // Null when absent.
  const std::string* optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::optional<std::int64_t> optional_integer(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> optional_number(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const Channel& channel(std::string_view key) const;
  const json::JsonValue& json(std::string_view key) const;

  template <typename T>
  const T& record(std::string_view key) const {
    return std::any_cast<const T&>(std::get<RecordValue>(find(key)).value);
  }
  // Null when absent.
  template <typename T>
  const T* optional_record(std::string_view key) const {
    const ArgValue& value = find(key);
    if (std::holds_alternative<std::monostate>(value)) return nullptr;
    return &std::any_cast<const T&>(std::get<RecordValue>(value).value);
  }

  // The row's states are checked before the handler runs, so a state the
  // row declares is always there.
  template <typename T>
  std::shared_ptr<T> state() const {
    return shell_->states().get<T>();
  }

 private:
  friend class Dispatcher;
  const ArgValue& find(std::string_view key) const;

  std::string_view command_;
  std::string window_;
  ShellPort* shell_ = nullptr;
  std::uint64_t order_ = 0;
  std::vector<std::pair<std::string_view, ArgValue>> args_;
};

// Runs a function as a task of the asynchronous runtime.
using TaskSpawner = std::function<void(std::function<void()>)>;

struct DispatcherConfig {
  ShellPort* shell = nullptr;
  // Empty: asynchronous commands run inline, as synchronous ones do.
  TaskSpawner spawn;
  std::vector<CommandDef> commands;
};

// Must outlive the tasks it starts for asynchronous calls.
class Dispatcher {
 public:
  explicit Dispatcher(DispatcherConfig config);

  // True when the name is a command; the call has then been answered or
  // will be answered by the task started for it. False leaves the call
  // untouched for the shell, which rejects it with command_not_found_text.
  bool invoke_handler(InvokeCall& call);

  const CommandDef* find(std::string_view name) const;
  std::span<const CommandDef> commands() const { return config_.commands; }

 private:
  void run(const CommandDef& def, InvokeCall& call, std::uint64_t order);
  void run_unguarded(const CommandDef& def, InvokeCall& call, std::uint64_t order);

  DispatcherConfig config_;
  std::atomic<std::uint64_t> calls_taken_{0};
  std::unordered_map<std::string_view, std::size_t> by_name_;
};

// The shell's answer to a name no command has: "Command {} not found".
std::string command_not_found_text(std::string_view name);

// The shell's side of a call: dispatch it, or reject an unknown name.
void invoke(Dispatcher& dispatcher, InvokeCall call);

// The reader behind every optional wire argument of a command row; also
// used for optional record arguments read outside a row. Absent (nullopt) when the key is
// missing or null, or the payload is not an object; fails with the
// bytes-payload or invalid-args text.
[[nodiscard]] std::expected<std::optional<json::JsonValue>, std::string> read_command_argument(
    std::string_view command, std::string_view key, const Payload& payload);
// The same, with the value read by a record reader (`kCalendarLinkArg`,
// `kDiarizeTrackArg`); a reader failure gives the invalid-args text.
[[nodiscard]] std::expected<std::optional<std::any>, std::string> read_command_argument(
    std::string_view command, std::string_view key, const Payload& payload,
    const RecordReader& reader);

// An argument's type as one word: "text", "text?", "u32", "texts",
// "channel", "record:Name", "record?:Name" and so on.
std::string arg_type_token(const ArgSpec& arg);

// An argument's type in the contract's vocabulary; "channel" for a
// channel.
std::string arg_contract_type(const ArgSpec& arg);

// Every named record type of the commands' arguments and replies and of the
// events' payloads.
std::vector<RecordTypeSpec> contract_record_types();
// The assistant's share of them (prompts, analyses, questions, the chat, AI jobs).
std::vector<RecordTypeSpec> assistant_record_types();
// The webhook destinations' share of them.
std::vector<RecordTypeSpec> integration_record_types();
std::vector<RecordTypeSpec> sync_event_record_types();
// The part of them that describes the user's automation.
std::vector<RecordTypeSpec> contract_automation_types();
// Every event the core sends, with its payload type.
std::vector<EventSpec> event_table();
// The row of an event by its name, a "*" row matching by prefix; null when
// the table has none.
const EventSpec* find_event(std::span<const EventSpec> events, std::string_view name);

// The contract as the interface's build and tests read it:
// {"commands": [{"name", "mode": "sync"|"async", "args": [{"key", "type", "ts"}], "reply"}],
//  "types": [{"name", "open", "fields": [{"key", "type", "optional"}]}],
//  "events": [{"name", "payload"}]},
// rows in table order, arguments in reading order.
JsonText command_table_json(std::span<const CommandDef> commands,
                            std::span<const RecordTypeSpec> types = {},
                            std::span<const EventSpec> events = {});

// What is wrong with the contract: a row or event without a type, a type
// that does not parse, a named type described twice or not at all. Empty
// when sound.
std::vector<std::string> contract_problems(std::span<const CommandDef> commands,
                                           std::span<const RecordTypeSpec> types,
                                           std::span<const EventSpec> events);
// What is wrong with a value as the given type, one line a fault ("value.kind:
// expected 'added'"); empty when it fits.
std::vector<std::string> contract_value_problems(std::string_view type,
                                                 const json::JsonValue& value,
                                                 std::span<const RecordTypeSpec> types);

// build_info and open_external.
std::vector<CommandDef> shell_command_rows();

// The build information record {version, sha, tagged}, in that order.
JsonText build_info();
// Opens an http(s) link with xdg-open, without a shell.
[[nodiscard]] std::expected<void, AppError> open_external(std::string_view url);

}  // namespace tamsu::app
