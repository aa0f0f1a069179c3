// tweakctl built without a 32-bit HTTP library: `serve` says so.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "tweakctl/serve.h"

namespace serve {

void AddCommand(CLI::App& app, const std::string&) {
    auto* cmd = app.add_subcommand("serve", "(not built: needs the 32-bit libcpp-httplib)");
    cmd->callback([] {
        std::fprintf(stderr, "tweakctl serve: this tweakctl was built without the 32-bit libcpp-httplib\n");
        throw CLI::RuntimeError(1);
    });
}

}  // namespace serve
