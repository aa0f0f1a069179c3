// tweakctl serve where the HTTP server is not built: the command exists, so
// that it is listed and named in errors, and says why it does not run.
#include <CLI/CLI.hpp>

#include "common/cli.h"
#include "tweakctl/serve.h"

namespace serve {

void AddCommand(CLI::App& app, const std::string&) {
    auto* cmd = app.add_subcommand("serve", "not available in this build (no HTTP server)");
    cmd->allow_extras();
    cmd->callback([] {
        throw cli::UserError(
            "serve is not available in this build: the Windows tweakctl is built without an HTTP server "
            "(the distribution's HTTP library ships its code for Linux only); run tweakctl serve on Linux");
    });
}

}  // namespace serve
