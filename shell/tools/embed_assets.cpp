// Compiles an interface build folder into the program: every file becomes
// one Brotli stream in a blob that the assembler includes (.incbin), and a
// constant table names each stream by its request path. The output depends
// only on the input bytes (sorted paths, no times, relative names), so two
// runs give identical files.
//
//   tamsu-embed-assets --dist apps/frontend/dist --bootstrap shell/bootstrap/bridge.js
//       --out-dir build/ui --name ui_assets --function tamsu::ui::ui_asset_table
//
// writes ui_assets.bin, ui_assets.S, ui_assets.cpp and ui_assets.hpp. Every
// stream is decompressed again and compared with its file before anything
// is written.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"

namespace fs = std::filesystem;

namespace {

// The command line's values. All five are required; parse_args() refuses to return with one of
// them empty.
struct Options {
  fs::path dist;
  fs::path bootstrap;
  fs::path out_dir;
  std::string name;
  std::string function;
};

struct Kind {
  std::string_view mime;
  BrotliEncoderMode mode;
};

// One file of the build folder. `path` starts with a slash and is relative to the folder. `mime`
// points into the literals of kind_of(), so it needs no storage of its own. `offset` means nothing
// until the list is sorted and the blob is laid out. `script_hashes` is filled for HTML files
// only.
struct Asset {
  std::string path;
  std::string_view mime;
  std::string content;
  std::string compressed;
  std::uint64_t offset = 0;
  std::vector<std::string> script_hashes;
};

// Changes ASCII letters only and keeps the length, whatever the locale. inline_scripts() depends
// on that: a position found in the lowered text must be the same position in the original.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// Decides by the extension alone, in any case, never by the content. The mode is a hint for Brotli
// about the kind of data; a wrong one costs size, not correctness. Unknown or absent extensions
// fall through to a generic binary type.
Kind kind_of(const fs::path& file) {
  const std::string ext = lower(file.extension().string());
  struct Row {
    std::string_view ext;
    Kind kind;
  };
  static const Row rows[] = {
      {".html", {"text/html", BROTLI_MODE_TEXT}},
      {".htm", {"text/html", BROTLI_MODE_TEXT}},
      {".js", {"text/javascript", BROTLI_MODE_TEXT}},
      {".mjs", {"text/javascript", BROTLI_MODE_TEXT}},
      {".css", {"text/css", BROTLI_MODE_TEXT}},
      {".json", {"application/json", BROTLI_MODE_TEXT}},
      {".map", {"application/json", BROTLI_MODE_TEXT}},
      {".svg", {"image/svg+xml", BROTLI_MODE_TEXT}},
      {".txt", {"text/plain", BROTLI_MODE_TEXT}},
      {".xml", {"application/xml", BROTLI_MODE_TEXT}},
      {".webmanifest", {"application/manifest+json", BROTLI_MODE_TEXT}},
      {".woff2", {"font/woff2", BROTLI_MODE_FONT}},
      {".woff", {"font/woff", BROTLI_MODE_FONT}},
      {".ttf", {"font/ttf", BROTLI_MODE_FONT}},
      {".otf", {"font/otf", BROTLI_MODE_FONT}},
      {".png", {"image/png", BROTLI_MODE_GENERIC}},
      {".jpg", {"image/jpeg", BROTLI_MODE_GENERIC}},
      {".jpeg", {"image/jpeg", BROTLI_MODE_GENERIC}},
      {".gif", {"image/gif", BROTLI_MODE_GENERIC}},
      {".webp", {"image/webp", BROTLI_MODE_GENERIC}},
      {".ico", {"image/x-icon", BROTLI_MODE_GENERIC}},
      {".wasm", {"application/wasm", BROTLI_MODE_GENERIC}},
      {".mp3", {"audio/mpeg", BROTLI_MODE_GENERIC}},
      {".wav", {"audio/wav", BROTLI_MODE_GENERIC}},
  };
  for (const Row& row : rows) {
    if (row.ext == ext) return row.kind;
  }
  return {"application/octet-stream", BROTLI_MODE_GENERIC};
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // For an empty file this sets the fail bit of `bytes`, not of `in`. Checking only `in` therefore
  // lets an empty file through as an empty string.
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Uses Brotli's highest quality, 11, with a window of 22 bits: slow, but paid only at build time.
std::optional<std::string> compress(const std::string& content, BrotliEncoderMode mode) {
  // The size function returns 0 when the bound does not fit its type; the fallback then allows the
  // content plus 1024 bytes, and the encoder reports failure if that is too little.
  std::size_t capacity = BrotliEncoderMaxCompressedSize(content.size());
  if (capacity == 0) capacity = content.size() + 1024;
  std::string out(capacity, '\0');
  // `size` goes in as the room available and comes out as the bytes written, so the string is cut
  // to it afterwards.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, mode, content.size(),
                             reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The buffer is exactly as long as the file. A stream that holds more does not end in success, and
// one that holds less fails the size check, so all three conditions together prove an exact round
// trip.
bool decompresses_to(const std::string& compressed, const std::string& content) {
  std::string back(content.size(), '\0');
  std::size_t size = back.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(
      compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &size,
      reinterpret_cast<std::uint8_t*>(back.data()));
  return result == BROTLI_DECODER_RESULT_SUCCESS && size == content.size() && back == content;
}

// The single quotes belong to the form in which a Content-Security-Policy names a hash, so the
// result can go into a policy as it is.
std::string hash_source(std::string_view script) {
  return fmt::format("'sha256-{}'", tamsu::common::base64_encode(tamsu::common::sha256(script)));
}

// The bodies of a page's inline scripts (script elements without "src"),
// whose hashes the page's policy must carry for them to run.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  // Tags are searched in a lowered copy, since HTML ignores their case, but the bodies are cut
  // from `html` itself. The browser hashes the original bytes, so a lowered body would give a hash
  // that never matches.
  const std::string text = lower(html);
  std::size_t at = 0;
  while ((at = text.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = text.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string_view tag = std::string_view(text).substr(at, tag_end - at);
    // "<scripts" or similar is not a script element.
    char after = text.size() > at + 7 ? text[at + 7] : '>';
    bool is_script = after == ' ' || after == '>' || after == '\t' || after == '\n' || after == '/';
    // An element without an end tag stops the scan, and its text is not collected.
    std::size_t close = text.find("</script", tag_end);
    if (close == std::string::npos) break;
    // Whitespace is required before the name so that an attribute like data-src= does not pass for
    // src=.
    bool has_src = tag.find(" src=") != std::string_view::npos ||
                   tag.find("\tsrc=") != std::string_view::npos ||
                   tag.find("\nsrc=") != std::string_view::npos;
    // For <script>a()</script> the tag ends at 7 and the end tag starts at 11, so 3 characters
    // from 8 are taken: a(). Whitespace around the code is kept, because it is part of what gets
    // hashed.
    if (is_script && !has_src) scripts.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    // Continues at the end tag. Its slash keeps it from matching "<script" again, and text inside
    // the script that looks like a start tag has been passed over.
    at = close;
  }
  return scripts;
}

// Writes a C++ string literal. Bytes outside printable ASCII become octal escapes of exactly three
// digits, so a newline is \012; octal ends after three digits, while a hexadecimal escape would
// also absorb a digit that follows. The question mark is escaped too, so that no trigraph can
// form.
std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  return out + "\"";
}

// Decimal values for an array initialiser, with a line break after every 24 and no comma after the
// last. The cast to unsigned makes fmt print a number instead of a character.
std::string byte_list(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += fmt::format("{}{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])),
                       i + 1 < bytes.size() ? "," : "");
    if (i % 24 == 23) out += "\n    ";
  }
  return out;
}

// Reads flags in pairs with their values; a repeated flag keeps its last value, and an unknown one
// fails the whole call.
std::optional<Options> parse_args(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--dist") {
      options.dist = value;
    } else if (flag == "--bootstrap") {
      options.bootstrap = value;
    } else if (flag == "--out-dir") {
      options.out_dir = value;
    } else if (flag == "--name") {
      options.name = value;
    } else if (flag == "--function") {
      options.function = value;
    } else {
      return std::nullopt;
    }
  }
  // With the program's name, complete pairs make argc odd. A last flag without a value makes it
  // even; the loop never looks at that flag, so it is caught here.
  if (argc % 2 != 1 || options.dist.empty() || options.bootstrap.empty() ||
      options.out_dir.empty() || options.name.empty() || options.function.empty()) {
    return std::nullopt;
  }
  return options;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "tamsu-embed-assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

// Works in phases: read and check all files, sort, lay out the blob, compose the texts, and write
// last. A bad input file therefore leaves earlier outputs untouched.
int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    return fail(
        "usage: tamsu-embed-assets --dist DIR --bootstrap FILE --out-dir DIR --name NAME "
        "--function NS::FN");
  }
  std::error_code ec;
  if (!fs::is_directory(options->dist, ec))
    return fail(fmt::format("{} is not a folder", options->dist.string()));
  auto bootstrap = read_file(options->bootstrap);
  if (!bootstrap) return fail(fmt::format("cannot read {}", options->bootstrap.string()));

  std::vector<Asset> assets;
  // The error_code forms don't throw for listing errors. An error ends the loop just as the end of
  // the folder does, so `ec` is checked after it; without that check an unreadable folder would
  // yield a table that silently lacks files.
  for (auto it = fs::recursive_directory_iterator(options->dist, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto content = read_file(it->path());
    if (!content) return fail(fmt::format("cannot read {}", it->path().string()));
    Asset asset;
    // For dist/assets/app.js under dist this gives "/assets/app.js"; generic_string uses forward
    // slashes.
    asset.path = "/" + it->path().lexically_relative(options->dist).generic_string();
    Kind kind = kind_of(it->path());
    asset.mime = kind.mime;
    auto compressed = compress(*content, kind.mode);
    if (!compressed) return fail(fmt::format("cannot compress {}", asset.path));
    if (!decompresses_to(*compressed, *content))
      return fail(fmt::format("{} does not decompress to itself", asset.path));
    // Goes by type, not by extension, so .htm pages are covered too.
    if (asset.mime == "text/html") {
      for (const std::string& script : inline_scripts(*content))
        asset.script_hashes.push_back(hash_source(script));
    }
    // Moved only now, after compression and scanning have used it.
    asset.content = std::move(*content);
    asset.compressed = std::move(*compressed);
    assets.push_back(std::move(asset));
  }
  if (ec) return fail(fmt::format("cannot list {}: {}", options->dist.string(), ec.message()));
  // Every path the table lacks is answered with the page, so there must be one.
  if (std::none_of(assets.begin(), assets.end(),
                   [](const Asset& a) { return a.path == "/index.html"; })) {
    return fail(fmt::format("{} has no index.html", options->dist.string()));
  }
  if (bootstrap->empty()) return fail("the bootstrap script is empty");
  // A folder is listed in no fixed order. Sorting must come before the offsets are given out,
  // because both the blob and the table follow this order.
  std::sort(assets.begin(), assets.end(),
            [](const Asset& a, const Asset& b) { return a.path < b.path; });

  std::string blob;
  for (Asset& asset : assets) {
    // With streams of 100 and 40 bytes the offsets are 0 and 100, and a third stream starts at
    // 140. There is no padding between them.
    asset.offset = blob.size();
    blob += asset.compressed;
  }
  // The assembler needs at least one byte to give the symbol an address.
  const std::size_t blob_size = std::max<std::size_t>(blob.size(), 1);
  if (blob.empty()) blob.push_back('\0');

  // The assembler file defines this symbol and the C++ file declares it, so both must use the same
  // text.
  const std::string symbol = fmt::format("tamsu_embedded_{}", options->name);
  // "tamsu::ui::ui_asset_table" splits at its last "::" into the namespace "tamsu::ui" and the
  // function "ui_asset_table". A name without "::" puts the function in the global namespace.
  const std::size_t split = options->function.rfind("::");
  const std::string ns = split == std::string::npos ? "" : options->function.substr(0, split);
  const std::string fn =
      split == std::string::npos ? options->function : options->function.substr(split + 2);

  // The blob is named without a folder, which keeps the output independent of where it is built;
  // the assembler must be able to find it by that name. The last section marks the object as not
  // needing an executable stack.
  std::string asm_text = fmt::format(
      "// Generated by tamsu-embed-assets.\n"
      "  .section .rodata\n"
      "  .global {0}\n"
      "  .type {0}, @object\n"
      "  .balign 16\n"
      "{0}:\n"
      "  .incbin \"{1}.bin\"\n"
      "  .size {0}, {2}\n"
      "  .section .note.GNU-stack,\"\",@progbits\n",
      symbol, options->name, blob_size);

  std::string header = fmt::format(
      "// Generated by tamsu-embed-assets.\n"
      "#pragma once\n\n"
      "#include \"tamsu/app/asset_table.hpp\"\n\n"
      "{}const tamsu::app::AssetTable& {}();\n{}",
      ns.empty() ? "" : fmt::format("namespace {} {{\n\n", ns), fn,
      ns.empty() ? "" : fmt::format("\n}}  // namespace {}\n", ns));

  // extern "C" keeps the array's name unmangled, so that it links to the assembler's symbol. The
  // array's length is the same number as the symbol's .size.
  std::string cpp = fmt::format(
      "// Generated by tamsu-embed-assets.\n"
      "#include \"{}.hpp\"\n\n"
      "#include <cstdint>\n#include <string_view>\n\n"
      "extern \"C\" const std::uint8_t {}[{}];\n\n",
      options->name, symbol, blob_size);
  if (!ns.empty()) cpp += fmt::format("namespace {} {{\n", ns);
  cpp += "namespace {\n\n";
  cpp += fmt::format("constexpr char kBootstrap[] = {{\n    {}}};\n\n", byte_list(*bootstrap));
  cpp += "constexpr tamsu::app::AssetEntry kEntries[] = {\n";
  for (const Asset& asset : assets) {
    // Each entry holds the path, the type, the stream's address and compressed length, and the
    // original length.
    cpp += fmt::format("    {{{}, {}, {{{} + {}, {}}}, {}}},\n", cpp_string(asset.path),
                       cpp_string(asset.mime), symbol, asset.offset, asset.compressed.size(),
                       asset.content.size());
  }
  cpp += "};\n\n";
  // Numbers only the pages that have inline scripts. The loop below skips the same assets in the
  // same order, so kPageHashes0 there is the array written first here.
  std::size_t pages = 0;
  for (const Asset& asset : assets) {
    if (asset.script_hashes.empty()) continue;
    cpp += fmt::format("constexpr std::string_view kPageHashes{}[] = {{", pages++);
    for (const std::string& hash : asset.script_hashes) cpp += cpp_string(hash) + ", ";
    cpp += "};\n";
  }
  cpp += "constexpr tamsu::app::PageScriptHashes kPages[] = {\n";
  pages = 0;
  for (const Asset& asset : assets) {
    if (asset.script_hashes.empty()) continue;
    cpp += fmt::format("    {{{}, kPageHashes{}}},\n", cpp_string(asset.path), pages++);
  }
  // C++ has no arrays of length zero, so a placeholder fills the list. The span below is given the
  // count 0, so readers of the table don't see it.
  if (pages == 0) cpp += "    {\"\", {}},\n";
  cpp += "};\n\n";
  // kBootstrap is filled from a list of bytes, not from a literal, so sizeof counts no terminating
  // zero and the view covers exactly the bytes that were hashed. The function stands after the
  // unnamed namespace closes, which gives it external linkage.
  cpp += fmt::format(
      "constexpr tamsu::app::AssetTable kTable{{\n"
      "    kEntries,\n"
      "    std::string_view(kBootstrap, sizeof kBootstrap),\n"
      "    {},\n"
      "    std::span<const tamsu::app::PageScriptHashes>(kPages, {}),\n"
      "}};\n\n"
      "}}  // namespace\n\n"
      "const tamsu::app::AssetTable& {}() {{ return kTable; }}\n",
      cpp_string(hash_source(*bootstrap)), pages, fn);
  if (!ns.empty()) cpp += fmt::format("\n}}  // namespace {}\n", ns);

  // An error here is not checked on its own; if the folder is missing, opening the files below
  // fails and is reported.
  fs::create_directories(options->out_dir, ec);
  const fs::path base = options->out_dir / options->name;
  // concat appends to a copy of the path, so a dot in the name stays, whereas replace_extension
  // would cut the name there.
  if (!write_file(fs::path(base).concat(".bin"), blob) ||
      !write_file(fs::path(base).concat(".S"), asm_text) ||
      !write_file(fs::path(base).concat(".hpp"), header) ||
      !write_file(fs::path(base).concat(".cpp"), cpp)) {
    return fail(fmt::format("cannot write into {}", options->out_dir.string()));
  }
  return 0;
}
