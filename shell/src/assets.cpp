/*
 * Finds the embedded file that answers a request path, unpacks it, and for HTML pages builds the
 * content security policy that goes with it. serve_asset is the way through the code:
 * resolve_asset picks the table entry, decompress_asset turns its Brotli stream back into the
 * recorded number of bytes, and policy_with_script_sources adds the script hashes of the table and
 * the page to the caller's policy. The functions keep no state; failures come back as error texts.
 */
#include "tamsu/shell/assets.hpp"

#include <brotli/decode.h>

#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"

namespace tamsu::shell {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view directive_name(std::string_view directive) {
  std::size_t space = directive.find_first_of(" \t");
  return space == std::string_view::npos ? directive : directive.substr(0, space);
}

bool has_source(std::string_view directive, std::string_view source) {
  std::string_view rest = directive.substr(directive_name(directive).size());
  while (!rest.empty()) {
    rest = trim(rest);
    std::size_t end = rest.find_first_of(" \t");
    std::string_view token = rest.substr(0, end);
    if (token == source) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

bool is_html(std::string_view mime) { return mime == "text/html"; }

}  // namespace

std::string sha256_hash_source(std::string_view script) {
  return fmt::format("'sha256-{}'", common::base64_encode(common::sha256(script)));
}

std::string policy_with_script_sources(std::string_view policy,
                                       std::span<const std::string> sources) {
  if (sources.empty()) return std::string(policy);
  std::vector<std::string> directives;
  std::size_t start = 0;
  // `<=` lets a policy that ends in ';' take one last turn with an empty part, which is dropped
  // like the parts between doubled semicolons.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    std::string_view part = trim(
        policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!part.empty()) directives.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string* script_src = nullptr;
  for (std::string& directive : directives) {
    if (directive_name(directive) == "script-src") script_src = &directive;
  }
  // Without a script-src the browser falls back to default-src for scripts. A new directive
  // holding only hashes would end that fallback and block the application's own script files,
  // hence the 'self' below. The pointer is taken after the append, which may move the strings.
  if (script_src == nullptr) {
    directives.emplace_back("script-src");
    script_src = &directives.back();
  }
  if (!has_source(*script_src, "'self'")) *script_src += " 'self'";
  for (const std::string& source : sources) {
    if (!has_source(*script_src, source)) *script_src += " " + source;
  }
  std::string joined;
  for (const std::string& directive : directives) {
    if (!joined.empty()) joined += "; ";
    joined += directive;
  }
  return joined;
}

// Tries the path itself, then path.html, then path/index.html, and last the main page, so routes
// that exist only inside the interface still load it: "/docs" misses twice and gives
// "/docs/index.html", "/library" misses three times and gives "/index.html". Null when all four
// miss.
const app::AssetEntry* resolve_asset(const app::AssetTable& table, std::string_view path) {
  if (const app::AssetEntry* exact = table.find(path)) return exact;
  std::string candidate = fmt::format("{}.html", path);
  if (const app::AssetEntry* html = table.find(candidate)) return html;
  candidate = fmt::format("{}/index.html", path);
  if (const app::AssetEntry* index = table.find(candidate)) return index;
  return table.find("/index.html");
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(
    const app::AssetEntry& entry) {
  const auto size = static_cast<std::size_t>(entry.size);
  // A byte of room beyond the recorded size (and a real buffer for an empty
  // file): a stream longer than recorded then shows in the size check.
  std::vector<std::uint8_t> out(size + 1);
  std::size_t decoded = out.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &decoded, out.data());
  // With a recorded size of 10 the buffer holds 11: a stream of 11 bytes decodes but fails the
  // comparison, and a longer one does not fit, which the decoder itself reports.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) {
    return std::unexpected(fmt::format("embedded file {} does not decompress", entry.path));
  }
  out.resize(size);
  return out;
}

std::expected<ServedAsset, std::string> serve_asset(const app::AssetTable& table,
                                                    std::string_view path,
                                                    std::string_view policy) {
  const app::AssetEntry* entry = resolve_asset(table, path);
  if (entry == nullptr) return std::unexpected(std::string("the interface has no page"));
  auto body = decompress_asset(*entry);
  if (!body) return std::unexpected(std::move(body.error()));
  ServedAsset served{entry->path, entry->mime, std::move(*body), std::nullopt};
  // The type is that of the entry found, not of the path asked for, so a route that fell back to
  // the main page still gets a policy. Other files leave csp empty.
  if (is_html(entry->mime)) {
    std::vector<std::string> sources;
    if (!table.global_script_hash.empty()) sources.emplace_back(table.global_script_hash);
    for (std::string_view hash : table.hashes_of_page(entry->path)) sources.emplace_back(hash);
    served.csp = policy_with_script_sources(policy, sources);
  }
  return served;
}

}  // namespace tamsu::shell
