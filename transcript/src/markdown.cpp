/*
 * Renders a session transcript as Markdown: a title, a provider line, a heading per chunk and one
 * line per speaker turn. Segments are cleaned of fillers and shifted by their chunk's offset,
 * sorted by time, merged into turns and then written out. When each chunk has an offset, the
 * session is one timeline and turns may run across chunks; otherwise the chunks are handled one
 * after another. Sorting and merging must use the same mode, because merging relies on the order
 * that sorting leaves.
 */
#include "tamsu/transcript/markdown.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "filters_internal.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/transcript/casing.hpp"
#include "tamsu/transcript/transcript.hpp"
#include "text_internal.hpp"

namespace tamsu::transcript {
namespace {

using records::TranscriptTrack;

// A turn that ends a sentence still takes a segment of the same speaker that
// follows within this time.
constexpr std::uint32_t kSentenceJoinMs = 2000;
// A turn of more than this many sentences takes no further segment once it
// ends a sentence: the next one opens a paragraph.
constexpr std::size_t kMaxTurnSentences = 2;

struct RenderEntry {
  // The cleaned text as a line of its own (capitalised) ...
  std::string text;
  // ... and as it continues a sentence (the clean-up's capital left out).
  std::string running_text;
  std::optional<std::uint32_t> speaker_id;
  std::size_t chunk_position = 0;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  TranscriptTrack track = TranscriptTrack::Mic;
};

struct RenderTurn {
  std::string text;
  std::string last_text;
  std::optional<std::uint32_t> speaker_id;
  std::size_t chunk_position = 0;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  TranscriptTrack track = TranscriptTrack::Mic;
};

// Adds in 64 bits and caps the result, so a late offset can't wrap to an early time and upset the
// sort. 3723456 + 4294967000 gives 4294967295, printed as 1193:02:47.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

// The result indexes the three-slot array in build_turns, so an enumerator of 3 or more would
// reach past its end.
std::size_t track_slot(TranscriptTrack track) { return static_cast<std::size_t>(track); }

// Collects the segments that still hold text after cleaning, in chunk, track and segment order.
// Dropped segments leave no trace here, but their chunk still gets its heading in the renderer.
std::vector<RenderEntry> cleaned_entries(const records::SessionTranscript& transcript,
                                         const std::map<std::uint32_t, std::uint32_t>& offsets) {
  std::vector<RenderEntry> entries;
  for (std::size_t position = 0; position < transcript.chunks.size(); ++position) {
    const auto& chunk = transcript.chunks[position];
    const auto offset_it = offsets.find(chunk.chunk_index);
    // A chunk without an offset keeps its own times. In chunk mode the offsets that do exist are
    // still added.
    const std::uint32_t offset = offset_it == offsets.end() ? 0 : offset_it->second;
    for (const auto& track : chunk.tracks) {
      for (const auto& segment : track.segments) {
        const std::string leading = detail::strip_leading_fillers(segment.text, true);
        if (leading.empty()) {
          continue;
        }
        std::string text = detail::strip_filler_words(leading, true);
        if (text.empty()) {
          continue;
        }
        std::string running_text =
            detail::strip_filler_words(detail::strip_leading_fillers(segment.text, false), false);
        // The position in the chunk list is stored, not chunk_index, so ordering and headings
        // follow the list whatever the index numbers are.
        entries.push_back(RenderEntry{std::move(text), std::move(running_text), segment.speaker_id,
                                      position, saturating_add(segment.start_ms, offset),
                                      saturating_add(segment.end_ms, offset), track.track});
      }
    }
  }
  return entries;
}

// A single chunk without an offset puts the whole transcript in chunk mode, since its times can't
// be placed among the others.
bool session_mode(const records::SessionTranscript& transcript,
                  const std::map<std::uint32_t, std::uint32_t>& offsets) {
  if (offsets.empty()) {
    return false;
  }
  return std::all_of(transcript.chunks.begin(), transcript.chunks.end(),
                     [&](const auto& chunk) { return offsets.contains(chunk.chunk_index); });
}

// `b` after the turn's text as join_turn_text puts it there, in place: a
// turn that runs on (a recognizer that writes no full stops joins a side's
// lines for the whole meeting) is not copied again for every line.
void append_turn_text(std::string& turn, std::string_view b) {
  if (!turn.empty() && !b.empty() &&
      !is_no_space_character(detail::decode_before(turn, turn.size()).value) &&
      !is_no_space_character(detail::decode_at(b, 0).value)) {
    turn.push_back(' ');
  }
  turn.append(b);
}

RenderTurn new_turn(const RenderEntry& entry) {
  return RenderTurn{entry.text,     entry.text,   entry.speaker_id, entry.chunk_position,
                    entry.start_ms, entry.end_ms, entry.track};
}

// Expects entries in the renderer's sort order. Each turn stands where its first segment does,
// even if later segments join it after the other side has spoken.
std::vector<RenderTurn> build_turns(const std::vector<RenderEntry>& entries, bool chunk_mode) {
  std::vector<RenderTurn> turns;
  // One open turn per track, so a reply on the other track doesn't break a sentence. Indexes are
  // kept because push_back may move the turns.
  std::array<std::optional<std::size_t>, 3> open{};
  for (const RenderEntry& entry : entries) {
    // Closes the open turns at a chunk boundary, where times may start again. The first entry
    // after the reset opens a turn, so the last turn always belongs to the chunk being read.
    if (chunk_mode && !turns.empty() && entry.chunk_position != turns.back().chunk_position) {
      open.fill(std::nullopt);
    }
    std::optional<std::size_t>& open_turn = open[track_slot(entry.track)];
    bool joins = false;
    bool sentence_ended = false;
    if (open_turn) {
      const RenderTurn& turn = turns[*open_turn];
      sentence_ended = ends_sentence(turn.text);
      // After a full sentence both time and speaker count: a turn ending at 45500 takes a start up
      // to 47500, while 48000 opens a new line. An entry with a speaker doesn't join a turn that
      // has none.
      if (sentence_ended) {
        joins = entry.start_ms <= saturating_add(turn.end_ms, kSentenceJoinMs) &&
                (!entry.speaker_id || turn.speaker_id == entry.speaker_id);
      } else {
        // In mid-sentence the gap doesn't matter, and only two different known speakers keep the
        // segment out.
        joins = !entry.speaker_id || !turn.speaker_id || turn.speaker_id == entry.speaker_id;
      }
    }
    if (joins && sentence_ended && count_sentences(turns[*open_turn].text) > kMaxTurnSentences) {
      // The entry would have joined but for the turn's length, so without a speaker of its own it
      // takes the turn's. Otherwise the new paragraph could change label.
      RenderEntry carried = entry;
      if (!carried.speaker_id) {
        carried.speaker_id = turns[*open_turn].speaker_id;
      }
      open_turn = turns.size();
      turns.push_back(new_turn(carried));
      continue;
    }
    if (!joins) {
      open_turn = turns.size();
      turns.push_back(new_turn(entry));
      continue;
    }
    RenderTurn& turn = turns[*open_turn];
    // Done before the repeat check, so a repeated line still extends the time in which the next
    // segment may join. The maximum guards against a segment that ends before the turn does.
    turn.end_ms = std::max(turn.end_ms, entry.end_ms);
    if (!turn.speaker_id) {
      turn.speaker_id = entry.speaker_id;
    }
    if (entry.text == turn.last_text) {
      continue;
    }
    // Only a turn's start and a new sentence take a capital; inside a
    // sentence the segment keeps the case it was recognised with.
    append_turn_text(turn.text, sentence_ended ? entry.text : entry.running_text);
    // Holds the capitalised form even when the running form was appended, because the repeat check
    // compares capitalised forms.
    turn.last_text = entry.text;
  }
  return turns;
}

// Hours are not wrapped at a day and may take more than two digits: 360000000 gives 100:00:00. For
// 3723456 the 3723 whole seconds give 01:02:03.
std::string clock_time(std::uint32_t ms) {
  const std::uint32_t seconds = ms / 1000;
  return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, (seconds % 3600) / 60, seconds % 60);
}

}  // namespace

std::string join_turn_text(std::string_view a, std::string_view b) {
  std::string joined(a);
  append_turn_text(joined, b);
  return joined;
}

// Gives unnamed speakers letters in transcript order, not in time order. With at most one speaker
// id on the microphone side, only system tracks are lettered, so that speaker can stay "Me".
std::map<std::uint32_t, std::string> speaker_letter_labels(
    const records::SessionTranscript& transcript,
    const std::map<std::uint32_t, std::string>& speaker_names) {
  std::vector<std::uint32_t> mic_ids;
  for (const auto& chunk : transcript.chunks) {
    for (const auto& track : chunk.tracks) {
      if (track.track == TranscriptTrack::System) {
        continue;
      }
      for (const auto& segment : track.segments) {
        if (segment.speaker_id &&
            std::find(mic_ids.begin(), mic_ids.end(), *segment.speaker_id) == mic_ids.end()) {
          mic_ids.push_back(*segment.speaker_id);
        }
      }
    }
  }
  // Named microphone speakers count here too: one named and one unnamed are two, and the unnamed
  // one gets a letter.
  const bool system_only = mic_ids.size() <= 1;

  std::map<std::uint32_t, std::string> labels;
  char letter = 'A';
  for (const auto& chunk : transcript.chunks) {
    for (const auto& track : chunk.tracks) {
      if (system_only && track.track != TranscriptTrack::System) {
        continue;
      }
      for (const auto& segment : track.segments) {
        if (!segment.speaker_id || speaker_names.contains(*segment.speaker_id) ||
            labels.contains(*segment.speaker_id)) {
          continue;
        }
        labels.emplace(*segment.speaker_id, fmt::format("Person {}", letter));
        // Letters stop at Z, which all later speakers share, so a label is not a unique key.
        if (letter < 'Z') {
          ++letter;
        }
      }
    }
  }
  return labels;
}

std::string render_transcript_markdown(const records::SessionTranscript& transcript,
                                       const std::map<std::uint32_t, std::uint32_t>& chunk_offsets,
                                       const std::map<std::uint32_t, std::string>& speaker_names) {
  std::string out;
  const auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  line(fmt::format("# Transcript: {}", common::on_one_line(transcript.session_id)));
  line(fmt::format("_Provider: {} ({})_", common::on_one_line(transcript.provider),
                   common::on_one_line(transcript.model)));
  line("");

  // Letters come from the uncleaned segments, so a speaker who says only fillers uses one up and
  // the output may skip it.
  const auto letters = speaker_letter_labels(transcript, speaker_names);
  std::vector<RenderEntry> entries = cleaned_entries(transcript, chunk_offsets);
  const bool chunk_mode = !session_mode(transcript, chunk_offsets);
  if (chunk_mode) {
    // Position comes before time because times may restart in each chunk. The stable sort keeps
    // track and segment order for equal starts.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      if (a.chunk_position != b.chunk_position) {
        return a.chunk_position < b.chunk_position;
      }
      return a.start_ms < b.start_ms;
    });
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  }
  const std::vector<RenderTurn> turns = build_turns(entries, chunk_mode);

  std::size_t next_heading = 0;
  std::optional<std::string> previous_label;
  for (const RenderTurn& turn : turns) {
    // next_heading is the first position without a heading and only moves forward. In session mode
    // a late line of chunk 0 therefore stays under chunk 1 if that heading is already out.
    if (turn.chunk_position >= next_heading) {
      if (next_heading > 0) {
        line("");
      }
      // Also writes the headings of chunks passed over because they have no turn of their own,
      // each followed by two blank lines.
      for (std::size_t q = next_heading; q <= turn.chunk_position; ++q) {
        line(fmt::format("## Chunk {}", transcript.chunks[q].chunk_index));
        line("");
        if (q < turn.chunk_position) {
          line("");
        }
      }
      next_heading = turn.chunk_position + 1;
      // The heading already left a blank line, so the first turn below it must not add another.
      previous_label.reset();
    }

    std::string label = turn.track == TranscriptTrack::System ? "Them" : "Me";
    if (turn.speaker_id) {
      if (auto name = speaker_names.find(*turn.speaker_id); name != speaker_names.end()) {
        label = name->second;
      } else if (auto letter = letters.find(*turn.speaker_id); letter != letters.end()) {
        label = letter->second;
      }
    }
    // A blank line makes two successive turns under one label separate paragraphs; a change of
    // label needs none.
    if (previous_label == label) {
      line("");
    }
    line(fmt::format("[{}] **{}**: {}", clock_time(turn.start_ms), common::on_one_line(label),
                     common::on_one_line(turn.text)));
    previous_label = std::move(label);
  }

  if (next_heading > 0) {
    line("");
  }
  // Chunks after the last one with a heading are listed too. With no turns at all this loop writes
  // each heading.
  for (std::size_t q = next_heading; q < transcript.chunks.size(); ++q) {
    line(fmt::format("## Chunk {}", transcript.chunks[q].chunk_index));
    line("");
    line("");
  }
  return out;
}

}  // namespace tamsu::transcript
