/*
 * Writes a Whisper model in the ggml file layout that whisper.cpp loads: header, mel filters,
 * vocabulary, then named tensors. The bytes go through one Writer, which goes quiet after its
 * first failed write, so write_whisper_model checks for write errors once, at the end. The random
 * weights come from one seeded generator in the order the tensors are written, so the same spec
 * gives the same file, and moving or adding a random tensor changes the weights after it. When
 * scripted tokens are asked for, the decoder's two embedding tables are built together so that
 * each text position favours a chosen word and later positions favour the end token.
 */
#include "whisper_model_writer.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace tamsu::testing {
namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
// The file type goes into the header once, while kTypeF32 and kTypeF16 mark single tensors;
// kFtypeF16 and kTypeF16 share the value 1 but are separate fields of the format.
constexpr std::int32_t kFtypeF16 = 1;
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
constexpr std::int32_t kFftBins = 201;  // n_fft / 2 + 1 for whisper's 400-point FFT

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// splitmix64: tiny, seedable and good enough for random weights.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Sum of four uniforms: close enough to a normal distribution for
  // weights, and much cheaper than Box-Muller for a 74M-parameter model.
  float normal(float stddev) {
    float sum = 0.0F;
    for (int i = 0; i < 4; ++i) {
      // Keeps the top 24 bits, which a float holds exactly, and divides by 2^24: each term lies in
      // [-0.5, 0.5).
      sum += static_cast<float>(next() >> 40) * (1.0F / 16777216.0F) - 0.5F;
    }
    // The factor is the square root of 3, which brings the variance of 1/3 up to 1. Results stay
    // within about 3.46 times stddev, so there are no far outliers.
    return sum * 1.7320508F * stddev;  // variance of the sum is 4/12
  }

 private:
  std::uint64_t state_;
};

// Converts to IEEE half precision by moving the exponent bias from 127 to 15 and cutting the
// mantissa from 23 to 10 bits. 1.0 has exponent 127 - 127 + 15 = 15 and mantissa 0, which gives
// 0x3c00. Values too large for a half, and NaN, become infinity.
std::uint16_t to_half(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000U;
  const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xffU) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7fffffU;
  if (exponent <= 0) {
    // Below 2^-25, half of the smallest half-precision step, the value rounds to a zero that keeps
    // its sign.
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    // Subnormal halves have no implied leading 1, so it is made explicit and shifted down with the
    // rest. For 2^-24 the exponent is -9 and the shift 23, which leaves 1, the smallest subnormal.
    mantissa |= 0x800000U;
    const int shift = 14 - exponent;
    std::uint32_t half = mantissa >> shift;
    if ((mantissa >> (shift - 1)) & 1U) half += 1;
    return static_cast<std::uint16_t>(sign | half);
  }
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00U);
  std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  // At the top of the range the carry gives infinity: 65520 is 0x7bff before rounding and 0x7c00
  // after.
  if (mantissa & 0x1000U) half += 1;  // round half up; overflow carries into the exponent
  return static_cast<std::uint16_t>(sign | half);
}

// Borrows the file, which the caller must keep open and close. Once ok_ turns false it stays false
// and later writes do nothing, so callers can write a whole model without checking each step.
class Writer {
 public:
  Writer(std::FILE* file, std::uint64_t seed) : file_(file), random_(seed) {}

  bool ok() const { return ok_; }

  // Writes the value's raw bytes in the machine's byte order. The argument's type sets the width
  // of the field, which is why callers cast sizes to 32 bits first.
  template <typename T>
  void put(T value) {
    write_bytes(&value, sizeof value);
  }

  void write_bytes(const void* data, std::size_t size) {
    if (!ok_ || size == 0) return;
    ok_ = std::fwrite(data, 1, size, file_) == size;
  }

  void put_floats(const std::vector<float>& values) {
    write_bytes(values.data(), values.size() * sizeof(float));
  }

  enum class Fill { Zero, One, Random };

  // One tensor record: dims, name length, type, extents, name, data.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, std::int32_t type, Fill fill,
              float scale) {
    // The extents run from the fastest-varying to the slowest, as ggml orders them: {n, n_vocab}
    // is one row of n values for each token.
    put(static_cast<std::int32_t>(ne.size()));
    put(static_cast<std::int32_t>(name.size()));
    put(type);
    std::size_t count = 1;
    for (std::int32_t n : ne) {
      put(n);
      count *= static_cast<std::size_t>(n);
    }
    write_bytes(name.data(), name.size());

    // Works through 65536 values at a time, since the base model's token embedding alone has 51865
    // * 512, about 26.6 million.
    constexpr std::size_t kBlock = 1 << 16;
    std::vector<float> f32;
    std::vector<std::uint16_t> f16;
    for (std::size_t done = 0; done < count && ok_; done += kBlock) {
      const std::size_t n = std::min(kBlock, count - done);
      f32.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Zero and One fills draw nothing from the generator, so such tensors do not shift the
        // random weights after them.
        f32[i] = fill == Fill::Zero ? 0.0F : fill == Fill::One ? 1.0F : random_.normal(scale);
      }
      if (type == kTypeF32) {
        put_floats(f32);
        continue;
      }
      f16.resize(n);
      for (std::size_t i = 0; i < n; ++i) f16[i] = to_half(f32[i]);
      write_bytes(f16.data(), f16.size() * sizeof(std::uint16_t));
    }
  }

  // The same record as tensor(), with given values. Their number must equal the product of the
  // extents: the record holds no data length, so a mismatch would throw off the reading of each
  // tensor after it.
  void tensor_values(const std::string& name, std::vector<std::int32_t> ne,
                     const std::vector<float>& values, std::int32_t type = kTypeF32) {
    put(static_cast<std::int32_t>(ne.size()));
    put(static_cast<std::int32_t>(name.size()));
    put(type);
    for (std::int32_t n : ne) put(n);
    write_bytes(name.data(), name.size());
    if (type == kTypeF32) {
      put_floats(values);
      return;
    }
    std::vector<std::uint16_t> halves(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) halves[i] = to_half(values[i]);
    write_bytes(halves.data(), halves.size() * sizeof(std::uint16_t));
  }

  Random& random() { return random_; }

 private:
  std::FILE* file_;
  Random random_;
  bool ok_ = true;
};

// Triangular filters on the mel scale over 0..8 kHz, the shape of the bank
// whisper's front end multiplies its power spectrum with.
std::vector<float> mel_filters(int n_mel) {
  auto hz_to_mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  auto mel_to_hz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
  const double top = hz_to_mel(8000.0);
  std::vector<double> edges(static_cast<std::size_t>(n_mel) + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // The edges are evenly spaced in mel, and filter m spans edges m to m + 2 with its peak at m +
    // 1, so neighbours overlap by half. 80 filters need 82 edges, the last at 8000 Hz.
    edges[i] = mel_to_hz(top * static_cast<double>(i) / static_cast<double>(n_mel + 1));
  }
  std::vector<float> filters(static_cast<std::size_t>(n_mel) * kFftBins, 0.0F);
  for (int m = 0; m < n_mel; ++m) {
    const double lo = edges[static_cast<std::size_t>(m)];
    const double mid = edges[static_cast<std::size_t>(m) + 1];
    const double hi = edges[static_cast<std::size_t>(m) + 2];
    for (int k = 0; k < kFftBins; ++k) {
      // The bins are 40 Hz apart, so bin 25 stands for 1000 Hz.
      const double hz = 8000.0 * k / (kFftBins - 1);
      double w = 0.0;
      if (hz > lo && hz <= mid) w = (hz - lo) / (mid - lo);
      if (hz > mid && hz < hi) w = (hi - hz) / (hi - mid);
      // A triangle of height 2 / (hi - lo) has area 1 whatever its width, so the wide filters at
      // high frequencies do not outweigh the narrow ones. Each filter's 201 bins lie next to each
      // other.
      filters[static_cast<std::size_t>(m) * kFftBins + static_cast<std::size_t>(k)] =
          static_cast<float>(w * 2.0 / (hi - lo) * 100.0);
    }
  }
  return filters;
}

// Byte-level tokens first (as in GPT-2's vocabulary), then common words with
// and without a leading space, then filler words; every entry is distinct.
std::vector<std::string> vocabulary(std::int32_t count) {
  static constexpr std::array<const char*, 40> kWords = {
      "the",   "and", "hello", "world",  "meeting", "we",   "will",   "talk",    "about", "plan",
      "today", "is",  "a",     "good",   "day",     "to",   "record", "this",    "call",  "team",
      "yes",   "no",  "okay",  "thanks", "next",    "week", "budget", "project", "it",    "was",
      "lo",    "Hel", "ing",   "ed",     "er",      "s",    "'s",     "un",      "re",    "."};
  std::vector<std::string> tokens;
  std::set<std::string> seen;
  auto add = [&](std::string text) {
    if (static_cast<std::int32_t>(tokens.size()) >= count) return;
    // Drops repeats such as "a", "s" and ".", which are already there as single bytes, and so
    // keeps ids and texts one to one.
    if (!seen.insert(text).second) return;
    tokens.push_back(std::move(text));
  };
  // The byte tokens take ids 0 to 255, each id equal to its byte; the scripted decoder skips them
  // by starting at 256.
  for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
  for (const char* w : kWords) {
    add(fmt::format(" {}", w));
    add(w);
  }
  // Runs until the size is reached, not for a fixed number of rounds, because add may refuse an
  // entry.
  for (std::int32_t i = 0; static_cast<std::int32_t>(tokens.size()) < count; ++i) {
    add(i % 2 == 0 ? fmt::format(" w{}", i) : fmt::format("x{}", i));
  }
  return tokens;
}

std::vector<float> sinusoids(std::int32_t length, std::int32_t channels) {
  std::vector<float> out(static_cast<std::size_t>(length) * static_cast<std::size_t>(channels));
  const std::int32_t half = channels / 2;
  // The frequencies fall evenly in log scale from 1 at c = 0 to 1/10000 at the last c. The max
  // avoids a division by zero when half is 1.
  const double step = std::log(10000.0) / std::max(1, half - 1);
  for (std::int32_t t = 0; t < length; ++t) {
    for (std::int32_t c = 0; c < half; ++c) {
      const double angle = t * std::exp(-step * c);
      const std::size_t row = static_cast<std::size_t>(t) * static_cast<std::size_t>(channels);
      // Sines fill the first half of the row and cosines the second; they are not interleaved.
      out[row + static_cast<std::size_t>(c)] = static_cast<float>(std::sin(angle));
      out[row + static_cast<std::size_t>(half + c)] = static_cast<float>(std::cos(angle));
    }
  }
  return out;
}

// A random direction of the given length.
std::vector<float> direction(Random& random, std::int32_t n, float length) {
  std::vector<float> v(static_cast<std::size_t>(n));
  double norm = 0.0;
  for (float& x : v) {
    x = random.normal(1.0F);
    norm += static_cast<double>(x) * x;
  }
  const float scale = length / static_cast<float>(std::sqrt(norm));
  for (float& x : v) x *= scale;
  return v;
}

// The decoder's output is the token embedding times the final layer-norm of
// the residual stream; a large positional row dominates that stream, so the
// token whose embedding row points the same way wins by a wide margin.
void write_scripted_decoder_embeddings(Writer& w, const WhisperModelSpec& spec,
                                       const std::vector<std::string>& tokens, std::int32_t eot) {
  const WhisperModelDims& d = spec.dims;
  const std::int32_t n = d.n_text_state;
  const auto rows = static_cast<std::size_t>(n);
  std::vector<std::int32_t> words;
  // Keeps just the entries with a leading space, so the scripted output reads as separate words: "
  // the", " and", " hello" and so on.
  for (std::size_t id = 256; id < tokens.size(); ++id) {
    if (tokens[id].size() > 1 && tokens[id][0] == ' ')
      words.push_back(static_cast<std::int32_t>(id));
  }

  std::vector<float> positions(rows * static_cast<std::size_t>(d.n_text_ctx));
  std::vector<float> embedding(rows * static_cast<std::size_t>(d.n_vocab));
  // Every token first gets a random row of the usual weight scale; the rows of the end token and
  // the scripted words are then overwritten.
  for (float& x : embedding) x = w.random().normal(spec.weight_scale);
  auto set_row = [&](std::vector<float>& m, std::int32_t row, const std::vector<float>& v) {
    std::copy(v.begin(), v.end(), m.begin() + static_cast<std::ptrdiff_t>(row) * n);
  };
  const std::vector<float> stop = direction(w.random(), n, 1.0F);
  set_row(embedding, eot, stop);
  const float strength = 20.0F;
  for (std::int32_t p = 0; p < d.n_text_ctx; ++p) {
    // Positions past the script, or past the word list, point at the end token, so the decode
    // stops there. With scripted_tokens = 3, positions 0 to 2 favour words and 3 onward the end.
    // Positions count the decoder's prompt tokens too, so this is not the number of words that
    // come out.
    if (p >= spec.scripted_tokens || static_cast<std::size_t>(p) >= words.size()) {
      std::vector<float> row = stop;
      for (float& x : row) x *= strength;
      set_row(positions, p, row);
      continue;
    }
    std::vector<float> row = direction(w.random(), n, 1.0F);
    // The unit-length row goes into the embedding before it is scaled for the position table. Its
    // product with the position row is 20, while an unrelated direction at 384 values gives around
    // 20 / sqrt(384), about 1.
    set_row(embedding, words[static_cast<std::size_t>(p)], row);
    for (float& x : row) x *= strength;
    set_row(positions, p, row);
  }
  w.tensor_values("decoder.positional_embedding", {n, d.n_text_ctx}, positions);
  w.tensor_values("decoder.token_embedding.weight", {n, d.n_vocab}, embedding, kTypeF16);
}

}  // namespace

WhisperModelDims whisper_minimal_dims() { return WhisperModelDims{}; }

// The values are positional, so they must follow the field order of WhisperModelDims.
WhisperModelDims whisper_tiny_dims() {
  return WhisperModelDims{51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80};
}

WhisperModelDims whisper_base_dims() {
  return WhisperModelDims{51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80};
}

std::expected<void, std::string> write_whisper_model(const std::filesystem::path& path,
                                                     const WhisperModelSpec& spec) {
  const WhisperModelDims& d = spec.dims;
  // One width n is used below for the encoder, the decoder and the cross-attention between them,
  // so two different sizes could not be written.
  if (d.n_audio_state != d.n_text_state) {
    return std::unexpected("the audio and text state sizes must be equal");
  }
  if (d.n_vocab < 51864) return std::unexpected("whisper needs at least 51864 tokens");

  // Opening with "wb" empties an existing file, so the spec is checked first and a refused one
  // leaves the file as it was.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(fmt::format("cannot create {}", path.string()));
  Writer w(file.get(), spec.seed);

  w.put(kGgmlMagic);
  // The header has no field names: the loader tells these values apart by position, so the order
  // is part of the format.
  for (std::int32_t v :
       {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
        d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels, kFtypeF16}) {
    w.put(v);
  }

  w.put(d.n_mels);
  w.put(kFftBins);
  w.put_floats(mel_filters(d.n_mels));

  // The stored vocabulary ends where the special tokens begin; whisper.cpp
  // names those itself from their ids.
  const bool multilingual = d.n_vocab >= 51865;
  // The number of stored entries equals the id of the end token, the first special one: 50257 for
  // a multilingual model, 50256 for an English-only one.
  const std::vector<std::string> tokens = vocabulary(multilingual ? 50257 : 50256);
  w.put(static_cast<std::int32_t>(tokens.size()));
  for (const std::string& t : tokens) {
    // Each entry is its length and then its raw bytes, without a terminator; token 0 is itself a
    // single zero byte.
    w.put(static_cast<std::uint32_t>(t.size()));
    w.write_bytes(t.data(), t.size());
  }

  using Fill = Writer::Fill;
  const float s = spec.weight_scale;
  const std::int32_t n = d.n_audio_state;

  w.tensor_values("encoder.positional_embedding", {n, d.n_audio_ctx}, sinusoids(d.n_audio_ctx, n));
  // The extents are kernel width, input channels and output channels.
  w.tensor("encoder.conv1.weight", {3, d.n_mels, n}, kTypeF16, Fill::Random, s);
  // The leading extent of 1 lets the bias spread over all time frames of the convolution's output.
  w.tensor("encoder.conv1.bias", {1, n}, kTypeF32, Fill::Zero, 0);
  w.tensor("encoder.conv2.weight", {3, n, n}, kTypeF16, Fill::Random, s);
  w.tensor("encoder.conv2.bias", {1, n}, kTypeF32, Fill::Zero, 0);
  w.tensor("encoder.ln_post.weight", {n}, kTypeF32, Fill::One, 0);
  w.tensor("encoder.ln_post.bias", {n}, kTypeF32, Fill::Zero, 0);

  // One attention block's tensors under a prefix such as "encoder.blocks.0.attn".
  auto attention = [&](const std::string& prefix, const std::string& ln) {
    // A weight of one and a bias of zero leave the normalised values unchanged.
    w.tensor(ln + ".weight", {n}, kTypeF32, Fill::One, 0);
    w.tensor(ln + ".bias", {n}, kTypeF32, Fill::Zero, 0);
    w.tensor(prefix + ".query.weight", {n, n}, kTypeF16, Fill::Random, s);
    w.tensor(prefix + ".query.bias", {n}, kTypeF32, Fill::Zero, 0);
    // Whisper's key projection has no bias, unlike query, value and out, so no key bias is
    // written.
    w.tensor(prefix + ".key.weight", {n, n}, kTypeF16, Fill::Random, s);
    w.tensor(prefix + ".value.weight", {n, n}, kTypeF16, Fill::Random, s);
    w.tensor(prefix + ".value.bias", {n}, kTypeF32, Fill::Zero, 0);
    w.tensor(prefix + ".out.weight", {n, n}, kTypeF16, Fill::Random, s);
    w.tensor(prefix + ".out.bias", {n}, kTypeF32, Fill::Zero, 0);
  };
  auto mlp = [&](const std::string& block) {
    w.tensor(block + ".mlp_ln.weight", {n}, kTypeF32, Fill::One, 0);
    w.tensor(block + ".mlp_ln.bias", {n}, kTypeF32, Fill::Zero, 0);
    // The block widens to 4 * n and narrows back. The layer numbers skip 1 because that is the
    // activation, which has no weights.
    w.tensor(block + ".mlp.0.weight", {n, 4 * n}, kTypeF16, Fill::Random, s);
    w.tensor(block + ".mlp.0.bias", {4 * n}, kTypeF32, Fill::Zero, 0);
    w.tensor(block + ".mlp.2.weight", {4 * n, n}, kTypeF16, Fill::Random, s);
    w.tensor(block + ".mlp.2.bias", {n}, kTypeF32, Fill::Zero, 0);
  };

  for (std::int32_t i = 0; i < d.n_audio_layer; ++i) {
    const std::string block = fmt::format("encoder.blocks.{}", i);
    // whisper.cpp finds tensors by name, so the order here is free for loading, but it decides
    // which random numbers each tensor gets.
    mlp(block);
    attention(block + ".attn", block + ".attn_ln");
  }

  // Both branches write the same two tensors with the same extents and types. The encoder's
  // weights are drawn before this point, so for one seed they do not depend on the script.
  if (spec.scripted_tokens > 0) {
    write_scripted_decoder_embeddings(w, spec, tokens, multilingual ? 50257 : 50256);
  } else {
    w.tensor("decoder.positional_embedding", {n, d.n_text_ctx}, kTypeF32, Fill::Random, s);
    w.tensor("decoder.token_embedding.weight", {n, d.n_vocab}, kTypeF16, Fill::Random, s);
  }
  w.tensor("decoder.ln.weight", {n}, kTypeF32, Fill::One, 0);
  w.tensor("decoder.ln.bias", {n}, kTypeF32, Fill::Zero, 0);
  for (std::int32_t i = 0; i < d.n_text_layer; ++i) {
    const std::string block = fmt::format("decoder.blocks.{}", i);
    mlp(block);
    attention(block + ".attn", block + ".attn_ln");
    attention(block + ".cross_attn", block + ".cross_attn_ln");
  }

  // The flush brings out errors that buffering has held back, such as a full disk; the close in
  // FileCloser drops its result and could not report them.
  if (!w.ok() || std::fflush(file.get()) != 0) {
    return std::unexpected(fmt::format("cannot write {}", path.string()));
  }
  return {};
}

}  // namespace tamsu::testing
