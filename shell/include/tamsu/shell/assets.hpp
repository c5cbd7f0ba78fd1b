// Serving the embedded interface: finding a request's file in the asset
// table (with the page as the fallback for every path the table lacks),
// decompressing its Brotli stream, and the content-security policy that goes
// with a page.
//
//   auto served = serve_asset(table, "/library", kProductionCsp);
//   // served->path == "/index.html", served->mime == "text/html",
//   // served->csp == policy + "; script-src 'self' 'sha256-…'"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/asset_table.hpp"

namespace tamsu::shell {

// The policy's hash-source form of a script: "'sha256-" + Base64 + "'".
std::string sha256_hash_source(std::string_view script);

// The policy with `sources` appended to its script-src directive, which is
// added (with 'self') when missing and given 'self' when it lacks it.
// Nothing changes when `sources` is empty. Directives keep their order and
// are joined by "; ".
std::string policy_with_script_sources(std::string_view policy,
                                       std::span<const std::string> sources);

// The entry for a request path: the exact path, else the path with ".html"
// appended, else the path followed by "/index.html", else "/index.html".
// Null only when the table has no page at all.
const app::AssetEntry* resolve_asset(const app::AssetTable& table, std::string_view path);

// The file's bytes; fails when the stream does not decompress to the size
// the table records (a defect of the build).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(
    const app::AssetEntry& entry);

struct ServedAsset {
  // The table's path that answered.
  std::string_view path;
  std::string_view mime;
  std::vector<std::uint8_t> body;
  // The page's policy; nothing for files other than HTML pages.
  std::optional<std::string> csp;
};

// `policy` is the security section's policy; the page's gets the table's
// global script hash and the page's own inline-script hashes.
[[nodiscard]] std::expected<ServedAsset, std::string> serve_asset(const app::AssetTable& table,
                                                                  std::string_view path,
                                                                  std::string_view policy);

}  // namespace tamsu::shell
