// The one wrapper over onnxruntime that every ONNX user shares: the
// process-wide environment, session options, sessions from a file or from
// bytes, the graph's input and output descriptions, runs over named tensors,
// and the model's custom metadata. Every failure comes back as an `Error`
// value; nothing here throws.
//
// Binaries that link this library need onnxruntime beside them: call
// tamsu_ship_onnxruntime(target) in CMake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamsu::onnx {

enum class ErrorKind {
  // onnxruntime reported a failure (environment, options, tensors, a run).
  Runtime,
  // A model could not be read or onnxruntime could not build a session of it.
  Load,
  // The caller left out an input the graph needs.
  MissingInput,
  // The caller named an input or output the graph does not have, or gave
  // one input twice.
  BadName,
  // An element type that differs from the graph's or from what was asked.
  WrongType,
  // A tensor whose values do not fill its shape.
  Shape,
};

struct Error {
  ErrorKind kind = ErrorKind::Runtime;
  // The display text, complete on its own ("missing input `x`").
  std::string message;
  // onnxruntime's own text when the failure came from it, else empty; callers
  // with their own message formats wrap this one.
  std::string ort_message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Makes sure the process-wide onnxruntime environment exists (created once,
// on first use by any thread; onnxruntime's log goes to the logging facade).
// Sessions call it themselves; a program may call it early to report a
// broken installation.
[[nodiscard]] Result<void> initialize();

// The version onnxruntime reports, such as "1.29.0".
std::string runtime_version();

enum class ElementType { Float, Int64, Int32, Other };

// "float", "int64", "int32", "other".
std::string_view element_type_name(ElementType type);

enum class GraphOptimization { Disabled, Basic, Extended, Layout, All };

// Session settings, applied one step at a time so each caller can decide
// which failures matter to it. Moves only.
class SessionOptions {
 public:
  [[nodiscard]] static Result<SessionOptions> create();

  SessionOptions(SessionOptions&&) noexcept;
  SessionOptions& operator=(SessionOptions&&) noexcept;
  ~SessionOptions();

  [[nodiscard]] Result<void> set_graph_optimization(GraphOptimization level);
  // Registers the CPU execution provider with or without its memory arena.
  [[nodiscard]] Result<void> register_cpu_provider(bool use_arena);
  [[nodiscard]] Result<void> disable_cpu_memory_arena();
  [[nodiscard]] Result<void> set_intra_op_threads(int threads);
  [[nodiscard]] Result<void> set_inter_op_threads(int threads);
  [[nodiscard]] Result<void> set_sequential_execution();
  // A session configuration entry such as "session.intra_op.allow_spinning".
  [[nodiscard]] Result<void> add_config_entry(const std::string& key, const std::string& value);
  // The entry's value, or nothing when it was never set.
  [[nodiscard]] Result<std::optional<std::string>> config_entry(const std::string& key) const;
  // onnxruntime's worker threads of sessions built with these options become
  // application threads with this name (at most 15 bytes are kept) and stack
  // size; a session joins them when it is released.
  [[nodiscard]] Result<void> use_application_threads(std::string thread_name,
                                                     std::size_t stack_bytes);

  struct Impl;

 private:
  explicit SessionOptions(std::unique_ptr<Impl> impl);
  friend class Session;
  std::unique_ptr<Impl> impl_;
};

struct TensorInfo {
  std::string name;
  ElementType type = ElementType::Other;
  // -1 for a dimension the graph leaves open.
  std::vector<std::int64_t> shape;
  // False for a sequence, map or optional value.
  bool is_tensor = true;
};

// A named input over the caller's array, which must stay alive and unchanged
// until the run returns; onnxruntime reads it in place.
struct Input {
  std::string name;
  ElementType type = ElementType::Float;
  const void* data = nullptr;
  std::size_t count = 0;
  std::vector<std::int64_t> shape;

  static Input f32(std::string name, std::span<const float> values,
                   std::vector<std::int64_t> shape);
  static Input i64(std::string name, std::span<const std::int64_t> values,
                   std::vector<std::int64_t> shape);
  static Input i32(std::string name, std::span<const std::int32_t> values,
                   std::vector<std::int64_t> shape);
};

// An output of a run, copied out of onnxruntime, values in row-major order.
struct Tensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::variant<std::vector<float>, std::vector<std::int64_t>, std::vector<std::int32_t>> values;

  ElementType type() const;
  std::size_t size() const;
  // The values as that type, or `WrongType` naming the tensor and both types.
  [[nodiscard]] Result<std::span<const float>> f32() const;
  [[nodiscard]] Result<std::span<const std::int64_t>> i64() const;
  [[nodiscard]] Result<std::span<const std::int32_t>> i32() const;
};

// The output of that name, or nullptr.
const Tensor* find_output(const std::vector<Tensor>& outputs, std::string_view name);

// A loaded model. Runs may come from several threads at once (onnxruntime
// allows concurrent runs of one session). Moves only; releasing it releases
// the session and joins its threads.
class Session {
 public:
  [[nodiscard]] static Result<Session> from_file(const std::filesystem::path& model,
                                                 const SessionOptions& options);
  [[nodiscard]] static Result<Session> from_bytes(std::span<const std::byte> model,
                                                  const SessionOptions& options);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const std::vector<TensorInfo>& inputs() const;
  const std::vector<TensorInfo>& outputs() const;

  // Runs the graph. Every graph input must be given exactly once; the
  // outputs come back in the order asked, or every output of the graph in
  // its own order when none is named.
  [[nodiscard]] Result<std::vector<Tensor>> run(
      const std::vector<Input>& inputs, const std::vector<std::string>& output_names = {}) const;

  // The value of a key of the model's custom metadata map; nullopt when the
  // map has no such key.
  [[nodiscard]] Result<std::optional<std::string>> metadata_value(const std::string& key) const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::onnx
