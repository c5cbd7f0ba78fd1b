#include "engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "json-schema-to-grammar.h"
#include "json.h"
#include "llama.h"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/runtime/cpu_budget.hpp"

namespace tamsu::llm_worker {
namespace {

using Steady = std::chrono::steady_clock;

// The repetition penalty: kRepeatPenalty * kRepeatGrowth^(n - kRepeatAllowed)
// off the score of a token that would make a repeated stretch n tokens long.
constexpr float kRepeatPenalty = 0.8f;
constexpr float kRepeatGrowth = 1.75f;
constexpr int32_t kRepeatAllowed = 8;

// What llama.cpp says goes to standard error as it is (the application logs
// it at debug level); its last error is kept as the reason a load failed.
std::mutex log_mutex;
std::string last_error;
// A continued line belongs to the level of the line it continues.
ggml_log_level last_level = GGML_LOG_LEVEL_NONE;

void forward_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_CONT) {
    level = last_level;
  } else {
    last_level = level;
  }
  if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR) return;
  std::fputs(text, stderr);
  if (level == GGML_LOG_LEVEL_ERROR) {
    std::lock_guard lock(log_mutex);
    last_error = text;
    while (!last_error.empty() && (last_error.back() == '\n' || last_error.back() == ' ')) {
      last_error.pop_back();
    }
  }
}

std::string take_last_error(std::string_view otherwise) {
  std::lock_guard lock(log_mutex);
  std::string reason = last_error.empty() ? std::string(otherwise) : std::move(last_error);
  last_error.clear();
  return reason;
}

// The processor mask bounded by a container's CPU quota: threads beyond
// what the quota lets it keep busy only wait for their share, and ggml's
// wait by spinning.
int usable_processors() {
  return static_cast<int>(std::clamp<std::size_t>(runtime::available_processors(), 1, 4096));
}

std::uint64_t machine_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

std::string piece_of(const llama_vocab* vocab, llama_token token) {
  char small[128];
  const int n = llama_token_to_piece(vocab, token, small, sizeof small, 0, false);
  if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
  std::string large(static_cast<std::size_t>(-n), '\0');
  const int again = llama_token_to_piece(vocab, token, large.data(),
                                         static_cast<int32_t>(large.size()), 0, false);
  large.resize(static_cast<std::size_t>(std::max(again, 0)));
  return large;
}

struct SamplerDeleter {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using Sampler = std::unique_ptr<llama_sampler, SamplerDeleter>;

// How one reply draws its tokens: the chain over the model's scores, and
// the schema's grammar when there is one.
struct Sampling {
  Sampler chain;
  Sampler grammar;
  std::vector<llama_token_data> candidates;

  llama_token_data_array scores(llama_context* context) {
    const float* logits = llama_get_logits_ith(context, -1);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      candidates[i] = {static_cast<llama_token>(i), logits[i], 0.0f};
    }
    return {candidates.data(), candidates.size(), -1, false};
  }

  bool grammar_allows(llama_token token) const {
    llama_token_data drawn{token, 1.0f, 0.0f};
    llama_token_data_array one{&drawn, 1, -1, false};
    llama_sampler_apply(grammar.get(), &one);
    return !std::isinf(drawn.logit);
  }

  // None when no token may follow, or when the token drawn under a schema
  // is one its grammar refuses: once the scores of every token it allows
  // are no numbers (NaN, from a damaged file or a back end's overflow), the
  // chain draws among the refused ones, and llama.cpp's grammar ends the
  // process when it is handed one.
  llama_token next(llama_context* context) {
    llama_token_data_array all = scores(context);
    llama_sampler_apply(chain.get(), &all);
    if (all.selected < 0) return LLAMA_TOKEN_NULL;
    llama_token token = all.data[all.selected].id;
    if (grammar) {
      if (!grammar_allows(token)) {
        all = scores(context);
        llama_sampler_apply(grammar.get(), &all);
        llama_sampler_apply(chain.get(), &all);
        if (all.selected < 0) return LLAMA_TOKEN_NULL;
        token = all.data[all.selected].id;
        if (!grammar_allows(token)) return LLAMA_TOKEN_NULL;
      }
      llama_sampler_accept(grammar.get(), token);
    }
    llama_sampler_accept(chain.get(), token);
    return token;
  }
};

// A stretch of the prompt: the chat template's own markup, or one of the
// request's texts.
struct PromptPiece {
  std::string text;
  bool markup = true;
};

// The white space the chat templates trim off a message's text.
bool is_template_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

struct Engine::Impl {
  llama_model* model = nullptr;
  llama_context* context = nullptr;
  const llama_vocab* vocab = nullptr;
  // The model's own chat template; chatml when it has none llama.cpp knows.
  std::string chat_template;
  std::uint32_t context_tokens = 0;
  std::string backend;

  ggml_threadpool* threads = nullptr;

  ~Impl() {
    if (context != nullptr) llama_free(context);
    if (threads != nullptr) ggml_threadpool_free(threads);
    if (model != nullptr) llama_model_free(model);
  }

  // The prompt in pieces: the template's markup, whose special tokens are
  // read as such, and the request's texts (the meeting, the notes, the
  // prompt), read as text whatever they hold. A text that quotes a control
  // token ("<end_of_turn>" in a pasted chat log) would otherwise end the
  // user's turn there, and what follows would read as the model's own turn
  // or a new instruction. So the template is filled with a marker in each
  // text's place, and each text goes back into its place as plain text.
  std::expected<std::vector<PromptPiece>, std::string> format(const Request& request) const {
    // The template reads C strings: a NUL character inside a text (JSON
    // allows one) would end it there, and the rest of the meeting with it.
    // It carries nothing, so it is left out.
    const auto without_nul = [](std::string text) {
      std::erase(text, '\0');
      return text;
    };
    const std::string system = without_nul(request.system);
    std::vector<std::string> texts;
    texts.reserve(request.messages.size() + 1);
    if (!system.empty()) texts.push_back(system);
    for (const auto& message : request.messages) texts.push_back(without_nul(message.content));
    // A fence no text holds.
    std::string fence = "\x01";
    while (std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
      return text.find(fence) != std::string::npos;
    })) {
      fence.push_back('\x01');
    }
    // The markers keep their text's white space around them, so that a
    // template that trims a text trims it the same.
    std::vector<std::string> cores;
    std::vector<std::string> stand_ins;
    cores.reserve(texts.size());
    stand_ins.reserve(texts.size());
    for (const auto& text : texts) {
      const auto first = std::find_if_not(text.begin(), text.end(), is_template_space);
      const auto last = std::find_if_not(text.rbegin(), text.rend(), is_template_space).base();
      if (first >= last) {
        cores.emplace_back();
        stand_ins.push_back(text);
        continue;
      }
      cores.emplace_back(first, last);
      stand_ins.push_back(std::string(text.begin(), first) + fence +
                          std::to_string(cores.size() - 1) + fence + std::string(last, text.end()));
    }
    std::vector<std::string> roles;
    roles.reserve(request.messages.size());
    for (const auto& message : request.messages) roles.push_back(without_nul(message.role));
    std::vector<llama_chat_message> chat;
    std::size_t next = 0;
    if (!system.empty()) chat.push_back({"system", stand_ins[next++].c_str()});
    for (const auto& role : roles) chat.push_back({role.c_str(), stand_ins[next++].c_str()});
    std::size_t size = 256;
    for (const auto& message : chat) size += std::strlen(message.content) * 2 + 64;
    std::string text(size, '\0');
    int n = llama_chat_apply_template(chat_template.c_str(), chat.data(), chat.size(), true,
                                      text.data(), static_cast<int32_t>(text.size()));
    if (n > static_cast<int>(text.size())) {
      text.resize(static_cast<std::size_t>(n));
      n = llama_chat_apply_template(chat_template.c_str(), chat.data(), chat.size(), true,
                                    text.data(), static_cast<int32_t>(text.size()));
    }
    if (n < 0) return std::unexpected(std::string("the chat template could not be applied"));
    text.resize(static_cast<std::size_t>(n));

    std::vector<PromptPiece> pieces;
    std::size_t at = 0;
    while (true) {
      const std::size_t open = text.find(fence, at);
      if (open == std::string::npos) break;
      const std::size_t digits = open + fence.size();
      const std::size_t close = text.find(fence, digits);
      std::size_t index = cores.size();
      if (close != std::string::npos && close > digits && close - digits < 10 &&
          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits),
                      text.begin() + static_cast<std::ptrdiff_t>(close),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        index = std::stoul(text.substr(digits, close - digits));
      }
      if (index >= cores.size()) {
        // Not a marker of ours: markup as it stands.
        pieces.push_back({text.substr(at, digits - at), true});
        at = digits;
        continue;
      }
      pieces.push_back({text.substr(at, open - at), true});
      pieces.push_back({cores[index], false});
      at = close + fence.size();
    }
    pieces.push_back({text.substr(at), true});
    return pieces;
  }

  // The pieces' tokens, with the model's own start and end tokens around
  // the whole.
  std::vector<llama_token> tokenize(const std::vector<PromptPiece>& pieces) const {
    std::vector<llama_token> tokens;
    if (llama_vocab_get_add_bos(vocab)) tokens.push_back(llama_vocab_bos(vocab));
    for (const auto& piece : pieces) {
      if (piece.text.empty()) continue;
      const auto length = static_cast<int32_t>(piece.text.size());
      const int n =
          -llama_tokenize(vocab, piece.text.data(), length, nullptr, 0, false, piece.markup);
      if (n <= 0) continue;
      const std::size_t before = tokens.size();
      tokens.resize(before + static_cast<std::size_t>(n));
      const int got = llama_tokenize(vocab, piece.text.data(), length, tokens.data() + before, n,
                                     false, piece.markup);
      tokens.resize(before + static_cast<std::size_t>(std::max(got, 0)));
    }
    if (llama_vocab_get_add_eos(vocab)) tokens.push_back(llama_vocab_eos(vocab));
    return tokens;
  }

  // The schema's grammar is asked only about the token the chain drew, and
  // over the whole vocabulary only when it refuses that one: a grammar
  // walked for every one of the vocabulary's tokens at every step costs
  // more than the model does on a small one.
  std::expected<Sampling, std::string> sampling(const Request& request) const {
    Sampling sampling;
    if (request.schema) {
      std::string grammar;
      try {
        grammar = json_schema_to_grammar(common_json::parse(request.line).at("schema"));
      } catch (const std::exception& error) {
        return std::unexpected(fmt::format("the schema cannot be used: {}", error.what()));
      }
      sampling.grammar.reset(llama_sampler_init_grammar(vocab, grammar.c_str(), "root"));
      if (!sampling.grammar) {
        return std::unexpected(fmt::format("the schema cannot be used: {}",
                                           take_last_error("its grammar was refused")));
      }
    }
    sampling.chain.reset(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler* chain = sampling.chain.get();
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
    // A small model in a schema's list or string tends to say its last
    // item or sentence again and again, never closing it, until the reply's
    // limit. A token that would carry on a stretch of the reply already
    // said, longer than kRepeatAllowed tokens, is held back the harder the
    // longer the stretch; the JSON between two items is shorter than that,
    // so two items may share an owner or a date. No token ends a stretch
    // (quotes, colons and line ends usually do, but in JSON the loops run
    // across them). Only the reply counts: quoting the transcript is free.
    // After top-k, it weighs 40 tokens, not the whole vocabulary.
    llama_sampler_chain_add(
        chain, llama_sampler_init_dry(vocab, kRepeatPenalty, kRepeatGrowth, kRepeatAllowed,
                                      static_cast<int32_t>(context_tokens), nullptr, 0));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.95f, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(0.2f));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(20480));
    sampling.candidates.resize(static_cast<std::size_t>(llama_vocab_n_tokens(vocab)));
    return sampling;
  }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

std::expected<std::unique_ptr<Engine>, std::string> Engine::load(const EngineOptions& options) {
  llama_log_set(forward_log, nullptr);
  llama_backend_init();
  if (::access(options.model_path.c_str(), R_OK) != 0) {
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  }
  auto impl = std::make_unique<Impl>();
  impl->context_tokens = options.context_tokens;
  llama_model_params model_params = llama_model_default_params();
  impl->model = llama_model_load_from_file(options.model_path.c_str(), model_params);
  if (impl->model == nullptr) {
    return std::unexpected(take_last_error("llama.cpp could not read it as a model"));
  }
  impl->vocab = llama_model_get_vocab(impl->model);
  // ggml's threads wait for each other by spinning: more of them than the
  // processors left free stall every step, and past a few the gain is small.
  const int threads =
      options.threads > 0 ? options.threads : std::clamp(usable_processors() / 2, 1, 4);
  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = options.context_tokens;
  context_params.n_batch = std::min<std::uint32_t>(options.context_tokens, 512);
  context_params.n_ubatch = context_params.n_batch;
  context_params.n_threads = threads;
  context_params.n_threads_batch = threads;
  context_params.no_perf = true;
  impl->context = llama_init_from_model(impl->model, context_params);
  if (impl->context == nullptr) {
    return std::unexpected(take_last_error("no context of this size could be made"));
  }
  // Without threads of its own the context starts and joins its threads
  // for every token; kept, they wait for the next token's work hot.
  ggml_threadpool_params pool = ggml_threadpool_params_default(threads);
  impl->threads = ggml_threadpool_new(&pool);
  if (impl->threads != nullptr) llama_attach_threadpool(impl->context, impl->threads, nullptr);
  if (const char* own = llama_model_chat_template(impl->model, nullptr); own != nullptr) {
    impl->chat_template = own;
  }
  // A template llama.cpp does not know is replaced, not a refusal of every
  // request.
  const llama_chat_message probe{"user", "x"};
  if (impl->chat_template.empty() ||
      llama_chat_apply_template(impl->chat_template.c_str(), &probe, 1, true, nullptr, 0) < 0) {
    if (!impl->chat_template.empty()) {
      std::fputs("tamsu-llm: the model's chat template is not one llama.cpp knows; using chatml\n",
                 stderr);
    }
    impl->chat_template = "chatml";
  }
  impl->backend = "cpu";
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_GPU) {
      impl->backend = lower(ggml_backend_reg_name(ggml_backend_dev_backend_reg(device)));
      break;
    }
  }
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

std::uint64_t Engine::model_bytes() const { return llama_model_size(impl_->model); }

std::string Engine::description() const {
  char text[256];
  const int n = llama_model_desc(impl_->model, text, sizeof text);
  return n > 0 ? std::string(text, static_cast<std::size_t>(std::min<int>(n, sizeof text - 1)))
               : std::string();
}

std::string Engine::backend() const { return impl_->backend; }

Reply Engine::answer(const Request& request, const std::atomic<bool>& stop) {
  const auto start = Steady::now();
  Reply reply;
  reply.id = request.id;
  const auto fail = [&](std::string error) {
    reply.error = std::move(error);
    reply.seconds = seconds_since(start);
    return reply;
  };
  auto prompt = impl_->format(request);
  if (!prompt) return fail(prompt.error());
  std::vector<llama_token> tokens = impl_->tokenize(*prompt);
  reply.prompt_tokens = static_cast<std::uint32_t>(tokens.size());
  if (tokens.empty()) return fail("the prompt is empty");
  if (tokens.size() >= impl_->context_tokens) {
    return fail(fmt::format("the prompt has {} tokens, more than the context's {}", tokens.size(),
                            impl_->context_tokens));
  }
  auto sampling = impl_->sampling(request);
  if (!sampling) return fail(sampling.error());

  llama_memory_clear(llama_get_memory(impl_->context), true);
  const std::size_t batch = llama_n_batch(impl_->context);
  for (std::size_t at = 0; at < tokens.size(); at += batch) {
    if (stop.load()) return fail("the worker is ending");
    const auto n = static_cast<int32_t>(std::min(batch, tokens.size() - at));
    if (llama_decode(impl_->context, llama_batch_get_one(tokens.data() + at, n)) != 0) {
      return fail("the prompt could not be read");
    }
  }
  std::string text;
  std::uint32_t produced = 0;
  std::size_t used = tokens.size();
  while (produced < request.max_tokens && used < impl_->context_tokens && !stop.load()) {
    llama_token token = sampling->next(impl_->context);
    // Under a schema, text that stops where no token could be drawn does
    // not follow it.
    if (token == LLAMA_TOKEN_NULL && sampling->grammar) {
      return fail("no token the schema allows could be drawn");
    }
    if (token == LLAMA_TOKEN_NULL || llama_vocab_is_eog(impl_->vocab, token)) break;
    text += piece_of(impl_->vocab, token);
    ++produced;
    ++used;
    if (produced == request.max_tokens) break;
    if (llama_decode(impl_->context, llama_batch_get_one(&token, 1)) != 0) {
      return fail("generation failed");
    }
  }
  reply.completion_tokens = produced;
  // A reply cut by its limit may end inside a character.
  reply.text = common::utf8_lossy(text);
  reply.seconds = seconds_since(start);
  return reply;
}

std::string probe_line() {
  llama_log_set(forward_log, nullptr);
  llama_backend_init();
  const std::uint64_t memory = machine_memory();
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.key("devices");
  w.begin_list();
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(device);
    std::string kind;
    switch (type) {
      case GGML_BACKEND_DEVICE_TYPE_CPU:
        kind = "cpu";
        break;
      case GGML_BACKEND_DEVICE_TYPE_GPU:
        kind = "gpu";
        break;
      case GGML_BACKEND_DEVICE_TYPE_IGPU:
        kind = "igpu";
        break;
      case GGML_BACKEND_DEVICE_TYPE_ACCEL:
        kind = "accel";
        break;
      default:
        continue;
    }
    std::size_t free = 0;
    std::size_t total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    const char* description = ggml_backend_dev_description(device);
    w.begin_object();
    w.member("name", common::utf8_lossy(description != nullptr ? description : ""));
    w.member("backend", lower(ggml_backend_reg_name(ggml_backend_dev_backend_reg(device))));
    w.member("kind", kind);
    if (type == GGML_BACKEND_DEVICE_TYPE_CPU) {
      w.member("memory_bytes", memory);
      w.member("threads", static_cast<std::uint64_t>(usable_processors()));
    } else {
      w.member("memory_bytes", static_cast<std::uint64_t>(total));
    }
    w.end_object();
  }
  w.end_list();
  w.member("ram_bytes", memory);
  w.end_object();
  return std::move(w).finish().value_or(R"({"devices":[],"ram_bytes":0})");
}

}  // namespace tamsu::llm_worker
