#include "tamsu/recording/import_audio.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "import_sinks.hpp"
#include "import_sources.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::recording {

namespace fs = std::filesystem;
using syncsafe::IoError;

namespace {

constexpr std::uint64_t kMaxFileBytes = std::uint64_t{2} << 30;
constexpr std::uint64_t kMaxSeconds = 8 * 3600;
constexpr std::string_view kTarget = "recording::import";
// Failed reads at one position before the stream is taken to end there.
constexpr int kStuckReadLimit = 16;
// AAC encoders put this many samples of priming in front of the audio when
// the file does not say otherwise.
constexpr std::uint64_t kDefaultAacDelay = 2112;
// The demuxers that may read an import: ADTS AAC, FLAC, the MP4 family,
// MPEG audio, WAV and Ogg (Vorbis, FLAC or Opus inside).
constexpr const char* kDemuxers = "aac,flac,mov,mp3,wav,ogg";
constexpr std::string_view kNoReader =
    "unsupported feature: core (probe): no suitable format reader found";
constexpr std::string_view kNoCodec = "unsupported feature: core (codec):unsupported codec";
constexpr std::string_view kOverTheCap = "limit reached: audio over 8 hours is not imported";

constexpr AVCodecID kCodecs[] = {
    AV_CODEC_ID_AAC,       AV_CODEC_ID_ALAC,      AV_CODEC_ID_FLAC,      AV_CODEC_ID_MP3,
    AV_CODEC_ID_VORBIS,    AV_CODEC_ID_PCM_S8,    AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S16LE,
    AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_U16LE, AV_CODEC_ID_PCM_U16BE, AV_CODEC_ID_PCM_S24LE,
    AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_U24LE, AV_CODEC_ID_PCM_U24BE, AV_CODEC_ID_PCM_S32LE,
    AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_U32LE, AV_CODEC_ID_PCM_U32BE, AV_CODEC_ID_PCM_F32LE,
    AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE, AV_CODEC_ID_PCM_ALAW,
    AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_OPUS,
};

bool codec_allowed(AVCodecID id) {
  return std::find(std::begin(kCodecs), std::end(kCodecs), id) != std::end(kCodecs);
}

// The decoders of the allowed codecs by name, for the container's own
// decoding while it probes streams.
const std::string& decoder_whitelist() {
  static const std::string names = [] {
    std::string out;
    for (AVCodecID id : kCodecs) {
      if (const AVCodec* codec = avcodec_find_decoder(id)) {
        if (!out.empty()) out += ',';
        out += codec->name;
      }
    }
    return out;
  }();
  return names;
}

std::string av_error_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

// FFmpeg prints to stderr unless told otherwise; what it would say about a
// user's file does not belong there.
void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The reading side of the custom I/O context, with the last I/O error
// kept so a failure can be told as the file system's.
struct IoState {
  ByteSource* source = nullptr;
  std::optional<IoError> error;
};

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto* state = static_cast<IoState*>(opaque);
  auto got = state->source->read(std::span(buffer, static_cast<std::size_t>(size)));
  if (!got) {
    state->error = got.error();
    return AVERROR(EIO);
  }
  if (*got == 0) return AVERROR_EOF;
  return static_cast<int>(*got);
}

std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
  auto* state = static_cast<IoState*>(opaque);
  ByteSource& source = *state->source;
  const auto size = static_cast<std::int64_t>(source.size());
  if (whence & AVSEEK_SIZE) return size;
  std::int64_t target = offset;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      target += static_cast<std::int64_t>(source.position());
      break;
    case SEEK_END:
      target += size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  if (auto done = source.seek(static_cast<std::uint64_t>(target)); !done) {
    state->error = done.error();
    return AVERROR(EIO);
  }
  return target;
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatFree {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecFree {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwrFree {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};

// The first value of an iTunSMPB tag in the container's or the track's
// tags: a key "iTunSMPB", or one ending in ":iTunSMPB" (iTunes' reverse-DNS
// form).
std::optional<std::string> itunsmpb_tag(const AVFormatContext& ctx, const AVStream& stream) {
  for (const AVDictionary* dict : {static_cast<const AVDictionary*>(ctx.metadata),
                                   static_cast<const AVDictionary*>(stream.metadata)}) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dict, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
      const std::string_view key = entry->key;
      if (key.size() < 8) continue;
      const std::string_view tail = key.substr(key.size() - 8);
      const bool named = strncasecmp(tail.data(), "iTunSMPB", 8) == 0 &&
                         (key.size() == 8 || key[key.size() - 9] == ':');
      if (named) return std::string(entry->value);
    }
  }
  return std::nullopt;
}

// Interleaved floats of one decoded frame, mixed down to their mean, in
// `out` (replacing what it held).
std::expected<void, std::string> frame_to_mono(const AVFrame& frame,
                                               std::unique_ptr<SwrContext, SwrFree>& swr,
                                               int& swr_format, AVChannelLayout& swr_layout,
                                               std::vector<float>& interleaved,
                                               std::vector<float>& out) {
  const int channels = std::max(frame.ch_layout.nb_channels, 1);
  if (!swr || swr_format != frame.format ||
      av_channel_layout_compare(&swr_layout, &frame.ch_layout) != 0) {
    SwrContext* made = nullptr;
    AVChannelLayout layout = frame.ch_layout;
    AVChannelLayout mono_fallback;
    if (layout.nb_channels <= 0) {
      av_channel_layout_default(&mono_fallback, 1);
      layout = mono_fallback;
    }
    const int rate = frame.sample_rate > 0 ? frame.sample_rate : 16000;
    int r = swr_alloc_set_opts2(&made, &layout, AV_SAMPLE_FMT_FLT, rate, &layout,
                                static_cast<AVSampleFormat>(frame.format), rate, 0, nullptr);
    if (r >= 0) r = swr_init(made);
    if (r < 0) {
      swr_free(&made);
      return std::unexpected(av_error_text(r));
    }
    swr.reset(made);
    swr_format = frame.format;
    av_channel_layout_uninit(&swr_layout);
    av_channel_layout_copy(&swr_layout, &frame.ch_layout);
  }
  interleaved.resize(static_cast<std::size_t>(frame.nb_samples) *
                     static_cast<std::size_t>(channels));
  auto* out_planes = reinterpret_cast<std::uint8_t*>(interleaved.data());
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int planes = av_sample_fmt_is_planar(format) ? channels : 1;
  std::vector<const std::uint8_t*> in(frame.extended_data, frame.extended_data + planes);
  const int converted =
      swr_convert(swr.get(), &out_planes, frame.nb_samples, in.data(), frame.nb_samples);
  if (converted < 0) return std::unexpected(av_error_text(converted));
  out.clear();
  for (int i = 0; i < converted; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c)
      sum += interleaved[static_cast<std::size_t>(i * channels + c)];
    out.push_back(sum / static_cast<float>(channels));
  }
  return {};
}

}  // namespace

std::optional<std::string> extension_hint(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!common::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::optional<GaplessInfo> parse_itunsmpb(std::string_view value) {
  std::vector<std::uint64_t> fields;
  std::size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && std::isspace(static_cast<unsigned char>(value[at]))) ++at;
    if (at == value.size()) break;
    std::size_t end = at;
    while (end < value.size() && !std::isspace(static_cast<unsigned char>(value[end]))) ++end;
    std::string_view field = value.substr(at, end - at);
    if (field.starts_with('+')) field.remove_prefix(1);
    std::uint64_t number = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), number, 16);
    if (field.empty() || ec != std::errc() || ptr != field.data() + field.size())
      return std::nullopt;
    fields.push_back(number);
    at = end;
  }
  if (fields.size() < 4) return std::nullopt;
  GaplessInfo info{fields[1], std::nullopt};
  if (fields[3] != 0) info.total = fields[3];
  return info;
}

namespace {

using import_detail::Conditioner;
using import_detail::FileSource;
using import_detail::KeepAll;
using import_detail::MemorySource;
using import_detail::MonoSink;
using import_detail::open_file_source;

// The track's length as its container states it (the track's own, else
// the file's), 0 when it states none.
double stated_seconds(const AVFormatContext& ctx, const AVStream& stream) {
  if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0)
    return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  if (ctx.duration > 0) return static_cast<double>(ctx.duration) / AV_TIME_BASE;
  return 0;
}

// Whether the file's bytes could hold the stated length. Only PCM says
// exactly what a second costs, and only a PCM header (WAV) is a size a
// writer puts down before the audio: one that died first leaves a header
// claiming hours over a short file, which is no reason to refuse it. The
// compressed containers state what their last page, frame count or byte
// count gives, and are taken at their word (their nominal bit rates say
// little: Vorbis silence runs at a thirtieth of its own).
bool stated_length_fits(const AVCodecParameters& par, double seconds, std::uint64_t file_bytes) {
  const int bits = av_get_exact_bits_per_sample(par.codec_id);
  if (bits <= 0) return true;
  const double bytes_per_second = static_cast<double>(bits) / 8.0 * std::max(par.sample_rate, 1) *
                                  std::max(par.ch_layout.nb_channels, 1);
  return seconds * bytes_per_second <= static_cast<double>(file_bytes);
}

// The custom I/O context over the source, from where the source stands.
std::unique_ptr<AVIOContext, IoContextFree> open_io(IoState& state) {
  constexpr int kBufferSize = 64 * 1024;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
  if (buffer == nullptr) return nullptr;
  std::unique_ptr<AVIOContext, IoContextFree> io(
      avio_alloc_context(buffer, kBufferSize, 0, &state, read_packet, nullptr, seek_packet));
  if (!io) av_free(buffer);
  return io;
}

// The demuxer of `format` over the I/O context, held to the allowed
// demuxers, protocols and decoders; the FFmpeg error code when it does not
// open.
std::expected<std::unique_ptr<AVFormatContext, FormatFree>, int> open_demuxer(
    AVIOContext& io, const std::string& url, const AVInputFormat* format) {
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return std::unexpected(AVERROR(ENOMEM));
  raw->pb = &io;
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->format_whitelist = av_strdup(kDemuxers);
  raw->protocol_whitelist = av_strdup("file");
  raw->codec_whitelist = av_strdup(decoder_whitelist().c_str());
  // avformat_open_input frees the context on failure.
  if (int r = avformat_open_input(&raw, url.c_str(), format, nullptr); r < 0)
    return std::unexpected(r);
  return std::unique_ptr<AVFormatContext, FormatFree>(raw);
}

// Whether the track's packets, read without decoding them, last longer
// than `limit` seconds: what a length guessed from the bit rate (MP3
// without a frame count, ADTS AAC) cannot tell, since a variable-rate
// file's first frames say little of the rest. Read through a demuxer of
// its own, the source put back where it stood; none when the packets do
// not say how long they last.
std::optional<bool> packets_run_past(ByteSource& source, const std::string& url,
                                     const AVInputFormat* format, int index, double limit) {
  const std::uint64_t resume = source.position();
  std::optional<bool> past;
  if (source.seek(0)) {
    IoState state{&source, std::nullopt};
    auto io = open_io(state);
    auto ctx = io ? open_demuxer(*io, url, format)
                  : std::expected<std::unique_ptr<AVFormatContext, FormatFree>, int>(
                        std::unexpected(AVERROR(ENOMEM)));
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (ctx && packet && index < static_cast<int>((*ctx)->nb_streams)) {
      const double unit = av_q2d((*ctx)->streams[index]->time_base);
      double seconds = 0;
      past = false;
      while (av_read_frame(ctx->get(), packet.get()) >= 0) {
        const bool ours = packet->stream_index == index;
        const std::int64_t duration = packet->duration;
        av_packet_unref(packet.get());
        if (!ours) continue;
        if (duration <= 0 || unit <= 0) {
          past.reset();
          break;
        }
        seconds += static_cast<double>(duration) * unit;
        if (seconds > limit) {
          past = true;
          break;
        }
      }
    }
  }
  (void)source.seek(resume);
  return past;
}

// Whether the bytes alone, the name's hint left out, read as one of the
// allowed formats.
bool recognised_by_content(ByteSource& source) {
  if (!source.seek(0)) return false;
  IoState state{&source, std::nullopt};
  auto io = open_io(state);
  if (!io) return false;
  const AVInputFormat* format = nullptr;
  const int r = av_probe_input_buffer2(io.get(), &format, "", nullptr, 0, 0);
  return r >= 0 && format != nullptr && av_match_list(format->name, kDemuxers, ',') > 0;
}

std::expected<void, AudioImportError> decode_mono(ByteSource& source,
                                                  const std::optional<std::string>& hint,
                                                  MonoSink& sink) {
  quiet_ffmpeg();
  if (source.size() > kMaxFileBytes) {
    return std::unexpected(
        AudioImportError::decode("limit reached: files over 2 GiB are not imported"));
  }
  // No reader recognises no bytes; probed under the name's reader, an empty
  // file gave whatever that reader says of a stream ending at once
  // ("Invalid argument", "End of file").
  if (source.size() == 0) return std::unexpected(AudioImportError::decode(std::string(kNoReader)));
  IoState state{&source, std::nullopt};
  auto io = open_io(state);
  if (!io) return std::unexpected(AudioImportError::decode(av_error_text(AVERROR(ENOMEM))));
  const std::string url = hint ? "import." + *hint : "";
  auto io_or = [&](int code) {
    if (state.error) return AudioImportError::decode(state.error->display());
    return AudioImportError::decode(av_error_text(code));
  };

  // Probed among every reader, then held to the allowed ones: a playlist
  // or a text file is no import, whatever else could read it.
  const AVInputFormat* format = nullptr;
  if (int r = av_probe_input_buffer2(io.get(), &format, url.c_str(), nullptr, 0, 0);
      r < 0 || format == nullptr) {
    if (state.error) return std::unexpected(io_or(r));
    return std::unexpected(AudioImportError::decode(std::string(kNoReader)));
  }
  if (av_match_list(format->name, kDemuxers, ',') <= 0) {
    return std::unexpected(AudioImportError::decode(std::string(kNoReader)));
  }

  auto opened = open_demuxer(*io, url, format);
  if (!opened) {
    // Bytes that only the name's reader took (a text renamed .mp3) are no
    // format at all, not a damaged one.
    if (!state.error && !recognised_by_content(source))
      return std::unexpected(AudioImportError::decode(std::string(kNoReader)));
    return std::unexpected(io_or(opened.error()));
  }
  std::unique_ptr<AVFormatContext, FormatFree> ctx = std::move(*opened);
  (void)avformat_find_stream_info(ctx.get(), nullptr);

  int index = -1;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (index < 0) return std::unexpected(AudioImportError::decode("no audio track"));
  const AVStream& stream = *ctx->streams[index];
  const AVCodecParameters& par = *stream.codecpar;
  const std::uint32_t rate =
      par.sample_rate > 0 ? static_cast<std::uint32_t>(par.sample_rate) : 16000;

  const AVCodec* codec = codec_allowed(par.codec_id) ? avcodec_find_decoder(par.codec_id) : nullptr;
  if (codec == nullptr) return std::unexpected(AudioImportError::decode(std::string(kNoCodec)));
  // A file whose container says, believably, that it runs past the cap is
  // refused before any of it is decoded; one that does not say (or says
  // what its bytes cannot hold) meets the cap below, as it is decoded. A
  // length guessed from the bit rate is checked against the packets first.
  const double stated = stated_seconds(*ctx, stream);
  if (stated > static_cast<double>(kMaxSeconds) && stated_length_fits(par, stated, source.size())) {
    const bool guessed = ctx->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    if (!guessed || packets_run_past(source, url, ctx->iformat, index,
                                     static_cast<double>(kMaxSeconds)) == true)
      return std::unexpected(AudioImportError::decode(std::string(kOverTheCap)));
  }
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected(AudioImportError::decode(av_error_text(AVERROR(ENOMEM))));
  if (int r = avcodec_parameters_to_context(decoder.get(), &par); r < 0) {
    return std::unexpected(AudioImportError::decode(av_error_text(r)));
  }
  // The priming is trimmed below, once: the decoder hands out every sample
  // and its skip hints are ignored. Opus alone is left to trim itself: its
  // pre-skip (312 samples from libopus) and the end its last page states
  // are part of the stream, and without them every Opus file came out that
  // much late and long.
  if (par.codec_id != AV_CODEC_ID_OPUS) decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  if (int r = avcodec_open2(decoder.get(), codec, nullptr); r < 0) {
    return std::unexpected(AudioImportError::decode(av_error_text(r)));
  }

  GaplessInfo gapless{0, std::nullopt};
  if (par.codec_id == AV_CODEC_ID_AAC) {
    gapless.delay = kDefaultAacDelay;
    if (auto tag = itunsmpb_tag(*ctx, stream)) {
      if (auto parsed = parse_itunsmpb(*tag)) gapless = *parsed;
    }
  }

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame)
    return std::unexpected(AudioImportError::decode(av_error_text(AVERROR(ENOMEM))));
  std::unique_ptr<SwrContext, SwrFree> swr;
  int swr_format = -1;
  AVChannelLayout swr_layout{};
  std::vector<float> interleaved;
  std::vector<float> mono;
  // Samples decoded (the 8-hour cap counts the priming too) and handed to
  // the sink: the priming is dropped from the front, and a stated total
  // ends the audio there.
  std::uint64_t decoded = 0;
  std::uint64_t kept = 0;
  // The 8-hour cap in seconds of audio, whatever rates the frames come at:
  // those decoded at the current rate, and the seconds before them.
  std::uint32_t part_rate = rate;
  std::uint64_t part_decoded = 0;
  double earlier_seconds = 0;
  sink.begin(rate, stated);
  auto hand_on = [&](std::span<const float> piece) {
    const std::uint64_t before = decoded - piece.size();
    if (before < gapless.delay) {
      piece = piece.subspan(
          static_cast<std::size_t>(std::min<std::uint64_t>(gapless.delay - before, piece.size())));
    }
    if (gapless.total) {
      const std::uint64_t room = *gapless.total - std::min(kept, *gapless.total);
      piece = piece.first(static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size())));
    }
    if (piece.empty()) return;
    sink.take(piece);
    kept += piece.size();
  };

  // A damaged stretch costs its own packets only: the demuxer finds its way
  // back on the next read and the decoder on the next packet. Only the
  // source's own read faults and a lack of memory end the decode.
  std::uint64_t damaged = 0;
  std::optional<int> first_damage;
  auto note_damage = [&](int code) {
    ++damaged;
    if (!first_damage) first_damage = code;
  };

  auto drain = [&]() -> std::expected<void, AudioImportError> {
    for (;;) {
      const int r = avcodec_receive_frame(decoder.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r == AVERROR(ENOMEM)) return std::unexpected(AudioImportError::decode(av_error_text(r)));
      if (r < 0) {
        note_damage(r);
        if (r == AVERROR_INVALIDDATA) continue;
        return {};
      }
      const int frame_rate = frame->sample_rate;
      auto converted = frame_to_mono(*frame, swr, swr_format, swr_layout, interleaved, mono);
      av_frame_unref(frame.get());
      if (!converted) return std::unexpected(AudioImportError::decode(converted.error()));
      if (frame_rate > 0 && static_cast<std::uint32_t>(frame_rate) != part_rate) {
        earlier_seconds += static_cast<double>(part_decoded) / part_rate;
        part_rate = static_cast<std::uint32_t>(frame_rate);
        part_decoded = 0;
        sink.change_rate(part_rate);
      }
      decoded += mono.size();
      part_decoded += mono.size();
      if (static_cast<double>(part_decoded) >
          (static_cast<double>(kMaxSeconds) - earlier_seconds) * part_rate) {
        return std::unexpected(AudioImportError::decode(std::string(kOverTheCap)));
      }
      hand_on(mono);
    }
  };

  std::expected<void, AudioImportError> outcome;
  std::int64_t failed_at = -1;
  int failures_there = 0;
  for (;;) {
    const int r = av_read_frame(ctx.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      if (state.error || r == AVERROR(ENOMEM)) {
        outcome = std::unexpected(io_or(r));
        break;
      }
      // A reader that cannot get past the damage ends the stream there,
      // keeping what came before.
      const std::int64_t at = avio_tell(ctx->pb);
      failures_there = at == failed_at ? failures_there + 1 : 1;
      failed_at = at;
      note_damage(r);
      if (failures_there >= kStuckReadLimit) break;
      continue;
    }
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent == AVERROR(ENOMEM)) {
      outcome = std::unexpected(AudioImportError::decode(av_error_text(sent)));
      break;
    }
    if (sent < 0 && sent != AVERROR(EAGAIN)) note_damage(sent);
    if (outcome = drain(); !outcome) break;
  }
  if (outcome && avcodec_send_packet(decoder.get(), nullptr) >= 0) outcome = drain();
  if (outcome && damaged > 0) {
    // Nothing good at all (or only the encoder's priming, which a lucky
    // frame of noise also gives): the damage is the answer, not "no audio".
    if (kept == 0) {
      outcome = std::unexpected(AudioImportError::decode(av_error_text(*first_damage)));
    } else {
      TAMSU_WARN(kTarget, "import audio: skipped {} damaged packet(s) ({}); kept the rest", damaged,
                 av_error_text(*first_damage));
    }
  }
  av_channel_layout_uninit(&swr_layout);
  if (!outcome) return std::unexpected(outcome.error());
  if (kept == 0) {
    // Empty audio only when the bytes themselves are one of the formats:
    // a reader chosen by the name alone takes a text or an archive as a
    // track without packets.
    if (damaged == 0 && !recognised_by_content(source))
      return std::unexpected(AudioImportError::decode(std::string(kNoReader)));
    return std::unexpected(AudioImportError::no_audio());
  }
  return {};
}

}  // namespace

std::expected<DecodedAudio, AudioImportError> decode_audio_stream(
    ByteSource& source, const std::optional<std::string>& hint) {
  KeepAll all;
  if (auto done = decode_mono(source, hint, all); !done) return std::unexpected(done.error());
  return all.take_audio();
}

std::expected<ConditionedAudio, AudioImportError> decode_conditioned_stream(
    ByteSource& source, const std::optional<std::string>& hint) {
  Conditioner conditioner;
  if (auto done = decode_mono(source, hint, conditioner); !done)
    return std::unexpected(done.error());
  return conditioner.finish();
}

std::expected<DecodedAudio, AudioImportError> open_and_decode_audio(const fs::path& path) {
  auto source = open_file_source(path);
  if (!source) return std::unexpected(source.error());
  return decode_audio_stream(*source, extension_hint(path));
}

std::expected<ConditionedAudio, AudioImportError> decode_audio_file(const fs::path& path) {
  auto source = open_file_source(path);
  if (!source) return std::unexpected(source.error());
  return decode_conditioned_stream(*source, extension_hint(path));
}

std::expected<ConditionedAudio, AudioImportError> decode_audio_bytes(
    std::span<const std::uint8_t> bytes, const std::optional<std::string>& hint) {
  MemorySource source(bytes);
  return decode_conditioned_stream(source, hint);
}

ConditionedAudio condition_imported_audio(const DecodedAudio& audio) {
  Conditioner conditioner;
  conditioner.begin(audio.sample_rate,
                    static_cast<double>(audio.samples.size()) / std::max(audio.sample_rate, 1u));
  conditioner.take(audio.samples);
  return conditioner.finish();
}

}  // namespace tamsu::recording
