#include "tamsu/embeddings/embedder.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "model_positions.hpp"
#include "tamsu/embeddings/index.hpp"
#include "tamsu/embeddings/model_dir.hpp"
#include "tamsu/onnx/onnx.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/tokenizer/tokenizer.hpp"

namespace tamsu::embeddings {
namespace {

constexpr const char* kWorkerThreadName = "embed-ort";
constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;
constexpr float kSmallestNorm = 1e-12F;
// The most rows times the square of the longest encoding of one model run:
// attention holds that many scores per head at once. Sixteen texts of 512
// tokens (the windows of a long paragraph of speech) run together; sixteen
// of 2,048 (a note of pasted links or code) took the real search model to
// 8 GB where each alone takes 0.7.
constexpr std::size_t kMostTokenPairsPerRun = 2048 * 2048;

EmbedError runtime_error(const onnx::Error& error) {
  return EmbedError{
      EmbedErrorKind::Runtime, error.ort_message.empty() ? error.message : error.ort_message, {}};
}

EmbedError decode_error(std::string text) {
  return EmbedError{EmbedErrorKind::Decode, std::move(text), {}};
}

EmbedError tokenizer_error(std::string text) {
  return EmbedError{EmbedErrorKind::Tokenizer, std::move(text), {}};
}

// Half the processors, at most four: a question waits for its embedding,
// and the rest of the machine keeps recording and transcribing.
int worker_threads() {
  const std::size_t half = runtime::available_processors() / 2;
  return static_cast<int>(std::clamp<std::size_t>(half, 1, 4));
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

void normalize(std::vector<float>& vector) {
  float squares = 0.0F;
  for (float value : vector) squares += value * value;
  const float norm = std::max(std::sqrt(squares), kSmallestNorm);
  for (float& value : vector) value /= norm;
}

}  // namespace

struct TextEmbedder::Impl {
  onnx::Session session;
  tokenizer::Tokenizer tokenizer;
};

TextEmbedder::TextEmbedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextEmbedder::TextEmbedder(TextEmbedder&&) noexcept = default;
TextEmbedder& TextEmbedder::operator=(TextEmbedder&&) noexcept = default;
TextEmbedder::~TextEmbedder() = default;

std::expected<TextEmbedder, EmbedError> load_embedding_model(
    const std::filesystem::path& model_dir) {
  if (auto present = check_model_files(model_dir); !present) {
    return std::unexpected(present.error());
  }
  auto options = onnx::SessionOptions::create();
  if (!options) return std::unexpected(runtime_error(options.error()));
  if (auto done = options->set_graph_optimization(onnx::GraphOptimization::Layout); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  const int threads = worker_threads();
  if (auto done = options->use_application_threads(kWorkerThreadName, kWorkerStackBytes); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  if (auto done = options->set_intra_op_threads(threads); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  // Idle workers sleep rather than spin: a question's embedding runs beside
  // a recording's own work.
  if (auto done = options->add_config_entry("session.intra_op.allow_spinning", "0"); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  auto session = onnx::Session::from_file(model_dir / kModelFile, *options);
  if (!session) return std::unexpected(runtime_error(session.error()));

  auto text = syncsafe::read_to_string_retrying(model_dir / kTokenizerFile);
  if (!text) return std::unexpected(tokenizer_error(text.error().display()));
  auto tokenizer = tokenizer::Tokenizer::from_json(*text);
  if (!tokenizer) return std::unexpected(tokenizer_error(tokenizer.error().message));
  // The model's own length where that is shorter: a text past its
  // positions would fail the whole run, and with it the session's index.
  const std::size_t most_tokens =
      std::min(kMostTokensPerText,
               detail::model_positions(model_dir / kModelFile).value_or(kMostTokensPerText));
  if (auto set = tokenizer->set_truncation(
          {.max_length = most_tokens, .stride = 0, .direction = tokenizer::Direction::Right});
      !set) {
    return std::unexpected(tokenizer_error(set.error().message));
  }
  return TextEmbedder(std::make_unique<TextEmbedder::Impl>(
      TextEmbedder::Impl{std::move(*session), std::move(*tokenizer)}));
}

namespace {

// One model run over consecutive encodings, zero-padded to the longest of
// them; their vectors are appended to `vectors`.
std::expected<void, EmbedError> run_model(TextEmbedder::Impl& impl,
                                          std::span<const tokenizer::Encoding> encodings,
                                          std::vector<std::vector<float>>& vectors) {
  const std::size_t rows = encodings.size();
  std::size_t longest = 0;
  for (const tokenizer::Encoding& encoding : encodings) {
    longest = std::max(longest, encoding.ids.size());
  }
  std::vector<std::int64_t> ids(rows * longest, 0);
  std::vector<std::int64_t> mask(rows * longest, 0);
  std::vector<std::int64_t> types(rows * longest, 0);
  for (std::size_t row = 0; row < rows; ++row) {
    const tokenizer::Encoding& encoding = encodings[row];
    for (std::size_t at = 0; at < encoding.ids.size(); ++at) {
      ids[row * longest + at] = encoding.ids[at];
      mask[row * longest + at] = encoding.attention_mask[at];
      types[row * longest + at] = encoding.type_ids[at];
    }
  }
  const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(rows),
                                           static_cast<std::int64_t>(longest)};
  std::vector<onnx::Input> inputs;
  for (const onnx::TensorInfo& input : impl.session.inputs()) {
    if (input.name == "input_ids") {
      inputs.push_back(onnx::Input::i64(input.name, ids, shape));
    } else if (input.name == "attention_mask") {
      inputs.push_back(onnx::Input::i64(input.name, mask, shape));
    } else if (input.name == "token_type_ids") {
      inputs.push_back(onnx::Input::i64(input.name, types, shape));
    } else {
      return std::unexpected(decode_error(fmt::format("unexpected model input {}", input.name)));
    }
  }
  auto outputs = impl.session.run(inputs);
  if (!outputs) return std::unexpected(runtime_error(outputs.error()));
  if (outputs->empty()) return std::unexpected(decode_error("no output tensor"));
  const onnx::Tensor& output = outputs->front();
  auto values = output.f32();
  if (!values) return std::unexpected(runtime_error(values.error()));

  const std::vector<std::int64_t>& dims = output.shape;
  std::size_t width = 0;
  std::size_t stride = 0;
  std::size_t out_rows = 0;
  if (dims.size() == 2) {
    if (dims[0] < 0 || dims[1] < 0 ||
        static_cast<std::size_t>(dims[0]) * static_cast<std::size_t>(dims[1]) != values->size()) {
      return std::unexpected(decode_error(
          fmt::format("shape: {} does not hold {} values", shape_text(dims), values->size())));
    }
    out_rows = static_cast<std::size_t>(dims[0]);
    width = static_cast<std::size_t>(dims[1]);
    stride = width;
  } else if (dims.size() == 3) {
    if (dims[2] != static_cast<std::int64_t>(kEmbeddingDimensions)) {
      return std::unexpected(decode_error(
          fmt::format("unexpected embed dim {} (want {})", dims[2], kEmbeddingDimensions)));
    }
    // A row's embedding is the vector of its first token.
    if (dims[0] < 0 || dims[1] < 1) {
      return std::unexpected(
          decode_error(fmt::format("shape: {} has no first token", shape_text(dims))));
    }
    out_rows = static_cast<std::size_t>(dims[0]);
    width = kEmbeddingDimensions;
    stride = static_cast<std::size_t>(dims[1]) * kEmbeddingDimensions;
  } else {
    return std::unexpected(
        decode_error(fmt::format("unexpected output shape {}", shape_text(dims))));
  }
  vectors.reserve(vectors.size() + out_rows);
  for (std::size_t row = 0; row < out_rows; ++row) {
    std::vector<float> vector(values->begin() + static_cast<std::ptrdiff_t>(row * stride),
                              values->begin() + static_cast<std::ptrdiff_t>(row * stride + width));
    normalize(vector);
    vectors.push_back(std::move(vector));
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::vector<float>>, EmbedError> embed_texts(
    TextEmbedder& embedder, std::span<const std::string> texts) {
  std::vector<std::vector<float>> vectors;
  if (texts.empty()) return vectors;
  TextEmbedder::Impl& impl = *embedder.impl_;
  std::vector<tokenizer::Encoding> encodings;
  encodings.reserve(texts.size());
  for (const std::string& text : texts) {
    auto encoding = impl.tokenizer.encode(text, true);
    if (!encoding) return std::unexpected(tokenizer_error(encoding.error().message));
    encodings.push_back(std::move(*encoding));
  }

  // The list runs whole unless its rows times the square of its longest
  // encoding pass kMostTokenPairsPerRun; then in parts of consecutive
  // texts that each keep within it (a text alone always runs). Each run is
  // padded together as tokenizer.json says, as a batch of its own.
  const std::span<tokenizer::Encoding> all(encodings);
  std::size_t first = 0;
  std::size_t longest = 0;
  for (std::size_t at = 0; at <= all.size(); ++at) {
    if (at < all.size()) {
      const std::size_t wider = std::max(longest, all[at].ids.size());
      const std::size_t rows = at - first + 1;
      if (rows == 1 || rows * wider * wider <= kMostTokenPairsPerRun) {
        longest = wider;
        continue;
      }
    }
    const std::span<tokenizer::Encoding> run = all.subspan(first, at - first);
    impl.tokenizer.pad_batch(run);
    if (auto ran = run_model(impl, run, vectors); !ran)
      return std::unexpected(std::move(ran.error()));
    first = at;
    longest = at < all.size() ? all[at].ids.size() : 0;
  }
  return vectors;
}

std::expected<std::vector<float>, EmbedError> embed_one(TextEmbedder& embedder,
                                                        const std::string& text) {
  auto vectors = embed_texts(embedder, std::span<const std::string>(&text, 1));
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  if (vectors->empty()) return std::unexpected(decode_error("no output row"));
  return std::move(vectors->front());
}

}  // namespace tamsu::embeddings
