/*
 * Loads ONNX models through onnxruntime's C API and runs them over named tensors. Both factories
 * create an OrtSession and pass it to finish, which takes ownership and records what the graph's
 * inputs and outputs look like. A run checks the caller's inputs and output names against that
 * record, wraps the input arrays without copying them, and copies the results out before the
 * library's values are released. Failures travel as Error values, built by detail::check for
 * onnxruntime's statuses and by make_error for the wrapper's own checks.
 */
#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ort_internal.hpp"

namespace tamsu::onnx {

// Shared by the factories and finish; runs and metadata lookups read it without changing it, so
// they need no lock of their own.
struct Session::Impl {
  const OrtApi* api = nullptr;
  OrtSession* session = nullptr;
  // Describes plain CPU memory; each run uses it to wrap the caller's arrays as tensors.
  OrtMemoryInfo* memory = nullptr;
  std::vector<TensorInfo> inputs;
  std::vector<TensorInfo> outputs;
  // Outlives the session, whose thread pool keeps a pointer to it.
  std::shared_ptr<detail::ThreadSettings> threads;

  // The body runs before the members are destroyed, so the session is gone before this object's
  // share of the thread settings is dropped. Either pointer can still be null when finish gives up
  // early.
  ~Impl() {
    if (session != nullptr) {
      api->ReleaseSession(session);
    }
    if (memory != nullptr) {
      api->ReleaseMemoryInfo(memory);
    }
  }
};

namespace {

// Leaves ort_message empty, which tells callers that the failure did not come from onnxruntime.
Error make_error(ErrorKind kind, std::string message) {
  return Error{kind, std::move(message), {}};
}

// Frees a string onnxruntime handed out; the default allocator's free does
// not fail, and there would be nothing left to do if it did.
void free_string(const OrtApi& api, OrtAllocator* allocator, char* text) {
  if (OrtStatus* status = api.AllocatorFree(allocator, text); status != nullptr) {
    api.ReleaseStatus(status);
  }
}

// Releases the values of a run however it ends.
class Values {
 public:
  explicit Values(const OrtApi& api) : api_(api) {}
  // A copy would release the same values a second time.
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  ~Values() {
    for (OrtValue* value : values_) {
      // Output slots start as null and may remain so when a run fails.
      if (value != nullptr) {
        api_.ReleaseValue(value);
      }
    }
  }
  std::vector<OrtValue*>& get() { return values_; }

 private:
  const OrtApi& api_;
  std::vector<OrtValue*> values_;
};

// Only reads type_info; the caller still has to release it. For a value that is not a tensor, the
// type stays Other and the shape stays empty.
[[nodiscard]] Result<TensorInfo> describe(const OrtApi& api, OrtTypeInfo* type_info,
                                          std::string name) {
  TensorInfo info;
  info.name = std::move(name);
  ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
  auto status = detail::check(api, api.GetOnnxTypeFromTypeInfo(type_info, &onnx_type));
  if (!status) {
    return std::unexpected(status.error());
  }
  if (onnx_type != ONNX_TYPE_TENSOR) {
    info.is_tensor = false;
    return info;
  }
  // A view into type_info rather than an object of its own, so it is not released here.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (status = detail::check(api, api.CastTypeInfoToTensorInfo(type_info, &tensor)); !status) {
    return std::unexpected(status.error());
  }
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  if (status = detail::check(api, api.GetTensorElementType(tensor, &element)); !status) {
    return std::unexpected(status.error());
  }
  if (status = detail::check(api, api.GetDimensionsCount(tensor, &rank)); !status) {
    return std::unexpected(status.error());
  }
  info.type = detail::element_type_of(element);
  // Sized first, because GetDimensions writes into the caller's buffer and is told its length.
  info.shape.resize(rank);
  if (status = detail::check(api, api.GetDimensions(tensor, info.shape.data(), rank)); !status) {
    return std::unexpected(status.error());
  }
  return info;
}

using NameFn = OrtStatus*(ORT_API_CALL*)(const OrtSession*, std::size_t, OrtAllocator*, char**);
using TypeFn = OrtStatus*(ORT_API_CALL*)(const OrtSession*, std::size_t, OrtTypeInfo**);
using CountFn = OrtStatus*(ORT_API_CALL*)(const OrtSession*, std::size_t*);

// The three function pointers let one walk serve both inputs and outputs. The result keeps the
// graph's index order, and the first failure drops the whole list.
[[nodiscard]] Result<std::vector<TensorInfo>> describe_all(const OrtApi& api,
                                                           const OrtSession* session,
                                                           CountFn count_fn, NameFn name_fn,
                                                           TypeFn type_fn) {
  OrtAllocator* allocator = nullptr;
  auto status = detail::check(api, api.GetAllocatorWithDefaultOptions(&allocator));
  if (!status) {
    return std::unexpected(status.error());
  }
  std::size_t count = 0;
  if (status = detail::check(api, count_fn(session, &count)); !status) {
    return std::unexpected(status.error());
  }
  std::vector<TensorInfo> all;
  for (std::size_t i = 0; i < count; ++i) {
    char* raw_name = nullptr;
    if (status = detail::check(api, name_fn(session, i, allocator, &raw_name)); !status) {
      return std::unexpected(status.error());
    }
    // Copied and freed at once, ahead of the next call that can fail, so no early return leaks the
    // name.
    std::string name = raw_name;
    free_string(api, allocator, raw_name);

    OrtTypeInfo* type_info = nullptr;
    if (status = detail::check(api, type_fn(session, i, &type_info)); !status) {
      return std::unexpected(status.error());
    }
    auto info = describe(api, type_info, std::move(name));
    // Released before the result is looked at, so a failed description frees it too.
    api.ReleaseTypeInfo(type_info);
    if (!info) {
      return std::unexpected(info.error());
    }
    all.push_back(std::move(*info));
  }
  return all;
}

// Builds the session object around a created OrtSession, which it owns from
// the first line on, so a failure here releases it.
Result<Session::Impl*> finish(const OrtApi& api, OrtSession* created,
                              const SessionOptions::Impl& options) {
  auto impl = std::make_unique<Session::Impl>();
  impl->api = &api;
  impl->session = created;
  // Takes a share of the settings, so the session stays valid after the options it was built from
  // are destroyed.
  impl->threads = options.threads;
  auto status = detail::check(
      api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &impl->memory));
  if (!status) {
    return std::unexpected(status.error());
  }
  auto inputs = describe_all(api, created, api.SessionGetInputCount, api.SessionGetInputName,
                             api.SessionGetInputTypeInfo);
  if (!inputs) {
    return std::unexpected(inputs.error());
  }
  auto outputs = describe_all(api, created, api.SessionGetOutputCount, api.SessionGetOutputName,
                              api.SessionGetOutputTypeInfo);
  if (!outputs) {
    return std::unexpected(outputs.error());
  }
  impl->inputs = std::move(*inputs);
  impl->outputs = std::move(*outputs);
  // Gives up ownership only after every step has succeeded; the factory that called must wrap the
  // pointer straight away. On the earlier returns the unique_ptr releases the session.
  return impl.release();
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// The number of values a shape holds, or nullopt when a dimension is negative
// or the product overflows.
std::optional<std::size_t> element_count(const std::vector<std::int64_t>& shape) {
  // Starts at 1, so an empty shape, a scalar, holds one value. The shape [2, 3] goes 1, 2, 6, and
  // [0, 5] gives 0.
  std::size_t count = 1;
  for (std::int64_t dim : shape) {
    if (dim < 0) {
      return std::nullopt;
    }
    const auto d = static_cast<std::size_t>(dim);
    // Compares by division before multiplying, since the product itself would wrap around
    // unnoticed. The test for zero comes first to avoid dividing by it.
    if (d != 0 && count > std::numeric_limits<std::size_t>::max() / d) {
      return std::nullopt;
    }
    count *= d;
  }
  return count;
}

std::size_t element_bytes(ElementType type) {
  switch (type) {
    case ElementType::Float:
    case ElementType::Int32:
      return 4;
    case ElementType::Int64:
      return 8;
    case ElementType::Other:
      break;
  }
  // Reached for Other, which check_inputs has already refused by the time a run asks for sizes.
  return 0;
}

ONNXTensorElementDataType ort_type(ElementType type) {
  switch (type) {
    case ElementType::Float:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case ElementType::Int64:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case ElementType::Int32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case ElementType::Other:
      break;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// The pointer leads into the given vector and holds only while that vector is unchanged.
const TensorInfo* find_info(const std::vector<TensorInfo>& infos, std::string_view name) {
  for (const auto& info : infos) {
    if (info.name == name) {
      return &info;
    }
  }
  return nullptr;
}

// Goes through the given inputs first and the graph's inputs second, and stops at the first
// problem. A misspelt name is therefore reported as unknown, not as the missing input it was meant
// to fill.
[[nodiscard]] Result<void> check_inputs(const std::vector<TensorInfo>& graph_inputs,
                                        const std::vector<Input>& inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    const TensorInfo* info = find_info(graph_inputs, input.name);
    if (info == nullptr) {
      return std::unexpected(
          make_error(ErrorKind::BadName, fmt::format("unknown input `{}`", input.name)));
    }
    // Looks only at earlier entries, so the second occurrence is the one that trips, and an input
    // is never compared with itself.
    for (std::size_t j = 0; j < i; ++j) {
      if (inputs[j].name == input.name) {
        return std::unexpected(
            make_error(ErrorKind::BadName, fmt::format("input `{}` is given twice", input.name)));
      }
    }
    // Other is refused by itself because the equality test would let it through if the caller's
    // type were Other too, and it has no element size.
    if (!info->is_tensor || info->type == ElementType::Other || info->type != input.type) {
      return std::unexpected(make_error(
          ErrorKind::WrongType,
          fmt::format("input `{}` takes {}, not {}", input.name,
                      info->is_tensor ? element_type_name(info->type) : "a non-tensor value",
                      element_type_name(input.type))));
    }
    // Guards the memory read: onnxruntime is given the caller's pointer and must not read past its
    // end. Six values fit [2, 3], one value fits an empty shape, and [2, -1] fits nothing. A null
    // pointer is accepted only with a count of zero.
    const auto needed = element_count(input.shape);
    if (!needed || *needed != input.count || (input.count > 0 && input.data == nullptr)) {
      return std::unexpected(make_error(
          ErrorKind::Shape, fmt::format("input `{}` holds {} values, which do not fill shape {}",
                                        input.name, input.count, shape_text(input.shape))));
    }
  }
  // Every given name is known and unique by now, so what is left to find is a graph input that
  // nobody supplied.
  for (const TensorInfo& info : graph_inputs) {
    const bool given = std::any_of(inputs.begin(), inputs.end(),
                                   [&](const Input& in) { return in.name == info.name; });
    if (!given) {
      return std::unexpected(
          make_error(ErrorKind::MissingInput, fmt::format("missing input `{}`", info.name)));
    }
  }
  return {};
}

template <typename T>
std::vector<T> copy_values(const void* data, std::size_t count) {
  std::vector<T> values(count);
  // The data pointer is null for an empty tensor, so it is not touched then.
  if (count > 0) {
    std::copy_n(static_cast<const T*>(data), count, values.begin());
  }
  return values;
}

// Copies the values out, so the Tensor stays valid after the OrtValue is released. The value
// itself remains the caller's to release.
[[nodiscard]] Result<Tensor> read_output(const OrtApi& api, OrtValue* value,
                                         const std::string& name) {
  int is_tensor = 0;
  auto status = detail::check(api, api.IsTensor(value, &is_tensor));
  if (!status) {
    return std::unexpected(status.error());
  }
  if (is_tensor == 0) {
    return std::unexpected(
        make_error(ErrorKind::WrongType, fmt::format("output `{}` is not a tensor", name)));
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (status = detail::check(api, api.GetTensorTypeAndShape(value, &info)); !status) {
    return std::unexpected(status.error());
  }
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  Tensor tensor;
  tensor.name = name;
  // Each of these steps runs only if the one before it succeeded, and none returns early, so the
  // single release below covers both success and failure.
  status = detail::check(api, api.GetTensorElementType(info, &element));
  if (status) {
    status = detail::check(api, api.GetDimensionsCount(info, &rank));
  }
  if (status) {
    tensor.shape.resize(rank);
    status = detail::check(api, api.GetDimensions(info, tensor.shape.data(), rank));
  }
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (!status) {
    return std::unexpected(status.error());
  }
  const auto count = element_count(tensor.shape);
  if (!count) {
    return std::unexpected(make_error(
        ErrorKind::Shape, fmt::format("output `{}` has shape {}", name, shape_text(tensor.shape))));
  }
  void* data = nullptr;
  // An empty tensor needs no data pointer; copy_values then makes an empty vector.
  if (*count > 0) {
    if (status = detail::check(api, api.GetTensorMutableData(value, &data)); !status) {
      return std::unexpected(status.error());
    }
  }
  switch (detail::element_type_of(element)) {
    case ElementType::Float:
      tensor.values = copy_values<float>(data, *count);
      return tensor;
    case ElementType::Int64:
      tensor.values = copy_values<std::int64_t>(data, *count);
      return tensor;
    case ElementType::Int32:
      tensor.values = copy_values<std::int32_t>(data, *count);
      return tensor;
    case ElementType::Other:
      break;
  }
  // Names the type by onnxruntime's own number, because ElementType folds every unsupported type
  // into Other.
  return std::unexpected(make_error(
      ErrorKind::WrongType,
      fmt::format("output `{}` holds elements of onnxruntime type {}, which are not read", name,
                  static_cast<int>(element))));
}

template <typename T>
[[nodiscard]] Result<std::span<const T>> typed_values(const Tensor& tensor, ElementType wanted) {
  // The span borrows the tensor's vector, so it must not be used after the tensor is destroyed or
  // its values are replaced.
  if (const auto* values = std::get_if<std::vector<T>>(&tensor.values)) {
    return std::span<const T>(*values);
  }
  return std::unexpected(
      make_error(ErrorKind::WrongType,
                 fmt::format("output `{}` holds {} values, not {}", tensor.name,
                             element_type_name(tensor.type()), element_type_name(wanted))));
}

}  // namespace

Input Input::f32(std::string name, std::span<const float> values, std::vector<std::int64_t> shape) {
  // Stores only a pointer and a count. Whether the values fill the shape is checked later, by the
  // run.
  return Input{std::move(name), ElementType::Float, values.data(), values.size(), std::move(shape)};
}

Input Input::i64(std::string name, std::span<const std::int64_t> values,
                 std::vector<std::int64_t> shape) {
  return Input{std::move(name), ElementType::Int64, values.data(), values.size(), std::move(shape)};
}

Input Input::i32(std::string name, std::span<const std::int32_t> values,
                 std::vector<std::int64_t> shape) {
  return Input{std::move(name), ElementType::Int32, values.data(), values.size(), std::move(shape)};
}

ElementType Tensor::type() const {
  if (std::holds_alternative<std::vector<float>>(values)) {
    return ElementType::Float;
  }
  if (std::holds_alternative<std::vector<std::int64_t>>(values)) {
    return ElementType::Int64;
  }
  // The variant has just three alternatives, so this is the one left.
  return ElementType::Int32;
}

std::size_t Tensor::size() const {
  return std::visit([](const auto& v) { return v.size(); }, values);
}

Result<std::span<const float>> Tensor::f32() const {
  return typed_values<float>(*this, ElementType::Float);
}

Result<std::span<const std::int64_t>> Tensor::i64() const {
  return typed_values<std::int64_t>(*this, ElementType::Int64);
}

Result<std::span<const std::int32_t>> Tensor::i32() const {
  return typed_values<std::int32_t>(*this, ElementType::Int32);
}

// Returns the first match, as a pointer into the given vector; it must not outlive that vector.
const Tensor* find_output(const std::vector<Tensor>& outputs, std::string_view name) {
  for (const auto& output : outputs) {
    if (output.name == name) {
      return &output;
    }
  }
  return nullptr;
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it. A moved-from session has no Impl and must not be run or queried.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::from_file(const std::filesystem::path& model,
                                   const SessionOptions& options) {
  auto env = detail::environment();
  if (!env) {
    return std::unexpected(env.error());
  }
  // The table comes from the options, so they must not have been moved from.
  const OrtApi& api = *options.impl_->api;
  OrtSession* created = nullptr;
  // The Load kind lets callers tell a model that cannot be used from an environment that failed,
  // which is reported above as Runtime.
  auto status =
      detail::check(api, api.CreateSession(*env, model.c_str(), options.impl_->options, &created),
                    ErrorKind::Load, fmt::format("cannot load model {}", model.string()));
  if (!status) {
    return std::unexpected(status.error());
  }
  auto impl = finish(api, created, *options.impl_);
  if (!impl) {
    return std::unexpected(impl.error());
  }
  // Takes back the ownership that finish released.
  return Session(std::unique_ptr<Impl>(*impl));
}

Result<Session> Session::from_bytes(std::span<const std::byte> model,
                                    const SessionOptions& options) {
  auto env = detail::environment();
  if (!env) {
    return std::unexpected(env.error());
  }
  const OrtApi& api = *options.impl_->api;
  OrtSession* created = nullptr;
  // Differs from from_file only in the create call and the message, which gives the byte count
  // because there is no path to name.
  auto status =
      detail::check(api,
                    api.CreateSessionFromArray(*env, model.data(), model.size(),
                                               options.impl_->options, &created),
                    ErrorKind::Load, fmt::format("cannot load model from {} bytes", model.size()));
  if (!status) {
    return std::unexpected(status.error());
  }
  auto impl = finish(api, created, *options.impl_);
  if (!impl) {
    return std::unexpected(impl.error());
  }
  return Session(std::unique_ptr<Impl>(*impl));
}

// A reference into this session's Impl, so it is valid only while the session lives.
const std::vector<TensorInfo>& Session::inputs() const { return impl_->inputs; }

const std::vector<TensorInfo>& Session::outputs() const { return impl_->outputs; }

Result<std::vector<Tensor>> Session::run(const std::vector<Input>& inputs,
                                         const std::vector<std::string>& output_names) const {
  const OrtApi& api = *impl_->api;
  // Must come before anything is wrapped: the code below relies on known names, supported types
  // and counts that fill their shapes.
  if (auto checked = check_inputs(impl_->inputs, inputs); !checked) {
    return std::unexpected(checked.error());
  }
  // Holds bare pointers into the session's output list or the caller's names, both of which stay
  // alive through the run.
  std::vector<const char*> wanted;
  if (output_names.empty()) {
    for (const auto& info : impl_->outputs) {
      wanted.push_back(info.name.c_str());
    }
  } else {
    for (const auto& name : output_names) {
      if (find_info(impl_->outputs, name) == nullptr) {
        return std::unexpected(
            make_error(ErrorKind::BadName, fmt::format("unknown output `{}`", name)));
      }
      wanted.push_back(name.c_str());
    }
  }

  // Declared ahead of the loop, so that when one input fails, the values already made are
  // released.
  Values input_values(api);
  std::vector<const char*> input_names;
  // onnxruntime wants a non-null buffer even for a tensor without values.
  static float empty_buffer = 0.0F;
  for (const Input& input : inputs) {
    OrtValue* value = nullptr;
    void* data = input.count > 0 ? const_cast<void*>(input.data) : &empty_buffer;
    // onnxruntime only reads input tensors, though its signature is not const.
    auto status = detail::check(
        api, api.CreateTensorWithDataAsOrtValue(
                 impl_->memory, data, input.count * element_bytes(input.type), input.shape.data(),
                 input.shape.size(), ort_type(input.type), &value));
    if (!status) {
      return std::unexpected(status.error());
    }
    input_values.get().push_back(value);
    // Kept in step with input_values, because the run pairs names and values by index.
    input_names.push_back(input.name.c_str());
  }

  Values output_values(api);
  // A null slot asks onnxruntime to allocate that output itself; the values then belong to
  // output_values, which releases them on every way out.
  output_values.get().assign(wanted.size(), nullptr);
  auto ran = detail::check(
      api,
      api.Run(impl_->session, nullptr, input_names.data(), input_values.get().data(),
              input_values.get().size(), wanted.data(), wanted.size(), output_values.get().data()),
      ErrorKind::Runtime, "running the model");
  if (!ran) {
    return std::unexpected(ran.error());
  }

  std::vector<Tensor> outputs;
  outputs.reserve(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Outputs are read in the order of wanted. One that cannot be read, such as a sequence, fails
    // the whole run instead of being skipped.
    auto tensor = read_output(api, output_values.get()[i], wanted[i]);
    if (!tensor) {
      return std::unexpected(tensor.error());
    }
    outputs.push_back(std::move(*tensor));
  }
  return outputs;
}

Result<std::optional<std::string>> Session::metadata_value(const std::string& key) const {
  const OrtApi& api = *impl_->api;
  OrtAllocator* allocator = nullptr;
  auto status = detail::check(api, api.GetAllocatorWithDefaultOptions(&allocator));
  if (!status) {
    return std::unexpected(status.error());
  }
  OrtModelMetadata* metadata = nullptr;
  if (status = detail::check(api, api.SessionGetModelMetadata(impl_->session, &metadata));
      !status) {
    return std::unexpected(status.error());
  }
  char* value = nullptr;
  status = detail::check(
      api, api.ModelMetadataLookupCustomMetadataMap(metadata, allocator, key.c_str(), &value));
  // Released before the status is examined, so a failed lookup does not leak it. The value found
  // is a separate allocation and outlasts it.
  api.ReleaseModelMetadata(metadata);
  if (!status) {
    return std::unexpected(status.error());
  }
  // A missing key is not an error: the lookup succeeds with a null value, which becomes an empty
  // optional inside a successful Result.
  if (value == nullptr) {
    return std::optional<std::string>();
  }
  // Copied before the library's string goes back to the allocator that made it.
  std::string found = value;
  free_string(api, allocator, value);
  return std::optional<std::string>(std::move(found));
}

}  // namespace tamsu::onnx
