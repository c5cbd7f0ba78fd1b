/*
 * Looks up a track's label by enum value and picks its display name.
 */
#include "tamsu/records/track.hpp"

namespace tamsu::records {

std::string_view track_label(Track track) { return kTrackLabels[static_cast<std::size_t>(track)]; }

std::string_view track_display_name(Track track) { return track == Track::Mic ? "Mic" : "System"; }

}  // namespace tamsu::records
