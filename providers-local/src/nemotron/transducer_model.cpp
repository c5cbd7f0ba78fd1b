/*
 * Runs a streaming speech transducer made of three ONNX graphs: encoder, decoder and joiner.
 * Loading checks the token table and the encoder's metadata before a model is handed out. For each
 * feature window transducer_step runs the encoder once, then for each encoded frame lets the
 * joiner pick a token and the decoder advance on it until blank wins. What must survive between
 * windows (front end, encoder cache, decoder state and counters) lives in TransducerStream, so
 * windows have to be processed in order and a new track needs a new stream.
 */
#include "tamsu/providers-local/transducer_model.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <tamsu/logging/log.hpp>
#include <tamsu/runtime/cpu_budget.hpp>
#include <tamsu/syncsafe/files.hpp>

namespace tamsu::providers_local {
namespace {

constexpr std::string_view kTarget = "tamsu::providers_local::nemotron";
constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;
// Sent to the encoder as the number of valid frames, so it has to agree with kWindowFrames and
// with the window_size entry below.
constexpr std::int64_t kWindowLength = 65;

// Compared as text: "65" matches only "65", and a missing key counts as a mismatch.
struct MetadataEntry {
  std::string_view key;
  std::string_view expected;
};
// The geometry everything else relies on, checked in this order.
constexpr std::array<MetadataEntry, 6> kEncoderMetadata = {{
    {"window_size", "65"},
    {"chunk_shift", "56"},
    {"subsampling_factor", "8"},
    {"feat_dim", "128"},
    {"vocab_size", "1024"},
    {"cache_last_channel_dim", "70"},
}};

// Prefers the runtime's own text and falls back to the wrapper's message when there is none.
std::string ort_text(const onnx::Error& error) {
  return error.ort_message.empty() ? error.message : error.ort_message;
}

TransducerError runtime_error(const onnx::Error& error) {
  return TransducerError::runtime(ort_text(error));
}

// The value count is the product of the dimensions, so {2, 1, 640} holds 1280 zeros. Dimensions
// must not be negative, as they are cast to an unsigned type.
F32Array zeros(std::vector<std::int64_t> shape) {
  std::size_t count = 1;
  for (const std::int64_t dim : shape) count *= static_cast<std::size_t>(dim);
  return F32Array{std::move(shape), std::vector<float>(count, 0.0F)};
}

// Copies one output out of the result list, so the array outlives the run. Because the rank is
// checked here, callers may read shape[1] and shape[2] without a test of their own.
[[nodiscard]] std::expected<F32Array, TransducerError> extract_f32(
    const std::vector<onnx::Tensor>& outputs, std::string_view name, std::size_t rank) {
  auto output = output_by_name(outputs, name);
  if (!output) return std::unexpected(output.error());
  auto values = (*output)->f32();
  if (!values) return std::unexpected(runtime_error(values.error()));
  if ((*output)->shape.size() != rank) {
    return std::unexpected(TransducerError::shape(
        fmt::format("{} has rank {}, expected {}", name, (*output)->shape.size(), rank)));
  }
  return F32Array{(*output)->shape, std::vector<float>(values->begin(), values->end())};
}

// Checks no rank and may return an empty list, so a caller must test before it reads the first
// value.
[[nodiscard]] std::expected<std::vector<std::int64_t>, TransducerError> extract_i64(
    const std::vector<onnx::Tensor>& outputs, std::string_view name) {
  auto output = output_by_name(outputs, name);
  if (!output) return std::unexpected(output.error());
  auto values = (*output)->i64();
  if (!values) return std::unexpected(runtime_error(values.error()));
  return std::vector<std::int64_t>(values->begin(), values->end());
}

[[nodiscard]] std::expected<std::string, TransducerError> read_text_file(
    const std::filesystem::path& path) {
  auto text = syncsafe::read_to_string_retrying(path);
  if (!text) return std::unexpected(TransducerError::load(path.string(), text.error().display()));
  return std::move(*text);
}

// Ties one model to one stream. It has no lock, so calls on an object must not overlap; the batch
// engine ensures that with its slot mutex.
class OnnxLiveTransducer final : public LiveTransducer {
 public:
  explicit OnnxLiveTransducer(TransducerModel model) : model_(std::move(model)) {}

  void push(std::span<const float> samples, bool counted) override {
    stream_.front_end.push_samples(samples);
    // samples_in decides how many windows are decoded. Flush silence stays out of it but still
    // reaches the front end, where it completes the last windows.
    if (counted) stream_.samples_in += samples.size();
  }
  [[nodiscard]] std::expected<std::vector<TokenPiece>, TransducerError> step() override {
    return transducer_step(stream_, model_);
  }
  std::uint64_t chunks_done() const override { return stream_.chunks_done; }
  // Resets the audio, cache, decoder state and counters together; the sessions stay loaded, so
  // this costs no file access.
  void restart() override { stream_ = TransducerStream{}; }

 private:
  TransducerModel model_;
  TransducerStream stream_;
};

}  // namespace

// State before the first window: both caches are zero and the cache length is 0. The 70 is the
// value the metadata check demands for cache_last_channel_dim. The larger array holds 24 * 70 *
// 1024 = 1720320 floats.
EncoderCache new_encoder_cache() {
  return EncoderCache{zeros({1, 24, 70, 1024}), zeros({1, 24, 1024, 8}), {0}};
}

// decoder_step reads only h and c, so the zero output is a placeholder until the first step on
// blank replaces it.
DecoderState initial_decoder_state() {
  return DecoderState{zeros({1, 640, 1}), zeros({2, 1, 640}), zeros({2, 1, 640})};
}

// A quarter of the cores, kept between 2 and 4: 8 cores give 2, 12 give 3, 32 give 4. An unknown
// count, passed as 0, gives 2.
std::uint32_t live_encoder_threads(unsigned cores) {
  if (cores == 0) return 2;
  return std::clamp<std::uint32_t>(cores / 4, 2, 4);
}

std::expected<onnx::SessionOptions, TransducerError> build_ort_session(
    bool app_threads, std::uint32_t intra_op_threads) {
  auto options = onnx::SessionOptions::create();
  if (!options) return std::unexpected(runtime_error(options.error()));
  if (auto done = options->set_graph_optimization(onnx::GraphOptimization::Layout); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  // Without the provider's arena memory goes back after each run; a build
  // that cannot register it still runs on the default CPU provider.
  static_cast<void>(options->register_cpu_provider(false));
  static_cast<void>(options->disable_cpu_memory_arena());
  // At least 1, because ONNX Runtime reads 0 as a request to choose the count itself; the upper
  // bound keeps the cast to int in range.
  const int threads = static_cast<int>(std::clamp<std::uint32_t>(intra_op_threads, 1, INT_MAX));
  if (auto done = options->set_intra_op_threads(threads); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  // The nodes run one after another, so a second pool for running them side by side would have no
  // work.
  if (auto done = options->set_inter_op_threads(1); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  if (auto done = options->set_sequential_execution(); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  // Idle workers sleep instead of spinning: the live runs share the CPU
  // with capture and the interface.
  if (auto done = options->add_config_entry("session.intra_op.allow_spinning", "0"); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  if (app_threads) {
    // The stack size takes effect only here; otherwise the runtime creates its own threads.
    if (auto done = options->use_application_threads("ort-background", kThreadStackBytes); !done) {
      return std::unexpected(runtime_error(done.error()));
    }
  }
  return std::move(*options);
}

std::expected<onnx::Session, TransducerError> commit_session(const onnx::SessionOptions& options,
                                                             const std::filesystem::path& model) {
  struct stat info {};
  // Looks for the file first, so a missing or unreachable one is reported with the system's reason
  // and not as a failure to parse a model.
  if (::stat(model.c_str(), &info) != 0) {
    return std::unexpected(
        TransducerError::load(model.string(), syncsafe::IoError::from_errno(errno).display()));
  }
  auto session = onnx::Session::from_file(model, options);
  if (!session)
    return std::unexpected(TransducerError::load(model.string(), ort_text(session.error())));
  return std::move(*session);
}

std::expected<TransducerModel, TransducerError> load_transducer_model(
    const std::filesystem::path& folder, SessionThreads threads) {
  // The small table comes first, so a bad folder fails before the encoder is loaded. Its check
  // also matters later, when token ids index this list directly.
  auto text = read_text_file(folder / "tokens.txt");
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> tokens = parse_token_table(*text);
  if (auto checked = check_token_table(tokens); !checked) return std::unexpected(checked.error());

  TAMSU_INFO(kTarget, "nemotron: loading encoder ({} threads)", threads.intra_op_threads);
  auto encoder_options = build_ort_session(threads.app_threads, threads.intra_op_threads);
  if (!encoder_options) return std::unexpected(encoder_options.error());
  auto encoder = commit_session(*encoder_options, folder / "encoder.int8.onnx");
  if (!encoder) return std::unexpected(encoder.error());
  for (const MetadataEntry& entry : kEncoderMetadata) {
    // The metadata can be read only from a loaded session. The first entry that differs ends the
    // load with its name, the value found and the value wanted.
    auto value = encoder->metadata_value(std::string(entry.key));
    if (!value) return std::unexpected(runtime_error(value.error()));
    if (*value != entry.expected) {
      return std::unexpected(TransducerError::mismatch(
          fmt::format("encoder metadata {} = {}, expected {}", entry.key,
                      optional_text_for_message(*value), entry.expected)));
    }
  }

  // The decoder and joiner handle a single token or frame per run, so they get one thread each and
  // share their options; only the encoder uses the requested count.
  auto small_options = build_ort_session(threads.app_threads, 1);
  if (!small_options) return std::unexpected(small_options.error());
  auto decoder = commit_session(*small_options, folder / "decoder.onnx");
  if (!decoder) return std::unexpected(decoder.error());
  auto joiner = commit_session(*small_options, folder / "joiner.onnx");
  if (!joiner) return std::unexpected(joiner.error());
  return TransducerModel{std::move(*encoder), std::move(*decoder), std::move(*joiner),
                         std::move(tokens)};
}

std::expected<TransducerModel, TransducerError> load_live_transducer_model(
    const std::filesystem::path& folder) {
  // The thread count follows the processors available to this process, and the runtime makes the
  // threads itself.
  return load_transducer_model(
      folder,
      SessionThreads{live_encoder_threads(static_cast<unsigned>(runtime::available_processors())),
                     false});
}

// The result points into outputs and is valid only while that list lives unchanged. A missing name
// is an error, so a pointer that is returned is never null.
std::expected<const onnx::Tensor*, TransducerError> output_by_name(
    const std::vector<onnx::Tensor>& outputs, std::string_view name) {
  const onnx::Tensor* found = onnx::find_output(outputs, name);
  if (found == nullptr) {
    return std::unexpected(
        TransducerError::mismatch(fmt::format("graph output {} not found", name)));
  }
  return found;
}

std::expected<F32Array, TransducerError> extract_f32_3d(const std::vector<onnx::Tensor>& outputs,
                                                        std::string_view name) {
  return extract_f32(outputs, name, 3);
}

std::expected<F32Array, TransducerError> extract_f32_4d(const std::vector<onnx::Tensor>& outputs,
                                                        std::string_view name) {
  return extract_f32(outputs, name, 4);
}

// Runs the encoder on one window and returns its valid frames as {1, depth, kept}. The cache is
// replaced by the graph's new one, so each window must go in once and in order. After an error the
// stream has to be restarted, since the cache may be only partly updated.
std::expected<F32Array, TransducerError> encoder_step(const TransducerModel& model,
                                                      const FeatureWindow& window,
                                                      EncoderCache& cache) {
  const std::vector<std::int64_t> length = {kWindowLength};
  const std::vector<onnx::Input> inputs = {
      onnx::Input::f32(
          "audio_signal", window,
          {1, static_cast<std::int64_t>(kMelBins), static_cast<std::int64_t>(kWindowFrames)}),
      onnx::Input::i64("length", length, {1}),
      onnx::Input::f32("cache_last_channel", cache.last_channel.values, cache.last_channel.shape),
      onnx::Input::f32("cache_last_time", cache.last_time.values, cache.last_time.shape),
      onnx::Input::i64("cache_last_channel_len", cache.last_channel_len,
                       {static_cast<std::int64_t>(cache.last_channel_len.size())}),
  };
  auto outputs = model.encoder.run(inputs);
  if (!outputs) return std::unexpected(runtime_error(outputs.error()));

  auto lengths = extract_i64(*outputs, "encoded_lengths");
  if (!lengths) return std::unexpected(lengths.error());
  // A missing or negative length counts as no frames, which keeps the sizes below from going
  // negative.
  const std::int64_t encoded = lengths->empty() ? 0 : std::max<std::int64_t>(lengths->front(), 0);
  auto frames = extract_f32_3d(*outputs, "outputs");
  if (!frames) return std::unexpected(frames.error());
  const std::int64_t depth = frames->shape[1];
  const std::int64_t available = frames->shape[2];
  // Limited by what the tensor holds as well, so a length that is too large cannot read past a
  // row.
  const std::int64_t kept = std::min(encoded, available);
  F32Array result{{1, depth, kept}, {}};
  result.values.reserve(static_cast<std::size_t>(depth * kept));
  for (std::int64_t d = 0; d < depth; ++d) {
    // Rows are available values apart, but only kept of them are copied. With available = 3 and
    // kept = 2, row 1 starts at value 3 and gives values 3 and 4.
    const auto row = frames->values.begin() + static_cast<std::ptrdiff_t>(d * available);
    result.values.insert(result.values.end(), row, row + static_cast<std::ptrdiff_t>(kept));
  }

  auto channel = extract_f32_4d(*outputs, "cache_last_channel_next");
  if (!channel) return std::unexpected(channel.error());
  cache.last_channel = std::move(*channel);
  auto time = extract_f32_4d(*outputs, "cache_last_time_next");
  if (!time) return std::unexpected(time.error());
  cache.last_time = std::move(*time);
  auto channel_len = extract_i64(*outputs, "cache_last_channel_next_len");
  if (!channel_len) return std::unexpected(channel_len.error());
  cache.last_channel_len = std::move(*channel_len);
  return result;
}

// Advances the decoder by one token and returns the new state, leaving the one passed in as it
// was, so a failed run does not damage it.
std::expected<DecoderState, TransducerError> decoder_step(const TransducerModel& model,
                                                          std::int32_t token,
                                                          const DecoderState& state) {
  const std::vector<std::int32_t> targets = {token};
  const std::vector<std::int32_t> target_length = {1};
  const std::vector<onnx::Input> inputs = {
      onnx::Input::i32("targets", targets, {1, 1}),
      onnx::Input::i32("target_length", target_length, {1}),
      onnx::Input::f32("states.1", state.h.values, state.h.shape),
      onnx::Input::f32("onnx::Slice_3", state.c.values, state.c.shape),
  };
  auto outputs = model.decoder.run(inputs);
  if (!outputs) return std::unexpected(runtime_error(outputs.error()));
  DecoderState next;
  // The graph names its outputs differently from its inputs: h goes in as "states.1" and comes out
  // as "states", c goes in as "onnx::Slice_3" and comes out as "162". Swapping the two would pass
  // the rank check unnoticed.
  for (auto [name, into] : {std::pair{"outputs", &next.output}, std::pair{"states", &next.h},
                            std::pair{"162", &next.c}}) {
    auto value = extract_f32_3d(*outputs, name);
    if (!value) return std::unexpected(value.error());
    *into = std::move(*value);
  }
  return next;
}

// Scores one encoded frame against the decoder's output and returns the best token id. The frame
// index must be below shape[2]; it is not checked here.
std::expected<std::int32_t, TransducerError> joiner_argmax(const TransducerModel& model,
                                                           const F32Array& frames,
                                                           std::size_t frame,
                                                           const DecoderState& state) {
  const auto depth = static_cast<std::size_t>(frames.shape[1]);
  const auto count = static_cast<std::size_t>(frames.shape[2]);
  std::vector<float> column(depth);
  // Frames are stored by depth row, so one frame is a column: with count = 7, frame 2 takes values
  // 2, 9, 16 and so on.
  for (std::size_t d = 0; d < depth; ++d) column[d] = frames.values[d * count + frame];
  const std::vector<onnx::Input> inputs = {
      onnx::Input::f32("encoder_outputs", column, {1, static_cast<std::int64_t>(depth), 1}),
      onnx::Input::f32("decoder_outputs", state.output.values, state.output.shape),
  };
  auto outputs = model.joiner.run(inputs);
  if (!outputs) return std::unexpected(runtime_error(outputs.error()));
  auto logits_output = output_by_name(*outputs, "outputs");
  if (!logits_output) return std::unexpected(logits_output.error());
  auto logits = (*logits_output)->f32();
  if (!logits) return std::unexpected(runtime_error(logits.error()));
  // The index returned below is used on the token table without another check, so the width must
  // be exact.
  if (logits->size() != kTokenCount) {
    return std::unexpected(TransducerError::mismatch(
        fmt::format("joiner logits width {}, expected {}", logits->size(), kTokenCount)));
  }
  // A joiner that computes NaN or infinity has lost its footing; reading a
  // token out of that would put made-up text on the screen.
  if (!std::all_of(logits->begin(), logits->end(), [](float v) { return std::isfinite(v); })) {
    // Blank adds no text and ends the current frame, so decoding carries on with the next one.
    return kBlankId;
  }
  std::size_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < logits->size(); ++i) {
    // Strictly greater, so on a tie the lowest id wins.
    if ((*logits)[i] > best_value) {
      best_value = (*logits)[i];
      best = i;
    }
  }
  return static_cast<std::int32_t>(best);
}

// Decodes all windows that are ready and returns their pieces in time order. With none ready it
// returns an empty list. On an error the pieces gathered in this call are dropped.
std::expected<std::vector<TokenPiece>, TransducerError> transducer_step(
    TransducerStream& stream, const TransducerModel& model) {
  std::vector<TokenPiece> pieces;
  // A window counts only if its chunk starts before the end of the real samples. With 1.5 chunks
  // of audio, windows 0 and 1 are decoded and window 2 is skipped; skipped windows are still taken
  // from the front end, so the loop ends.
  while (std::optional<FeatureWindow> window = stream.front_end.next_window()) {
    // Windows that exist only because of the flush silence.
    if (stream.chunks_done * kChunkSamples >= stream.samples_in) continue;
    auto frames = encoder_step(model, *window, stream.encoder_cache);
    if (!frames) return std::unexpected(frames.error());

    std::optional<DecoderState> state = std::move(stream.decoder_state);
    // Moving from an optional leaves it engaged, so it is cleared by hand. If a step below fails,
    // the stream then holds no state instead of a moved-from one.
    stream.decoder_state.reset();
    if (!state) {
      // A new stream is primed with one step on blank, because the joiner needs a decoder output
      // before any token exists.
      auto started = decoder_step(model, kBlankId, initial_decoder_state());
      if (!started) return std::unexpected(started.error());
      state = std::move(*started);
    }
    const auto frame_count = static_cast<std::size_t>(frames->shape[2]);
    for (std::size_t t = 0; t < frame_count; ++t) {
      // A frame can give several tokens, so the joiner is asked again after each one. The limit
      // ends the frame even if blank never wins.
      for (int symbol = 0; symbol < kMaxSymbolsPerFrame; ++symbol) {
        auto id = joiner_argmax(model, *frames, t, *state);
        if (!id) return std::unexpected(id.error());
        if (*id == kBlankId) break;
        // The time is that of the frame within the whole track: frame 3 of chunk 2 gives 2 *
        // kChunkMs + 3 * kEncoderFrameMs. Tokens from the same frame share it.
        pieces.push_back(TokenPiece{model.tokens[static_cast<std::size_t>(*id)],
                                    stream.chunks_done * kChunkMs + t * kEncoderFrameMs});
        // Only real tokens advance the decoder. After a blank the same state meets the next frame.
        auto next = decoder_step(model, *id, *state);
        if (!next) return std::unexpected(next.error());
        state = std::move(*next);
      }
    }
    // Stored only once the whole window is through, so the next window continues from its last
    // token.
    stream.decoder_state = std::move(state);
    // Counted last, as the skip test and the piece times above both use the index of the current
    // window.
    ++stream.chunks_done;
  }
  return pieces;
}

std::unique_ptr<LiveTransducer> make_live_transducer(TransducerModel model) {
  return std::make_unique<OnnxLiveTransducer>(std::move(model));
}

// Keeps only the folder. The files are read at each call, so every call gives a separate model,
// and it fails if the folder has gone by then.
LiveTransducerLoader live_transducer_loader(std::filesystem::path folder) {
  return [folder = std::move(
              folder)]() -> std::expected<std::unique_ptr<LiveTransducer>, TransducerError> {
    auto model = load_live_transducer_model(folder);
    if (!model) return std::unexpected(model.error());
    return make_live_transducer(std::move(*model));
  };
}

// Like the live loader, but the caller sets the thread count and whether the application supplies
// the threads.
LiveTransducerLoader transducer_batch_loader(std::filesystem::path folder, SessionThreads threads) {
  return [folder = std::move(folder),
          threads]() -> std::expected<std::unique_ptr<LiveTransducer>, TransducerError> {
    auto model = load_transducer_model(folder, threads);
    if (!model) return std::unexpected(model.error());
    return make_live_transducer(std::move(*model));
  };
}

}  // namespace tamsu::providers_local
