// tweakctl serve: keeps the plug-in loaded over one board and answers a JSON
// API, Prometheus metrics and a live dashboard over HTTP, on loopback unless
// told otherwise.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace serve {

// Adds the `serve` subcommand; it runs when parsed. `board` is the tool's
// --board option (empty: the default state directory).
void AddCommand(CLI::App& app, const std::string& board);

}  // namespace serve
