// What the sources of the wrapper share: the API table, the environment and
// the turning of an OrtStatus into an Error.
#pragma once

#include <memory>
#include <string>

#include <onnxruntime_c_api.h>

#include <tamsu/onnx/onnx.hpp>

namespace tamsu::onnx::detail {

// The API table and the environment, created on first use. Fails when the
// library beside the program is not the version these headers describe.
[[nodiscard]] Result<const OrtApi*> api();
[[nodiscard]] Result<OrtEnv*> environment();

// Takes ownership of `status`. nullptr means success.
[[nodiscard]] Result<void> check(const OrtApi& api, OrtStatus* status,
                                 ErrorKind kind = ErrorKind::Runtime,
                                 std::string_view context = {});

ElementType element_type_of(ONNXTensorElementDataType type);

// Settings of the application threads, shared by the options and every
// session built with them, since onnxruntime keeps a raw pointer to them
// for as long as a session's thread pool lives.
struct ThreadSettings {
  std::string name;
  std::size_t stack_bytes = 0;
};

}  // namespace tamsu::onnx::detail

namespace tamsu::onnx {

struct SessionOptions::Impl {
  const OrtApi* api = nullptr;
  OrtSessionOptions* options = nullptr;
  std::shared_ptr<detail::ThreadSettings> threads;

  ~Impl() {
    if (options != nullptr) {
      api->ReleaseSessionOptions(options);
    }
  }
};

}  // namespace tamsu::onnx
