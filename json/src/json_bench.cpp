// Reading and writing a 1 MB transcript-like document: straight into records
// from the buffer, into a value tree, and back out in both layouts.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sample_condition.hpp"
#include "tamsu/json/json.hpp"

namespace {

using namespace tamsu::json;

struct Word {
  std::string text;
  uint32_t start_ms = 0;
  uint32_t end_ms = 0;
  float probability = 0;
};

struct Segment {
  uint32_t start_ms = 0;
  uint32_t end_ms = 0;
  std::string speaker;
  std::string text;
  std::optional<float> confidence;
  std::vector<Word> words;
};

struct Transcript {
  uint32_t schema_version = 1;
  std::vector<Segment> segments;
  JsonValue::Object other_members;
};

enum WordField : size_t { kWordText, kWordStart, kWordEnd, kWordProbability };
constexpr Field kWordFields[] = {{"w"}, {"s"}, {"e"}, {"p"}};
constexpr RecordSpec kWordSpec{"Word", kWordFields};

enum SegmentField : size_t { kStart, kEnd, kSpeaker, kText, kConfidence, kWords };
constexpr Field kSegmentFields[] = {{"start_ms"},
                                    {"end_ms"},
                                    {"speaker"},
                                    {"text"},
                                    {"confidence", Presence::Optional},
                                    {"words", Presence::Defaulted}};
constexpr RecordSpec kSegmentSpec{"Segment", kSegmentFields};

enum TranscriptField : size_t { kSchemaVersion, kSegments };
constexpr Field kTranscriptFields[] = {{"schema_version"}, {"segments"}};
constexpr RecordSpec kTranscriptSpec{"Transcript", kTranscriptFields};

void write_transcript(Writer& w, const Transcript& t) {
  w.begin_object();
  w.member("schema_version", t.schema_version);
  w.key("segments");
  w.write_list(t.segments, [](Writer& out, const Segment& s) {
    out.begin_object();
    out.member("start_ms", s.start_ms);
    out.member("end_ms", s.end_ms);
    out.member("speaker", s.speaker);
    out.member("text", s.text);
    out.member("confidence", s.confidence);
    out.key("words");
    out.write_list(s.words, [](Writer& nested, const Word& word) {
      nested.begin_object();
      nested.member("w", word.text);
      nested.member("s", word.start_ms);
      nested.member("e", word.end_ms);
      nested.member("p", word.probability);
      nested.end_object();
    });
    out.end_object();
  });
  w.write_other_members(t.other_members);
  w.end_object();
}

void read_word(Reader& r, Word& word) {
  r.read_record(kWordSpec, [&](size_t field) {
    switch (field) {
      case kWordText:
        word.text = r.read_string();
        break;
      case kWordStart:
        word.start_ms = r.read_u32();
        break;
      case kWordEnd:
        word.end_ms = r.read_u32();
        break;
      case kWordProbability:
        word.probability = r.read_f32();
        break;
    }
  });
}

void read_segment(Reader& r, Segment& s) {
  r.read_record(kSegmentSpec, [&](size_t field) {
    switch (field) {
      case kStart:
        s.start_ms = r.read_u32();
        break;
      case kEnd:
        s.end_ms = r.read_u32();
        break;
      case kSpeaker:
        s.speaker = r.read_string();
        break;
      case kText:
        s.text = r.read_string();
        break;
      case kConfidence:
        s.confidence = r.read_optional([&] { return r.read_f32(); });
        break;
      case kWords:
        r.read_list([&] { read_word(r, s.words.emplace_back()); });
        break;
    }
  });
}

void read_transcript(Reader& r, Transcript& t) {
  r.read_record(
      kTranscriptSpec,
      [&](size_t field) {
        switch (field) {
          case kSchemaVersion:
            t.schema_version = r.read_u32();
            break;
          case kSegments:
            r.read_list([&] { read_segment(r, t.segments.emplace_back()); });
            break;
        }
      },
      &t.other_members);
}

Segment make_segment(uint32_t i, uint32_t& clock) {
  static const char* const kWords[] = {"so",     "the", "quarterly",  "numbers", "look", "good",
                                       "déjà",   "vu",  "\"quoted\"", "next",    "item", "on",
                                       "agenda", "is",  "hiring",     "plan",    "ok",   "thanks"};
  Segment s;
  s.start_ms = clock;
  s.speaker = "SPEAKER_0" + std::to_string(i % 4);
  if (i % 3 != 0) s.confidence = 0.5f + static_cast<float>(i % 50) / 100.0f;
  for (uint32_t k = 0; k < 12; ++k) {
    Word word;
    word.text = kWords[(i * 7 + k) % 18];
    word.start_ms = clock;
    clock += 230 + (k * 37) % 90;
    word.end_ms = clock;
    word.probability = 0.61f + static_cast<float>((i + k) % 39) / 100.0f;
    if (!s.text.empty()) s.text += ' ';
    s.text += word.text;
    s.words.push_back(std::move(word));
  }
  s.end_ms = clock;
  return s;
}

struct Document {
  Transcript transcript;
  std::string bytes;
};

// A transcript whose text in `layout` is just over 1 MiB.
Document make_document(Layout layout) {
  Document doc;
  doc.transcript.other_members["engine"] = JsonValue("whisper-small");
  uint32_t clock = 0;
  for (uint32_t i = 0;; ++i) {
    doc.transcript.segments.push_back(make_segment(i, clock));
    if (i % 64 != 0) continue;
    doc.bytes = *write_json(doc.transcript, write_transcript, WriterOptions{layout, false});
    if (doc.bytes.size() >= (1u << 20)) return doc;
  }
}

const Document& document(Layout layout) {
  static const Document pretty = make_document(Layout::Pretty);
  static const Document compact = make_document(Layout::Compact);
  return layout == Layout::Pretty ? pretty : compact;
}

void BM_ReadRecords(benchmark::State& state) {
  const std::string& bytes = document(static_cast<Layout>(state.range(0))).bytes;
  for (auto _ : state) {
    auto t = read_json_record<Transcript>(bytes, read_transcript);
    if (!t) state.SkipWithError(t.error().to_string().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["doc_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ReadRecords)
    ->Arg(static_cast<int>(Layout::Pretty))
    ->Arg(static_cast<int>(Layout::Compact))
    ->Unit(benchmark::kMillisecond);

void BM_ReadValueTree(benchmark::State& state) {
  const std::string& bytes = document(Layout::Pretty).bytes;
  for (auto _ : state) {
    auto value = parse_json(bytes);
    if (!value) state.SkipWithError(value.error().to_string().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadValueTree)->Unit(benchmark::kMillisecond);

// Arguments: the layout, and whether the writer is told the size up front.
void BM_WriteRecords(benchmark::State& state) {
  auto layout = static_cast<Layout>(state.range(0));
  const Document& doc = document(layout);
  size_t hint = state.range(1) ? doc.bytes.size() : 128;
  for (auto _ : state) {
    auto out = write_json(doc.transcript, write_transcript, WriterOptions{layout, false, hint});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.bytes.size()));
}
BENCHMARK(BM_WriteRecords)
    ->Args({static_cast<int>(Layout::Pretty), 0})
    ->Args({static_cast<int>(Layout::Pretty), 1})
    ->Args({static_cast<int>(Layout::Compact), 0})
    ->Args({static_cast<int>(Layout::Compact), 1})
    ->Unit(benchmark::kMillisecond);

void BM_WriteValueTree(benchmark::State& state) {
  static const JsonValue tree = *parse_json(document(Layout::Pretty).bytes);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = write_json_pretty(tree);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteValueTree)->Unit(benchmark::kMillisecond);

// A record whose one skipped member is 4 MiB of lists nested `depth` deep
// (runs of `[`...`]` side by side), read with uncounted skips: the rate
// must not depend on the depth.
void BM_SkipNestedMember(benchmark::State& state) {
  const size_t depth = static_cast<size_t>(state.range(0));
  constexpr size_t kSize = 4u << 20;
  std::string member = "[";
  while (member.size() + 2 * depth + 2 < kSize) {
    if (member.size() > 1) member.push_back(',');
    member.append(depth, '[');
    member.append(depth, ']');
  }
  member.push_back(']');
  const std::string bytes = "{\"skipped\":" + member + ",\"id\":\"x\"}";
  static constexpr Field kIdFields[] = {{"id"}};
  static constexpr RecordSpec kIdSpec{"Id", kIdFields};
  for (auto _ : state) {
    Reader r(bytes, ReaderOptions{true});
    std::string id;
    r.read_record(kIdSpec, [&](size_t) { id = r.read_string(); });
    if (!r.finish()) state.SkipWithError("skipped member refused");
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SkipNestedMember)->Arg(10)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// 100,000 `has_participant` conditions, read as the tagged record and as a
// plain record of the same members: the difference is the buffering.
const std::string& condition_list(bool tagged) {
  static const auto make = [](bool with_tag) {
    std::string out = "[";
    for (int i = 0; i < 100'000; ++i) {
      if (i > 0) out.push_back(',');
      out.append(with_tag ? R"({"type":"has_participant","contact_id":"contact-)"
                          : R"({"contact_id":"contact-)");
      out.append(std::to_string(i));
      out.append("\"}");
    }
    out.push_back(']');
    return out;
  };
  static const std::string with_tag = make(true);
  static const std::string plain = make(false);
  return tagged ? with_tag : plain;
}

void BM_ReadConditions(benchmark::State& state) {
  const bool tagged = state.range(0) != 0;
  const std::string& bytes = condition_list(tagged);
  for (auto _ : state) {
    std::vector<sample::Condition> conditions;
    Reader r(bytes, ReaderOptions{true});
    r.read_list([&] {
      if (tagged) {
        sample::read_condition(r, conditions.emplace_back());
      } else {
        sample::read_participant_record(r, conditions.emplace_back());
      }
    });
    if (!r.finish()) state.SkipWithError("conditions refused");
    benchmark::DoNotOptimize(conditions);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_ReadConditions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
