// The readable Markdown text of a transcript: a title and provider line,
// one section per chunk, one line per speaker turn with its start time, the
// speaker's name and the text.
//
//   # Transcript: tamsu-1700000000
//   _Provider: whisper_local (ggml-base.en)_
//
//   ## Chunk 0
//
//   [00:00:01] **Me**: I think we should move the launch.
//   [00:00:04] **Person A**: Agreed.
//
// Fillers are cleaned out; consecutive segments of one track join into a
// turn while the speaker stays and the text runs on; microphone and system
// turns interleave by time. Names come from the session's speaker map, else
// letters ("Person A" to "Person Z"), else "Me" (microphone) and "Them"
// (system). The text is kept as recognised, but for its line breaks, which
// become spaces so that every turn stays one line: readers show it as text,
// never as markup.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tamsu/records/transcript.hpp"

namespace tamsu::transcript {

// `chunk_offsets`: each chunk's start on the session timeline, by
// `chunk_index`. With an offset for every chunk the turns are ordered on the
// session timeline (session mode); otherwise chunk by chunk (chunk mode).
// `speaker_names`: display names by speaker id.
std::string render_transcript_markdown(const records::SessionTranscript& transcript,
                                       const std::map<std::uint32_t, std::uint32_t>& chunk_offsets,
                                       const std::map<std::uint32_t, std::string>& speaker_names);

// The letter label of each unnamed speaker id, as the rendering names it:
// "Person A" for the first in order of first appearance (chunks, tracks,
// segments), on to "Person Z", which every further one shares. Ids in
// `speaker_names` take none. Microphone speakers are lettered only when the
// microphone side carries two or more ids: a single one is the user, "Me".
std::map<std::uint32_t, std::string> speaker_letter_labels(
    const records::SessionTranscript& transcript,
    const std::map<std::uint32_t, std::string>& speaker_names);

// A and B with one space between them, or none when either is empty or
// the join touches a Thai, Lao, Myanmar, Khmer, CJK or full-width
// character ("你好" and "世界" give "你好世界").
std::string join_turn_text(std::string_view a, std::string_view b);

}  // namespace tamsu::transcript
