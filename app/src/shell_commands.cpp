/*
 * Supplies two command rows: one answers with the program's build facts as JSON, the other hands a
 * web link to the desktop's opener. The handlers are thin and leave the work to build_info and
 * open_external. A refused link and a failed start both come back as config errors in the returned
 * value.
 */
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "tamsu/app/commands.hpp"
#include "tamsu/common/build_info.hpp"
#include "tamsu/logging/init.hpp"

namespace tamsu::app {
namespace {

bool starts_with_accepted_scheme(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

}  // namespace

JsonText build_info() {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("version", common::program_version());
  w.member("sha", common::build_commit());
  w.member("tagged", common::build_tagged());
  w.end_object();
  auto text = std::move(w).finish();
  // If the writer cannot finish, the reply is the text null, which is still valid JSON.
  return JsonText{text ? std::move(*text) : std::string("null")};
}

std::expected<void, AppError> open_external(std::string_view url) {
  // Only web links: a file, mail or script link handed to the opener would
  // let page content open local files or run other programs.
  if (!starts_with_accepted_scheme(url))
    return std::unexpected(AppError::config("only http(s) URLs may be opened"));

  // The opener gets the link as its one argument, never through a shell.
  auto opened = log::open_with_xdg(std::filesystem::path(std::string(url)));
  if (!opened) {
    const common::ChildError& error = opened.error();
    // A nonzero os_code is read as an errno value, so ENOENT becomes "No such file or directory".
    const std::string reason = error.os_code != 0 ? std::strerror(error.os_code) : error.message;
    return std::unexpected(AppError::config(fmt::format("open browser: {}", reason)));
  }
  return {};
}

std::vector<CommandDef> shell_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{
      .name = "build_info",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {},
      .plain_errors = true,
      .handler = [](CommandContext&) -> CommandResult { return build_info(); },
      .reply = "BuildInfo",
  });
  rows.push_back(CommandDef{
      .name = "open_external",
      .mode = CommandMode::Async,
      .args = {{"url", ArgType::Text}},
      .states = {},
      .plain_errors = false,
      .handler = [](CommandContext& ctx) -> CommandResult {
        if (auto opened = open_external(ctx.text("url")); !opened)
          return std::unexpected(opened.error());
        return JsonText{"null"};
      },
      .reply = "null",
  });
  return rows;
}

}  // namespace tamsu::app
