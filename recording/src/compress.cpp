#include "tamsu/recording/compress.hpp"

#include <opus/opus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "session_files.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/process_exists.hpp"
#include "tamsu/recording/ogg.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

constexpr std::uint32_t kOpusRate = 16000;
constexpr std::size_t kFrameSamples = 320;     // 20 ms per channel
constexpr std::size_t kMaxPacketBytes = 4000;  // one encoded frame
constexpr std::size_t kMaxDecodeFrame = 1920;  // 120 ms, the longest Opus frame
// A page ends after a second of packets at the most, as common muxers keep
// it; pages of 255 packets (5.1 s) make opusinfo warn of a high muxing delay.
constexpr std::size_t kPacketsPerPage = 50;
constexpr std::uint32_t kFallbackSerial = 0x7C3B0E19;
// Granule positions count 48 kHz samples: three a 16 kHz sample.
constexpr std::size_t kGranulePerSample = 48000 / kOpusRate;

RecordingError io_at(const fs::path& path, std::string text,
                     IoErrorKind kind = IoErrorKind::Other) {
  return RecordingError::io(path, IoError::with_message(kind, std::move(text)));
}

// "{label}: {libopus's text}", with codes below -7 reported as -8 (unknown).
std::string opus_failure(std::string_view label, int code) {
  return fmt::format("{}: {}", label, opus_strerror(code < -7 ? -8 : code));
}

struct EncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
struct DecoderDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

std::uint32_t stream_serial(const common::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return kFallbackSerial;
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return nanos == 0 ? kFallbackSerial : static_cast<std::uint32_t>(nanos);
}

// `pre_skip` in 48 kHz samples: the encoder's lookahead, which a decoder
// drops from the start.
std::vector<std::uint8_t> identification_header(std::uint8_t channels, std::uint16_t pre_skip) {
  std::vector<std::uint8_t> head(19, 0);
  std::memcpy(head.data(), "OpusHead", 8);
  head[8] = 1;
  head[9] = channels;
  head[10] = static_cast<std::uint8_t>(pre_skip & 0xFF);
  head[11] = static_cast<std::uint8_t>(pre_skip >> 8);
  // Output gain and mapping family stay 0.
  head[12] = static_cast<std::uint8_t>(kOpusRate & 0xFF);
  head[13] = static_cast<std::uint8_t>((kOpusRate >> 8) & 0xFF);
  return head;
}

std::vector<std::uint8_t> comment_header() {
  std::vector<std::uint8_t> tags(21, 0);
  std::memcpy(tags.data(), "OpusTags", 8);
  tags[8] = 5;
  std::memcpy(tags.data() + 12, "Tamsu", 5);
  return tags;
}

// A chunk track that cannot be read counts as missing; the chunk is then
// padded or kept as silence.
std::optional<audio::WavSamples> read_samples(const fs::path& path) {
  auto track = audio::read_wav_samples(path);
  if (!track) return std::nullopt;
  return std::move(*track);
}

std::optional<audio::WavSamples> read_optional(const fs::path& session_dir,
                                               std::string_view relative) {
  auto path = records::join_relative_path(session_dir, relative);
  if (!path) return std::nullopt;
  return read_samples(*path);
}

// Saturates at the largest count instead of wrapping round to a short one.
std::uint64_t recorded_length(const records::ChunkManifest& chunk, std::uint32_t rate) {
  if (chunk.audio_samples) return *chunk.audio_samples;
  if (chunk.duration_seconds) {
    return rate != 0 && *chunk.duration_seconds > UINT64_MAX / rate
               ? UINT64_MAX
               : *chunk.duration_seconds * rate;
  }
  return 0;
}

std::int16_t apply_gain(std::int16_t sample, float gain) {
  const float scaled = std::round(static_cast<float>(sample) * gain);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::atomic<std::uint64_t> temp_counter{0};

// The process id in the name of a build's temporary file,
// "meeting.opus.{pid}.{n}.tmp", when the name is one.
std::optional<pid_t> temp_owner(std::string_view name) {
  constexpr std::string_view kPrefix = "meeting.opus.";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string_view count = name.substr(dot + 1);
  if (count.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dot, pid);
  if (ec != std::errc() || end != name.data() + dot || pid <= 0) return std::nullopt;
  return pid;
}

// A build that was killed leaves its temporary file behind, as large as the
// meeting's audio; the next build of the folder removes those whose process
// is gone. Files of a live process (this one included) may still be written.
void remove_abandoned_temps(const fs::path& session_dir) {
  std::error_code ec;
  for (fs::directory_iterator entry(session_dir, ec), end; !ec && entry != end;
       entry.increment(ec)) {
    const auto owner = temp_owner(entry->path().filename().native());
    if (!owner || *owner == ::getpid()) continue;
    if (common::process_exists(static_cast<std::uint32_t>(*owner))) continue;
    (void)syncsafe::remove_file_retrying(entry->path());
  }
}

// The running sums behind `loudness_gain`, so a track can be measured as it
// is read; samples left out count as silence through `count`.
struct LoudnessSum {
  double squares = 0;
  std::int32_t peak = 0;

  void add(std::int16_t s) {
    squares += static_cast<double>(s) * s;
    peak = std::max(peak, std::abs(static_cast<std::int32_t>(s)));
  }

  float gain(std::size_t count) const {
    if (count == 0) return 1.0f;
    const float rms =
        static_cast<float>(std::sqrt(squares / static_cast<double>(count))) / 32767.0f;
    if (rms <= 0.0001f) return 1.0f;
    const float to_target = 0.1f / rms;
    const float peak_level = static_cast<float>(peak) / 32767.0f;
    return peak_level > 0 ? std::min(to_target, 0.95f / peak_level) : to_target;
  }
};

}  // namespace

std::uint32_t nearest_opus_bitrate_kbps(std::uint32_t requested_kbps) {
  constexpr std::array<std::uint32_t, 5> kRates = {16, 20, 24, 32, 48};
  std::uint32_t best = kRates[0];
  std::uint64_t best_distance = UINT64_MAX;
  for (std::uint32_t rate : kRates) {
    const std::uint64_t distance =
        rate > requested_kbps ? rate - requested_kbps : requested_kbps - rate;
    if (distance < best_distance) {
      best = rate;
      best_distance = distance;
    }
  }
  return best;
}

float loudness_gain(std::span<const std::int16_t> samples) {
  LoudnessSum sum;
  for (std::int16_t s : samples) sum.add(s);
  return sum.gain(samples.size());
}

Result<std::uint64_t> encode_ogg_opus(std::span<const std::int16_t> samples, std::uint8_t channels,
                                      std::uint32_t sample_rate, std::uint32_t requested_kbps,
                                      const fs::path& temp_path, const fs::path& final_path,
                                      const common::Clock& clock) {
  if (samples.empty()) return std::unexpected(io_at(temp_path, "no audio samples to encode"));
  if (sample_rate != kOpusRate) {
    return std::unexpected(io_at(
        temp_path, fmt::format("Opus encoder requires {} Hz; got {} Hz", kOpusRate, sample_rate),
        IoErrorKind::InvalidInput));
  }
  const int encoder_channels = channels == 2 ? 2 : 1;
  int code = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(opus_encoder_create(
      static_cast<opus_int32>(kOpusRate), encoder_channels, OPUS_APPLICATION_VOIP, &code));
  if (code != OPUS_OK || !encoder) {
    return std::unexpected(
        io_at(temp_path, "opus init: " + opus_failure("opus_encoder_create", code)));
  }
  const auto bitrate = static_cast<opus_int32>(nearest_opus_bitrate_kbps(requested_kbps) * 1000);
  if (code = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(bitrate)); code < 0) {
    return std::unexpected(io_at(
        temp_path, "opus bitrate: " +
                       opus_failure("opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST)", code)));
  }
  if (code = opus_encoder_ctl(encoder.get(), OPUS_SET_VBR(1)); code < 0) {
    return std::unexpected(
        io_at(temp_path,
              "opus vbr: " + opus_failure("opus_encoder_ctl(ffi :: OPUS_SET_VBR_REQUEST)", code)));
  }

  // The decoded audio runs the encoder's lookahead late: the header tells
  // decoders to drop it, and the input is followed by as much silence, so
  // that its last samples come out of the encoder.
  opus_int32 lookahead = 0;
  if (opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)) < 0 || lookahead < 0 ||
      static_cast<std::size_t>(lookahead) > kMaxDecodeFrame)
    lookahead = 0;
  const auto delay = static_cast<std::size_t>(lookahead);
  const auto pre_skip = static_cast<std::uint16_t>(kGranulePerSample * delay);

  auto writer = sealfile::create_session_file_locked(temp_path, final_path, std::nullopt);
  if (!writer) return std::unexpected(RecordingError::io(temp_path, std::move(writer.error())));
  OggPageWriter pages(stream_serial(clock), [&writer](std::span<const std::uint8_t> page) {
    return sealfile::writer_write_all(*writer, page);
  });

  if (auto done = pages.write_packet(
          identification_header(static_cast<std::uint8_t>(encoder_channels), pre_skip), 0,
          OggPacketEnd::Page);
      !done) {
    return std::unexpected(io_at(temp_path, "ogg head: " + done.error().display()));
  }
  if (auto done = pages.write_packet(comment_header(), 0, OggPacketEnd::Page); !done) {
    return std::unexpected(io_at(temp_path, "ogg tags: " + done.error().display()));
  }

  const std::size_t run = static_cast<std::size_t>(encoder_channels) * kFrameSamples;
  const std::size_t per_channel = samples.size() / static_cast<std::size_t>(encoder_channels);
  const std::size_t packets = (per_channel + delay + kFrameSamples - 1) / kFrameSamples;
  // The last packet ends the input (the lookahead after it is pre-skipped).
  const auto end_granule = static_cast<std::int64_t>(kGranulePerSample * per_channel + pre_skip);
  std::array<unsigned char, kMaxPacketBytes> packet{};
  std::int64_t k = 0;
  for (std::size_t p = 0; p < packets; ++p) {
    const std::size_t at = p * run;
    std::vector<opus_int16> frame(run, 0);
    if (at < samples.size()) {
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at),
                  std::min(run, samples.size() - at), frame.begin());
    }
    const opus_int32 length =
        opus_encode(encoder.get(), frame.data(), static_cast<int>(kFrameSamples), packet.data(),
                    static_cast<opus_int32>(packet.size()));
    if (length < 0)
      return std::unexpected(
          io_at(temp_path, "opus encode: " + opus_failure("opus_encode", length)));
    ++k;
    const bool last = p + 1 == packets;
    const std::int64_t granule = last ? end_granule : 960 * k;
    const OggPacketEnd end = last                             ? OggPacketEnd::Stream
                             : (p + 1) % kPacketsPerPage == 0 ? OggPacketEnd::Page
                                                              : OggPacketEnd::None;
    std::vector<std::uint8_t> bytes(packet.begin(), packet.begin() + length);
    if (auto done = pages.write_packet(bytes, granule, end); !done) {
      return std::unexpected(io_at(temp_path, "ogg packet: " + done.error().display()));
    }
  }

  auto file = sealfile::finish_session_file_writer(std::move(*writer));
  if (!file) return std::unexpected(RecordingError::io(temp_path, std::move(file.error())));
  if (auto synced = file->sync(); !synced)
    return std::unexpected(RecordingError::io(temp_path, std::move(synced.error())));
  if (auto closed = file->close(); !closed)
    return std::unexpected(RecordingError::io(temp_path, std::move(closed.error())));
  struct stat info {};
  if (::stat(temp_path.c_str(), &info) != 0) return std::uint64_t{0};
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::uint64_t> build_meeting_opus(const fs::path& session_dir,
                                         const records::SessionManifest& manifest,
                                         std::uint32_t requested_kbps, const common::Clock& clock,
                                         const std::function<bool()>& still_fits) {
  std::vector<records::ChunkManifest> chunks = manifest.chunks;
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const records::ChunkManifest& a, const records::ChunkManifest& b) {
                     return a.index < b.index;
                   });
  const bool stereo = manifest.recording_kind != "phone_room";
  const std::uint32_t manifest_rate = manifest.sample_rate == 0 ? kOpusRate : manifest.sample_rate;

  // The interleaved input is the only buffer of the whole session: each
  // chunk's tracks go into it as they are read and the gains come from
  // running sums, so a long session is held once, not three times over.
  const std::size_t channels = stereo ? 2 : 1;
  std::uint64_t expected = 0;
  for (const auto& chunk : chunks) expected += recorded_length(chunk, manifest_rate);
  // Room for what the manifest announces, up to 9 hours; beyond that the
  // buffer grows as read.
  const std::uint64_t most = std::uint64_t{9} * 3600 * manifest_rate;
  std::vector<std::int16_t> input;
  input.reserve(static_cast<std::size_t>(std::min(expected, most)) * channels);
  LoudnessSum mic_sum;
  LoudnessSum system_sum;
  std::uint32_t rate = kOpusRate;
  bool any_read = false;
  for (const auto& chunk : chunks) {
    // The most finished microphone track the chunk has that reads: a
    // denoised or echo-cancelled file that is damaged gives way to the one
    // it was made from, not to silence.
    std::optional<audio::WavSamples> mic_track;
    if (auto denoised = existing_session_file(session_dir, chunk.mic_dn_wav_relative))
      mic_track = read_samples(*denoised);
    if (!mic_track) {
      if (auto cancelled = existing_session_file(session_dir, chunk.mic_aec_wav_relative))
        mic_track = read_samples(*cancelled);
    }
    if (!mic_track) mic_track = read_optional(session_dir, chunk.mic_wav_relative);
    std::optional<audio::WavSamples> system_track;
    if (stereo) system_track = read_optional(session_dir, chunk.system_wav_relative);

    std::size_t n = 0;
    if (!mic_track && !system_track) {
      // Unreadable: keep the chunk's place on the timeline so that what
      // follows stays where the transcript puts it. A length that would
      // take the session past the 9 hours the buffer is sized for is not
      // one a recording has (a manifest's damaged or foreign count): the
      // chunk is left out rather than held as that much silence.
      const std::uint64_t held = input.size() / channels;
      const std::uint64_t length = recorded_length(chunk, manifest_rate);
      n = held < most && length <= most - held ? static_cast<std::size_t>(length) : 0;
    } else {
      any_read = true;
      n = std::max(mic_track ? mic_track->samples.size() : 0,
                   system_track ? system_track->samples.size() : 0);
      rate = mic_track ? mic_track->sample_rate : system_track->sample_rate;
    }
    const std::size_t at = input.size();
    input.resize(at + n * channels, 0);
    const auto place = [&](const std::optional<audio::WavSamples>& track, std::size_t lane,
                           LoudnessSum& sum) {
      if (!track) return;
      std::size_t i = at + lane;
      for (const std::int16_t s : track->samples) {
        input[i] = s;
        sum.add(s);
        i += channels;
      }
    };
    place(mic_track, 0, mic_sum);
    if (stereo) place(system_track, 1, system_sum);
  }
  if (!any_read || input.empty()) {
    return std::unexpected(io_at(session_dir, "no audio to encode", IoErrorKind::NotFound));
  }

  const std::size_t frames = input.size() / channels;
  const float mic_gain = mic_sum.gain(frames);
  const float system_gain = stereo ? system_sum.gain(frames) : 1.0f;
  for (std::size_t i = 0; i < input.size(); i += channels) {
    if (mic_gain != 1.0f) input[i] = apply_gain(input[i], mic_gain);
    if (stereo && system_gain != 1.0f) input[i + 1] = apply_gain(input[i + 1], system_gain);
  }

  const fs::path final_path = session_dir / "meeting.opus";
  remove_abandoned_temps(session_dir);
  fs::path temp_path = final_path;
  temp_path.replace_extension(fmt::format("opus.{}.{}.tmp", ::getpid(), temp_counter.fetch_add(1)));
  auto encoded =
      encode_ogg_opus(input, stereo ? 2 : 1, rate, requested_kbps, temp_path, final_path, clock);
  if (!encoded) {
    (void)syncsafe::remove_file_retrying(temp_path);
    return std::unexpected(std::move(encoded.error()));
  }
  std::expected<void, IoError> renamed;
  bool fits = true;
  {
    // A deletion cannot come between: the rename either lands in the folder
    // or fails because the folder is gone, never races its removal.
    auto lifecycle = lock_session_lifecycle();
    fits = !still_fits || still_fits();
    if (fits) {
      auto lock = sealfile::lock_session_for_path(final_path);
      renamed = syncsafe::rename_retrying(temp_path, final_path);
    }
  }
  if (!fits) {
    (void)syncsafe::remove_file_retrying(temp_path);
    return std::unexpected(
        io_at(final_path, "session changed while it was encoded", IoErrorKind::Other));
  }
  if (!renamed) {
    (void)syncsafe::remove_file_retrying(temp_path);
    return std::unexpected(RecordingError::io(final_path, std::move(renamed.error())));
  }
  // The file is the session's audio once its chunks are gone: the rename
  // must outlast a power loss, not only the bytes it names.
  if (auto flushed = syncsafe::sync_folder_retrying(session_dir); !flushed)
    return std::unexpected(RecordingError::io(final_path, std::move(flushed.error())));
  return *encoded;
}

namespace {

// The granule position of the stream's last page (48 kHz frames), read from
// the last bytes: the page found there must end exactly at the end.
// Nothing when the end holds no whole page; the reader is put back at 0.
std::optional<std::int64_t> last_granule(sealfile::MediaReader& reader) {
  constexpr std::uint64_t kLongestPage = 27 + 255 + 255 * 255;
  const std::uint64_t total = reader.total_len();
  const std::uint64_t from = total > kLongestPage ? total - kLongestPage : 0;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(total - from));
  reader.seek_to(from);
  std::size_t have = 0;
  while (have < tail.size()) {
    auto got = reader.read(std::span(tail).subspan(have));
    if (!got || *got == 0) break;
    have += *got;
  }
  reader.seek_to(0);
  tail.resize(have);
  for (std::size_t at = have >= 27 ? have - 27 : 0; have >= 27; --at) {
    if (std::memcmp(tail.data() + at, "OggS", 4) == 0 && tail[at + 4] == 0) {
      const std::size_t segments = tail[at + 26];
      std::size_t length = 27 + segments;
      for (std::size_t i = 0; at + 27 + i < have && i < segments; ++i) length += tail[at + 27 + i];
      if (at + length == have) {
        std::uint64_t granule = 0;
        for (int b = 7; b >= 0; --b)
          granule = (granule << 8) | tail[at + 6 + static_cast<std::size_t>(b)];
        return static_cast<std::int64_t>(granule);
      }
    }
    if (at == 0) break;
  }
  return std::nullopt;
}

}  // namespace

Result<DecodedMeeting> decode_meeting_opus(const fs::path& path) {
  auto reader = sealfile::open_media_reader(path);
  if (!reader) return std::unexpected(RecordingError::io(path, std::move(reader.error())));
  // Room for every sample at once, from the stream's end, so that the
  // samples of a long meeting are not moved as they grow; a length no
  // Opus stream of this size can hold is not trusted.
  const std::optional<std::int64_t> granule = last_granule(*reader);
  OggPacketReader packets(
      [&reader](std::span<std::uint8_t> buffer) { return reader->read(buffer); });
  auto read_failed = [&path](OggReadError error) {
    return std::unexpected(io_at(path, fmt::format("ogg read: {}", ogg_read_error_text(error)),
                                 IoErrorKind::InvalidData));
  };

  auto head = packets.next_packet();
  if (!head) return read_failed(head.error());
  if (!*head) return std::unexpected(io_at(path, "empty opus stream", IoErrorKind::InvalidData));
  const std::vector<std::uint8_t>& id = **head;
  if (id.size() < 10 || std::memcmp(id.data(), "OpusHead", 8) != 0) {
    return std::unexpected(io_at(path, "not an Ogg-Opus stream", IoErrorKind::InvalidData));
  }
  // Other channel counts need a mapping table this decoder does not read;
  // decoding them as mono would scramble the tracks.
  const std::uint8_t channels = id[9];
  if (channels != 1 && channels != 2) {
    return std::unexpected(io_at(path, fmt::format("unsupported Opus channel count: {}", channels),
                                 IoErrorKind::InvalidData));
  }
  if (auto tags = packets.next_packet(); !tags) return read_failed(tags.error());

  int code = OPUS_OK;
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(
      opus_decoder_create(static_cast<opus_int32>(kOpusRate), channels, &code));
  if (code != OPUS_OK || !decoder) {
    return std::unexpected(
        io_at(path, "opus decoder: " + opus_failure("opus_decoder_create", code)));
  }
  DecodedMeeting decoded;
  decoded.channels = channels;
  // The encoder's lookahead at the start (48 kHz samples) is dropped, and
  // the last packet's padding after what the last granule position counts.
  const std::uint16_t pre_skip =
      id.size() >= 12 ? static_cast<std::uint16_t>(id[10] | id[11] << 8) : 0;
  std::uint64_t to_skip = pre_skip / kGranulePerSample;
  std::optional<std::uint64_t> counted;
  if (granule && *granule > 0 && *granule >= pre_skip)
    counted = (static_cast<std::uint64_t>(*granule) - pre_skip) / kGranulePerSample;
  if (counted) {
    const std::uint64_t frames = *counted + kMaxDecodeFrame;
    if (frames <= 256 * std::max<std::uint64_t>(reader->total_len(), 1)) {
      try {
        decoded.samples.reserve(static_cast<std::size_t>(frames * channels));
      } catch (const std::exception&) {
        // Grown as it decodes instead.
      }
    }
  }
  std::vector<opus_int16> buffer(static_cast<std::size_t>(channels) * kMaxDecodeFrame);
  for (;;) {
    auto packet = packets.next_packet();
    if (!packet) return read_failed(packet.error());
    if (!*packet) break;
    if ((*packet)->empty()) continue;
    const int frames =
        opus_decode(decoder.get(), (*packet)->data(), static_cast<opus_int32>((*packet)->size()),
                    buffer.data(), static_cast<int>(kMaxDecodeFrame), 0);
    if (frames < 0)
      return std::unexpected(io_at(path, "opus decode: " + opus_failure("opus_decode", frames)));
    const auto skipped = std::min<std::uint64_t>(to_skip, static_cast<std::uint64_t>(frames));
    to_skip -= skipped;
    decoded.samples.insert(decoded.samples.end(),
                           buffer.begin() + static_cast<std::ptrdiff_t>(skipped) * channels,
                           buffer.begin() + static_cast<std::ptrdiff_t>(frames) * channels);
  }
  // A granule position that counts more than was decoded, or less than all
  // but the last packet, is no end of this stream: every sample is kept.
  const std::uint64_t held = decoded.samples.size() / channels;
  if (counted && *counted <= held && held - *counted < kMaxDecodeFrame)
    decoded.samples.resize(static_cast<std::size_t>(*counted) * channels);
  return decoded;
}

std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> split_meeting_tracks(
    std::uint8_t channels, std::span<const std::int16_t> samples) {
  if (channels < 2) return {{samples.begin(), samples.end()}, {samples.begin(), samples.end()}};
  std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> tracks;
  tracks.first.reserve(samples.size() / 2 + 1);
  tracks.second.reserve(samples.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    tracks.first.push_back(samples[i]);
    tracks.second.push_back(samples[i + 1]);
  }
  if (samples.size() % 2 == 1) {
    tracks.first.push_back(samples.back());
    tracks.second.push_back(samples.back());
  }
  return tracks;
}

}  // namespace tamsu::recording
