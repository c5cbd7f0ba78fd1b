// The embedded interface: every file of the interface's build folder as one
// Brotli stream in read-only data, generated at build time by the shell's
// embed tool (shell/tools/embed_assets.cpp) as a constant table. The shell
// serves it; nothing here decompresses.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tamsu::app {

struct AssetEntry {
  // As the page requests it, always beginning with "/".
  std::string_view path;
  // Content type sent with the file ("text/html", "text/javascript", ...).
  std::string_view mime;
  // RFC 7932 stream, 22-bit window.
  std::span<const std::uint8_t> brotli;
  // Size of the file itself.
  std::uint64_t size = 0;
};

// Hashes of the inline scripts of one page, in the policy's hash-source
// form ('sha256-…' with the quotes).
struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  // Sorted by path.
  std::span<const AssetEntry> entries;
  // The script the shell places into every page (its command bridge), and
  // its hash in hash-source form; serving adds the hash to each page's
  // policy.
  std::string_view bootstrap_script;
  std::string_view global_script_hash;
  std::span<const PageScriptHashes> page_hashes;

  // Exact path, or null.
  const AssetEntry* find(std::string_view path) const;
  // The page's own inline-script hashes (empty for a page without any).
  std::span<const std::string_view> hashes_of_page(std::string_view path) const;
};

}  // namespace tamsu::app
