/*
 * Starts onnxruntime once for the process and translates its C conventions into the wrapper's
 * values. The first call to api() or environment() runs start_runtime, and its outcome, good or
 * bad, is kept and handed to later callers. check() turns a status into a Result and frees it,
 * while log_from_ort passes the library's own messages to the logging facade.
 */
#include <fmt/format.h>

#include "ort_internal.hpp"
#include <tamsu/logging/log.hpp>

namespace tamsu::onnx {
namespace detail {
namespace {

// The logging set-up caps this target at warning in the log file.
constexpr const char* kLogTarget = "ort";

// Called by onnxruntime itself. Null strings are replaced by empty ones because fmt throws on a
// null C string. Fatal counts as Error, and verbose falls through to Debug.
void log_from_ort(void* /*param*/, OrtLoggingLevel severity, const char* category,
                  const char* /*logid*/, const char* code_location, const char* message) {
  const auto level = severity >= ORT_LOGGING_LEVEL_ERROR     ? log::Level::Error
                     : severity == ORT_LOGGING_LEVEL_WARNING ? log::Level::Warn
                     : severity == ORT_LOGGING_LEVEL_INFO    ? log::Level::Info
                                                             : log::Level::Debug;
  TAMSU_LOG_AT(level, kLogTarget, "onnxruntime [{}] {} ({})", category ? category : "",
               message ? message : "", code_location ? code_location : "");
}

// Two separate results, since the API table can be usable while the environment failed. They start
// as errors because a default-built Result would be a success holding a null pointer.
struct Runtime {
  Result<const OrtApi*> api = std::unexpected(Error{});
  Result<OrtEnv*> env = std::unexpected(Error{});
};

Runtime start_runtime() {
  Runtime runtime;
  const OrtApiBase* base = OrtGetApiBase();
  // Null when the library at run time is too old for the headers' API version. The base still
  // gives its version string then, so the message can name both versions.
  const OrtApi* table = base->GetApi(ORT_API_VERSION);
  if (table == nullptr) {
    const std::string message = fmt::format("onnxruntime {} does not offer API version {}",
                                            base->GetVersionString(), ORT_API_VERSION);
    runtime.api = std::unexpected(Error{ErrorKind::Runtime, message, {}});
    runtime.env = std::unexpected(Error{ErrorKind::Runtime, message, {}});
    return runtime;
  }
  runtime.api = table;
  OrtEnv* env = nullptr;
  auto created = check(*table,
                       table->CreateEnvWithCustomLogger(log_from_ort, nullptr,
                                                        ORT_LOGGING_LEVEL_WARNING, "tamsu", &env),
                       ErrorKind::Runtime, "creating the onnxruntime environment");
  if (!created) {
    runtime.env = std::unexpected(created.error());
    return runtime;
  }
  runtime.env = env;
  return runtime;
}

// One environment for the whole process, never released: sessions held in
// static storage may outlive any owner we could give it.
const Runtime& runtime() {
  // Initialisation of a local static runs once even when threads race to it. A failure is stored
  // as well, so later calls report the same error without trying again.
  static const Runtime instance = start_runtime();
  return instance;
}

}  // namespace

Result<const OrtApi*> api() { return runtime().api; }

Result<OrtEnv*> environment() { return runtime().env; }

Result<void> check(const OrtApi& table, OrtStatus* status, ErrorKind kind,
                   std::string_view context) {
  if (status == nullptr) {
    return {};
  }
  // Copied before the status is released, because the text belongs to the status. With context
  // "running the model" and text "bad input", message becomes "running the model: bad input" and
  // ort_message stays "bad input".
  std::string ort_message = table.GetErrorMessage(status);
  table.ReleaseStatus(status);
  std::string message = context.empty() ? fmt::format("onnxruntime: {}", ort_message)
                                        : fmt::format("{}: {}", context, ort_message);
  return std::unexpected(Error{kind, std::move(message), std::move(ort_message)});
}

ElementType element_type_of(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return ElementType::Float;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return ElementType::Int64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return ElementType::Int32;
    default:
      return ElementType::Other;
  }
}

}  // namespace detail

Result<void> initialize() {
  auto env = detail::environment();
  if (!env) {
    return std::unexpected(env.error());
  }
  return {};
}

// Needs neither the API table nor the environment, so it answers even when initialize() fails.
std::string runtime_version() { return OrtGetApiBase()->GetVersionString(); }

std::string_view element_type_name(ElementType type) {
  switch (type) {
    case ElementType::Float:
      return "float";
    case ElementType::Int64:
      return "int64";
    case ElementType::Int32:
      return "int32";
    case ElementType::Other:
      break;
  }
  return "other";
}

}  // namespace tamsu::onnx
