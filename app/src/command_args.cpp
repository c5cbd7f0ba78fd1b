#include "tamsu/app/command_args.hpp"

namespace tamsu::app {

std::expected<DiarizeTrack, std::string> diarize_track_from_value(const json::JsonValue& value) {
  json::Reader reader = json::Reader::over_value(value);
  std::size_t index = reader.read_enum(kDiarizeTrackNames);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error().message);
  return static_cast<DiarizeTrack>(index);
}

void read_attendee_list(json::Reader& r, std::vector<records::Attendee>& attendees) {
  r.read_list([&] {
    records::Attendee attendee;
    records::read_attendee(r, attendee);
    attendees.push_back(std::move(attendee));
  });
}

std::expected<std::vector<records::Attendee>, std::string> attendee_from_value(
    const json::JsonValue& value) {
  auto list = json::read_value_record<std::vector<records::Attendee>>(value, read_attendee_list);
  if (!list) return std::unexpected(std::move(list.error().message));
  return std::move(*list);
}

const RecordReader kDiarizeTrackArg{
    "DiarizeTrack",
    [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      auto track = diarize_track_from_value(value);
      if (!track) return std::unexpected(track.error());
      return std::any(*track);
    },
};

const RecordReader kCalendarLinkArg{
    "CalendarLink",
    [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      // Optional rows take null as absent before this runs; where a link is
      // required, null is refused like any other non-record value.
      auto link =
          json::read_value_record<records::CalendarLink>(value, records::read_calendar_link);
      if (!link) return std::unexpected(std::move(link.error().message));
      return std::any(std::move(*link));
    },
};

}  // namespace tamsu::app
