// tweakctl built without a 32-bit HTTP library: `serve` says so.
#include <CLI/CLI.hpp>

#include "common/cli.h"
#include "tweakctl/serve.h"

namespace serve {

void AddCommand(CLI::App& app, const std::string&) {
    auto* cmd = app.add_subcommand("serve", "(not built: needs the 32-bit libcpp-httplib)");
    cmd->callback([] { throw cli::UserError("this tweakctl was built without the 32-bit libcpp-httplib"); });
}

}  // namespace serve
