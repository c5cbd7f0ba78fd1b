#include <dlfcn.h>
#include <ggml-backend.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <whisper.h>

#include "whisper_load_lock.hpp"
#include "whisper_params.hpp"
#include "whisper_text.hpp"
#include <tamsu/common/utf8.hpp>
#include <tamsu/logging/init.hpp>
#include <tamsu/logging/log.hpp>
#include <tamsu/providers-local/whisper_engine.hpp>
#include <tamsu/runtime/free_processors.hpp>
#include <tamsu/transcript/transcript.hpp>

namespace tamsu::providers_local {
namespace {

constexpr std::string_view kTarget = "tamsu::providers_local";
constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

struct StateDeleter {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using StateHandle = std::unique_ptr<whisper_state, StateDeleter>;

// The model file as whisper.cpp reads it, stopping at a token: once the
// token fires, the file ends at the next tensor, and a tensor being read is
// left unfilled, so the load fails soon and its context is freed unused.
// The header and vocabulary before the first tensor are read whole: whisper
// sizes what follows by them.
//
// whisper.cpp checks no read: a file that ends early (a download or copy
// that stopped) would be read on as whatever the buffer held. What is not
// read is zeroed, and a file that ends inside its header or vocabulary, or
// inside a field or tensor, is marked damaged; only the read of the next
// tensor's header may find the file's end, which is how a whole file ends.
struct StoppableModelFile {
  std::ifstream in;
  const runtime::CancellationToken& cancel;
  bool in_tensors = false;
  bool damaged = false;
  // Reads since the last end-of-file question, and the first of them that
  // found nothing left.
  std::size_t reads = 0;
  std::optional<std::size_t> first_empty_read = std::nullopt;

  static constexpr std::size_t kPiece = std::size_t{4} << 20;
  // The fields of a tensor's header read before the end-of-file question.
  static constexpr std::size_t kHeaderFields = 3;

  static std::size_t read(void* context, void* output, std::size_t size) {
    auto& file = *static_cast<StoppableModelFile*>(context);
    auto* to = static_cast<char*>(output);
    ++file.reads;
    std::size_t done = 0;
    while (done < size && file.in) {
      if (file.in_tensors && file.cancel.is_cancelled()) break;
      const std::size_t piece = std::min(kPiece, size - done);
      file.in.read(to + done, static_cast<std::streamsize>(piece));
      done += static_cast<std::size_t>(file.in.gcount());
    }
    if (done < size) {
      std::fill(to + done, to + size, char{0});
      if (!file.cancel.is_cancelled() && (done > 0 || !file.in_tensors)) file.damaged = true;
      if (!file.first_empty_read) file.first_empty_read = file.reads;
    }
    return size;
  }
  // Asked only after each tensor's header. A file that ends there ends
  // well; one that ended before, in the previous tensor's extents, name
  // or data (whisper.cpp counts a tensor loaded once its data was asked
  // for), is damaged.
  static bool eof(void* context) {
    auto& file = *static_cast<StoppableModelFile*>(context);
    if (file.in_tensors && file.first_empty_read && !file.cancel.is_cancelled() &&
        *file.first_empty_read + kHeaderFields <= file.reads) {
      file.damaged = true;
    }
    file.in_tensors = true;
    file.reads = 0;
    file.first_empty_read.reset();
    return file.in.eof() || file.cancel.is_cancelled();
  }
  static void close(void* context) { static_cast<StoppableModelFile*>(context)->in.close(); }
};

whisper_context* init_whisper_context(const std::string& path, whisper_context_params params,
                                      const runtime::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return nullptr;
  StoppableModelFile file{std::ifstream(path, std::ios::binary), cancel};
  if (!file.in) return nullptr;
  whisper_model_loader loader{};
  loader.context = &file;
  loader.read = &StoppableModelFile::read;
  loader.eof = &StoppableModelFile::eof;
  loader.close = &StoppableModelFile::close;
  whisper_context* context = nullptr;
  try {
    context = whisper_init_with_params_no_state(&loader, params);
  } catch (const std::exception& e) {
    // whisper.cpp throws on some damaged files (a map lookup on bytes that
    // make no sense); what it had built is lost with the throw.
    TAMSU_WARN(kTarget, "whisper model {} is damaged: {}", path, e.what());
    return nullptr;
  }
  if (context != nullptr && (cancel.is_cancelled() || file.damaged)) {
    if (file.damaged) TAMSU_WARN(kTarget, "whisper model {} ends early: damaged", path);
    whisper_free(context);
    return nullptr;
  }
  return context;
}

std::optional<std::string> usable_language(const std::optional<std::string>& language) {
  if (!language || transcript::trim_white_space(*language).empty()) return std::nullopt;
  return language;
}

// The language as whisper.cpp takes it: its code ("en"). The setting is
// typed by hand, and whisper.cpp refuses nothing: given "EN" or "English"
// it decodes behind a broken language token and hears little or none of
// the speech, with no error. So a code or an English name is read in any
// case and spacing, "auto" (or nothing) means detection, and a language
// whisper does not know is detected instead, with a warning. One with a
// NUL inside would silently become another language as a C string, so it
// is detected too.
std::optional<std::string> language_for_library(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  if (language->find('\0') != std::string::npos) {
    TAMSU_WARN(kTarget, "whisper language contains a NUL character; detecting the language");
    return std::nullopt;
  }
  const std::string wanted = transcript::lower_case(transcript::trim_white_space(*language));
  if (wanted.empty() || wanted == "auto") return std::nullopt;
  for (int id = 0; id <= whisper_lang_max_id(); ++id) {
    if (wanted == whisper_lang_str(id) || wanted == whisper_lang_str_full(id)) {
      return std::string(whisper_lang_str(id));
    }
  }
  {
    // Once per setting, not at every live decode step.
    static std::mutex lock;
    static std::string warned;
    std::lock_guard guard(lock);
    if (warned != *language) {
      warned = *language;
      TAMSU_WARN(kTarget, "whisper knows no language \"{}\"; detecting the language",
                 common::echoed_text(*language));
    }
  }
  return std::nullopt;
}

enum class Road { Batch, Live };

// The segment's text, or nothing when the library gives none even on a
// second asking.
std::optional<std::string> segment_text(whisper_state* state, int i, Road road) {
  const char* text = whisper_full_get_segment_text_from_state(state, i);
  if (text != nullptr) {
    const std::string_view bytes(text);
    if (!common::check_utf8(bytes)) return std::string(transcript::trim_white_space(bytes));
  }
  const std::string_view what = road == Road::Batch ? "whisper segment" : "whisper live segment";
  const std::string failure = text == nullptr ? std::string("Whisper returned a null pointer.")
                                              : utf8_error_text(*common::check_utf8(text));
  TAMSU_WARN(kTarget, "{} {} not valid UTF-8 ({}); recovering lossily", what, i, failure);
  text = whisper_full_get_segment_text_from_state(state, i);
  if (text == nullptr) {
    TAMSU_WARN(kTarget, "{} {} lossy decode failed (Whisper returned a null pointer.); skipping",
               what, i);
    return std::nullopt;
  }
  return clean_decoded_text(common::utf8_lossy(text));
}

std::vector<DecodedToken> segment_tokens(whisper_context* ctx, whisper_state* state, int i) {
  const int count = whisper_full_n_tokens_from_state(state, i);
  std::vector<DecodedToken> tokens;
  tokens.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int t = 0; t < count; ++t) {
    const whisper_token_data data = whisper_full_get_token_data_from_state(state, i, t);
    const char* text = whisper_full_get_token_text_from_state(ctx, state, i, t);
    DecodedToken token{data.id, std::nullopt, data.t0, data.t1};
    if (text != nullptr) token.text = std::string(text);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// One segment of a finished decode: its text and bounds in ms, and its
// words. Nothing for a segment that is skipped.
struct DecodedSegment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<TimedPiece> pieces;
};

std::optional<DecodedSegment> decoded_segment(whisper_context* ctx, whisper_state* state, int i,
                                              Road road) {
  std::optional<std::string> text = segment_text(state, i, road);
  if (!text || text->empty() || is_non_speech_text(*text)) return std::nullopt;
  DecodedSegment segment;
  segment.text = std::move(*text);
  segment.start_ms =
      std::max<std::int64_t>(0, whisper_full_get_segment_t0_from_state(state, i) * 10);
  segment.end_ms =
      std::max(segment.start_ms, whisper_full_get_segment_t1_from_state(state, i) * 10);
  const std::vector<DecodedToken> tokens = segment_tokens(ctx, state, i);
  segment.pieces =
      words_from_tokens(tokens, whisper_token_eot(ctx), segment.start_ms, segment.end_ms);
  return segment;
}

// whisper.cpp asks after every encoder pass and decoder step whether to
// stop.
bool decode_cancelled(void* token) {
  return static_cast<const runtime::CancellationToken*>(token)->is_cancelled();
}

// Runs the decode over the samples with a fresh state. The samples are at
// most INT_MAX (37 hours of audio); longer tracks are refused rather than
// cut. Once `cancel` fires the decode stops with kDecodeCancelled.
[[nodiscard]] std::expected<StateHandle, std::string> run_decode(
    const WhisperEngine& engine, std::span<const float> samples,
    const std::optional<std::string>& language,
    const runtime::CancellationToken& cancel = runtime::CancellationToken::none()) {
  StateHandle state(whisper_init_state(engine.context()));
  if (!state) return std::unexpected(fmt::format("whisper create_state: {}", kNoContext));
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(fmt::format("whisper inference failed: {}", whisper_failure_text(-1)));
  }
  // ggml's threads meet at a barrier after every operation, so one that
  // waits for a core busy elsewhere holds up all the others: the decode
  // takes no more threads than there are processors free now, and holds
  // them until it ends so that a decode beside it takes the rest.
  const runtime::ThreadClaim claim = runtime::free_processors().claim(engine.threads());
  const std::uint32_t threads = claim.threads();
  if (threads < engine.threads()) {
    TAMSU_DEBUG(kTarget, "whisper decode on {} of {} threads: the other processors are busy",
                threads, engine.threads());
  }
  const DecodeParams params =
      whisper_full_params(threads, language_for_library(language), engine.initial_prompt());
  ::whisper_full_params raw = params.raw();
  runtime::CancellationToken token = cancel;
  if (token.can_be_cancelled()) {
    raw.abort_callback = decode_cancelled;
    raw.abort_callback_user_data = &token;
  }
  const int result = whisper_full_with_state(engine.context(), state.get(), raw, samples.data(),
                                             static_cast<int>(samples.size()));
  if (result != 0 && token.is_cancelled()) return std::unexpected(std::string(kDecodeCancelled));
  if (result != 0) {
    return std::unexpected(
        fmt::format("whisper inference failed: {}", whisper_failure_text(result)));
  }
  return state;
}

void whisper_log_line(ggml_log_level level, const char* text, void*) {
  log::route_library_line(log::LibrarySource::Whisper, static_cast<int>(level), text);
}

void ggml_log_line(ggml_log_level level, const char* text, void*) {
  log::route_library_line(log::LibrarySource::Ggml, static_cast<int>(level), text);
}

// The file the CPU back end's code was loaded from, asked of the dynamic
// linker through one of the back end's own functions.
std::string cpu_backend_file(ggml_backend_dev_t cpu) {
  void* function = ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(cpu),
                                                     "ggml_backend_get_features");
  Dl_info info{};
  if (function == nullptr || dladdr(function, &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).filename().string();
}

// The back ends sit beside ggml's own library: beside the program in a
// build tree, in the private library folder of an installed copy.
std::expected<std::filesystem::path, std::string> backend_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ggml_backend_load_all_from_path), &info) == 0 ||
      info.dli_fname == nullptr) {
    return std::unexpected(
        std::string("whisper back end missing: the folder of ggml's library is unknown"));
  }
  std::error_code ec;
  const std::filesystem::path library = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) {
    return std::unexpected(fmt::format(
        "whisper back end missing: the folder of ggml's library is unknown ({})", ec.message()));
  }
  return library.parent_path();
}

std::expected<std::string, std::string> load_backends() {
  auto found = backend_folder();
  if (!found) return std::unexpected(found.error());
  const std::filesystem::path folder = *found;
  install_whisper_log_hooks();
  ggml_backend_load_all_from_path(folder.c_str());

  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (cpu == nullptr) {
    return std::unexpected(
        fmt::format("whisper back end missing: no libggml-cpu-*.so in {} runs on this processor",
                    folder.string()));
  }
  // Named in the order whisper.cpp uses them: its first GPU, accelerators,
  // then the CPU.
  std::string name;
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
      name = fmt::format(
          "{} + ", ggml_backend_reg_name(ggml_backend_dev_backend_reg(ggml_backend_dev_get(i))));
      break;
    }
  }
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    name += fmt::format("{} + ", ggml_backend_reg_name(ggml_backend_dev_backend_reg(device)));
  }
  return name + cpu_backend_label(cpu_backend_file(cpu));
}

}  // namespace

std::mutex& whisper_model_load_lock() {
  // Process-wide: the limit is on the process's memory and disk.
  static std::mutex lock;
  return lock;
}

std::expected<std::string, std::string> whisper_backend() {
  // Process-wide: ggml loads its back ends once into the process.
  static const std::expected<std::string, std::string> loaded = load_backends();
  return loaded;
}

DecodeParams::DecodeParams(std::uint32_t threads, const std::optional<std::string>& language,
                           const std::optional<std::string>& prompt)
    : language_(language),
      prompt_(prompt),
      raw_(whisper_full_default_params(WHISPER_SAMPLING_GREEDY)) {
  const DecodeOverrides overrides = read_decode_overrides();
  raw_.greedy.best_of = 1;
  raw_.n_threads = static_cast<int>(std::min<std::uint32_t>(threads, INT_MAX));
  raw_.translate = false;
  raw_.no_context = true;
  raw_.no_timestamps = false;
  raw_.print_special = false;
  raw_.print_progress = false;
  raw_.print_realtime = false;
  raw_.print_timestamps = false;
  raw_.token_timestamps = true;
  raw_.suppress_blank = true;
  raw_.suppress_nst = true;
  raw_.temperature = 0.0F;
  raw_.temperature_inc = overrides.temperature_inc;
  raw_.entropy_thold = overrides.entropy_thold;
  raw_.logprob_thold = overrides.logprob_thold;
  raw_.no_speech_thold = 0.6F;
  raw_.language = language_ ? language_->c_str() : nullptr;
  raw_.initial_prompt = prompt_ ? prompt_->c_str() : nullptr;
}

WhisperEngine::WhisperEngine(Fields fields) : fields_(std::move(fields)) {
  fields_.initial_prompt = prompt_for_decoding(fields_.initial_prompt);
}

std::expected<std::vector<Segment>, EngineError> WhisperEngine::decode(
    std::span<const float> samples, const std::optional<std::string>& language,
    const runtime::CancellationToken& cancel) const {
  return whisper_transcribe(*this, samples, language, cancel);
}

void install_whisper_log_hooks() {
  // Process-wide: the libraries' log callbacks are their own globals.
  static std::once_flag once;
  std::call_once(once, [] {
    // whisper_log_set also points ggml at the same callback; ggml's own
    // lines get their own target afterwards.
    whisper_log_set(whisper_log_line, nullptr);
    ggml_log_set(ggml_log_line, nullptr);
  });
}

std::expected<std::shared_ptr<WhisperEngine>, std::string> load_whisper_engine(
    const WhisperLoadParams& params) {
  const std::string& path = params.path;
  if (common::check_utf8(path)) {
    return std::unexpected(
        fmt::format("model path is not valid UTF-8: {}", common::utf8_lossy(path)));
  }
  const std::string not_found = fmt::format(
      "whisper model file not found: {} (install a model in Settings → Providers)", path);
  // A NUL would cut the path short at the system call and name another file.
  if (path.find('\0') != std::string::npos) return std::unexpected(not_found);
  const auto is_model_file = [&path] {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::is_regular_file(status);
  };
  if (!is_model_file()) return std::unexpected(not_found);

  const std::expected<std::string, std::string> backend = whisper_backend();
  if (!backend) {
    return std::unexpected(fmt::format("load whisper model {}: {}", path, backend.error()));
  }
  whisper_context_params context_params = whisper_context_default_params();
  context_params.use_gpu = true;
  context_params.gpu_device = 0;
  // The fused attention kernel: same tokens as the separate products on
  // the CPU, faster, and with no full attention matrix in memory.
  context_params.flash_attn = true;
  context_params.dtw_token_timestamps = false;

  // The first decode then measures the load while the model was read
  // instead of waiting for a window of its own.
  runtime::free_processors().prime();
  whisper_context* raw = nullptr;
  {
    std::lock_guard lock(whisper_model_load_lock());
    raw = init_whisper_context(path, context_params, params.cancel);
  }
  if (raw == nullptr && params.cancel.is_cancelled())
    return std::unexpected(fmt::format("load whisper model {}: {}", path, kLoadCancelled));
  // Deleted by the user while this load waited for another one: missing,
  // not damaged.
  if (raw == nullptr && !is_model_file()) return std::unexpected(not_found);
  if (raw == nullptr)
    return std::unexpected(fmt::format("load whisper model {}: {}", path, kNoContext));

  WhisperEngine::Fields fields;
  fields.model = whisper_model_name(path);
  fields.context = std::shared_ptr<whisper_context>(raw, whisper_free);
  fields.threads = static_cast<std::uint32_t>(std::max(params.threads, 1));
  fields.initial_prompt = params.prompt;
  fields.language = usable_language(params.language);
  TAMSU_INFO(kTarget, "whisper engine: model={} threads={} whisper_backend={}", fields.model,
             fields.threads, *backend);
  return std::make_shared<WhisperEngine>(std::move(fields));
}

std::expected<std::shared_ptr<WhisperEngine>, std::string> load_live_whisper_engine(
    const WhisperLoadParams& params) {
  WhisperLoadParams capped = params;
  capped.threads = std::clamp(params.threads, 1, 8);
  return load_whisper_engine(capped);
}

std::expected<std::vector<Segment>, EngineError> whisper_transcribe(
    const WhisperEngine& engine, std::span<const float> samples,
    const std::optional<std::string>& language, const runtime::CancellationToken& cancel) {
  if (samples.empty()) return std::vector<Segment>{};
  auto state = run_decode(engine, samples, language ? language : engine.language(), cancel);
  if (!state) return std::unexpected(EngineError{EngineError::Kind::Recording, state.error()});

  std::vector<Segment> segments;
  const int count = whisper_full_n_segments_from_state(state->get());
  for (int i = 0; i < count; ++i) {
    std::optional<DecodedSegment> decoded =
        decoded_segment(engine.context(), state->get(), i, Road::Batch);
    if (!decoded) continue;
    segments.push_back(batch_segment(std::move(decoded->text), decoded->start_ms, decoded->end_ms,
                                     std::move(decoded->pieces)));
  }
  state->reset();
  tighten_to_speech(segments, samples);
  return segments;
}

std::expected<std::vector<WhisperPiece>, std::string> collect_whisper_live_segments(
    const std::shared_ptr<const WhisperEngine>& engine, std::vector<float> samples) {
  if (samples.empty()) return std::vector<WhisperPiece>{};
  auto state = run_decode(*engine, samples, engine->language());
  if (!state) return std::unexpected(state.error());

  std::vector<WhisperPiece> pieces;
  const int count = whisper_full_n_segments_from_state(state->get());
  for (int i = 0; i < count; ++i) {
    std::optional<DecodedSegment> decoded =
        decoded_segment(engine->context(), state->get(), i, Road::Live);
    if (!decoded) continue;
    if (decoded->pieces.empty()) {
      pieces.push_back({std::move(decoded->text), decoded->start_ms, decoded->end_ms});
      continue;
    }
    for (WhisperPiece& piece : decoded->pieces) pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace tamsu::providers_local
