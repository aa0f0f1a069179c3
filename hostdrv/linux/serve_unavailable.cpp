// tweakctl serve in the tweakctl of the Linux hardware driver: left out (a
// service that reads and sets a real board's items on request is not what a
// first driver should offer). The command exists, so that it is listed and
// named in errors, and says why it does not run.
#include <CLI/CLI.hpp>

#include "common/cli.h"
#include "tweakctl/serve.h"

namespace serve {

void AddCommand(CLI::App& app, const std::string&) {
    auto* cmd = app.add_subcommand("serve", "not available over the hardware driver");
    cmd->allow_extras();
    cmd->callback([] {
        throw cli::UserError("serve is not available in the tweakctl of the Linux hardware driver; the virtual "
                             "board's tweakctl serves its board");
    });
}

}  // namespace serve
