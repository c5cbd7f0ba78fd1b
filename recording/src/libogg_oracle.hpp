// For tests: what libogg, the reference implementation, reads from Ogg
// bytes: every page's flags, granule position, sequence number and lacing
// count, and every packet.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tamsu::recording::testing {

struct LiboggView {
  struct Page {
    bool continued = false;
    bool first = false;
    bool last = false;
    std::int64_t granule = 0;
    long sequence = 0;
    int segments = 0;
  };
  std::vector<Page> pages;
  std::vector<std::vector<std::uint8_t>> packets;
};

inline LiboggView read_with_libogg(const std::vector<std::uint8_t>& bytes) {
  LiboggView view;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_stream_state stream;
  bool stream_ready = false;
  ogg_page page;
  // Reading ends at the first result that is not a whole page, be it missing data or bytes skipped
  // to regain sync.
  while (ogg_sync_pageout(&sync, &page) == 1) {
    // Byte 26 of an Ogg page header holds the number of lacing values.
    view.pages.push_back({ogg_page_continued(&page) != 0, ogg_page_bos(&page) != 0,
                          ogg_page_eos(&page) != 0, ogg_page_granulepos(&page),
                          ogg_page_pageno(&page), page.header[26]});
    // The stream is bound to the first page's serial number. Pages of another serial are refused
    // by pagein, so they are listed in `pages` but add no packets.
    if (!stream_ready) ogg_stream_init(&stream, ogg_page_serialno(&page));
    stream_ready = true;
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) == 1) {
      // The packet points into libogg's own memory, which later calls reuse, so its bytes are
      // copied.
      view.packets.emplace_back(packet.packet, packet.packet + packet.bytes);
    }
  }
  if (stream_ready) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return view;
}

}  // namespace tamsu::recording::testing
