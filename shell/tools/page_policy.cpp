// Writes the content-security policy the shell sends with the interface's
// page, exactly as it serves "/index.html" from the embedded table (the
// production policy with the shell's script hash added), so that the
// interface's browser tests serve the page under the program's own policy
// rather than a copy of it.
//   tamsu-page-policy OUT
#include <cstdio>
#include <string>

#include "tamsu/app/app_context.hpp"
#include "tamsu/shell/assets.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "ui_assets.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tamsu-page-policy OUT\n");
    return 2;
  }
  auto context = tamsu::app::build_context_on_own_thread(tamsu::ui::ui_asset_table());
  if (!context) {
    std::fprintf(stderr, "tamsu-page-policy: the application context was not built\n");
    return 1;
  }
  const std::string_view policy =
#ifdef TAMSU_DEVELOPMENT
      context->config.security.dev_csp;
#else
      context->config.security.csp;
#endif
  auto served = tamsu::shell::serve_asset(context->assets, "/index.html", policy);
  if (!served || !served->csp) {
    std::fprintf(stderr, "tamsu-page-policy: the page is served without a policy\n");
    return 1;
  }
  const std::string text = *served->csp + "\n";
  if (!tamsu::syncsafe::write_atomic(argv[1], tamsu::syncsafe::as_bytes(text))) {
    std::fprintf(stderr, "tamsu-page-policy: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
