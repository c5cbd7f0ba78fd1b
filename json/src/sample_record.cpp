/*
 * Maps Sample and its nested Link to JSON and back. The writers fix the member order by the order
 * of their calls, while the readers get an index from read_record and switch on it, so input
 * members may come in any order. The spec tables hold the names and presence rules that
 * read_record applies.
 */
#include "sample_record.hpp"

namespace tamsu::json::sample {
namespace {

// Follows the order of Side: the writer indexes it by the enumerator, and the reader casts the
// index found back to Side.
constexpr std::string_view kSideSpellings[] = {"room", "remote"};

// These values are positions in kLinkFields, so both must change together. The table order is also
// the order of the list form, as in ["cal", null, 9].
enum LinkField : size_t { kProvider, kRecurrenceId, kPlannedStart };
constexpr Field kLinkFields[] = {
    {"provider"},
    {"recurrence_id", Presence::Optional},
    {"planned_start"},
};
constexpr RecordSpec kLinkSpec{"Link", kLinkFields};

// Positions in kSampleFields, so a field added to one needs the same place in the other.
enum SampleField : size_t {
  kIndex,
  kTitle,
  kSide,
  kWindows,
  kLink,
  kWavRelative,
  kConfidence,
  kSealed
};
constexpr Field kSampleFields[] = {
    {"index"},      {"title", Presence::Optional},   {"side"},
    {"windows"},    {"link", Presence::Optional},    {"wav_relative"},
    {"confidence"}, {"sealed", Presence::Defaulted},
};
constexpr RecordSpec kSampleSpec{"Sample", kSampleFields};

}  // namespace

void write_link(Writer& w, const Link& link) {
  w.begin_object();
  w.member("provider", link.provider);
  w.member("recurrence_id", link.recurrence_id);
  w.member("planned_start", link.planned_start);
  w.end_object();
}

void read_link(Reader& r, Link& link) {
  r.read_record(kLinkSpec, [&](size_t field) {
    switch (field) {
      case kProvider:
        link.provider = r.read_string();
        break;
      case kRecurrenceId:
        link.recurrence_id = r.read_optional([&] { return r.read_string(); });
        break;
      case kPlannedStart:
        link.planned_start = r.read_i64();
        break;
    }
  });
}

void write_sample(Writer& w, const Sample& sample) {
  w.begin_object();
  w.member("index", sample.index);
  w.member("title", sample.title);
  w.member("side", kSideSpellings[static_cast<size_t>(sample.side)]);
  w.key("windows");
  w.write_list(sample.windows, [](Writer& out, const std::array<uint32_t, 2>& window) {
    out.begin_list();
    out.write_u32(window[0]);
    out.write_u32(window[1]);
    out.end_list();
  });
  // An absent link is left out, while an absent title is written as null; both read back as empty.
  if (sample.link) {
    w.key("link");
    write_link(w, *sample.link);
  }
  w.key("wav_relative");
  w.write_path(sample.wav_relative);
  w.member("confidence", sample.confidence);
  // The place of this call fixes where unknown members land, between confidence and sealed.
  w.write_other_members(sample.other_members);
  w.member("sealed", sample.sealed);
  w.end_object();
}

void read_sample(Reader& r, Sample& sample) {
  r.read_record(
      kSampleSpec,
      [&](size_t field) {
        switch (field) {
          case kIndex:
            sample.index = r.read_u32();
            break;
          case kTitle:
            sample.title = r.read_optional([&] { return r.read_string(); });
            break;
          case kSide:
            sample.side = static_cast<Side>(r.read_enum(kSideSpellings));
            break;
          case kWindows:
            r.read_list([&] {
              auto& window = sample.windows.emplace_back();
              // The tuple read demands exactly two elements, which keeps i within the array.
              r.read_tuple(2, [&](size_t i) { window[i] = r.read_u32(); });
            });
            break;
          case kLink:
            sample.link = r.read_optional([&] {
              Link link;
              read_link(r, link);
              return link;
            });
            break;
          case kWavRelative:
            sample.wav_relative = r.read_path();
            break;
          case kConfidence:
            sample.confidence = r.read_f32();
            break;
          case kSealed:
            sample.sealed = r.read_bool();
            break;
        }
      },
      &sample.other_members);
}

}  // namespace tamsu::json::sample
