// The board state as a long-running host sees it: it loads the saved state
// into a board that is already built whenever another tool saved, so a load
// must replace what the board holds, never add to it.
#include <gtest/gtest.h>

#include <string>

#include "support/board_fixture.h"

namespace {

using nlohmann::json;

class StateTest : public BoardTest {
protected:
    json Saved() {
        json state;
        board().SaveState(state);
        return state;
    }
};

// One entry of each device log that travels with the state.
struct LogRow {
    const char* device;
    const char* key;
    const char* entry;
};
const LogRow LOGS[] = {
    {"smu", "requests", R"({"mb": 0, "msg": 3, "in": [0, 0, 0, 0, 0, 0], "out": [0, 0, 0, 0, 0, 0], "rsp": 1})"},
    {"smbus", "transfers", R"({"c": 0, "a": 144, "cmd": 0, "p": 8, "pec": false, "d": [1], "ack": true})"},
    {"fch", "writes", "[4275568640, 1]"},
    {"hwm", "writes", "[0, 16, 1]"},
    {"superio", "writes", "[7, 48, 1]"},
    {"spi_flash", "commands", R"({"command": 34, "offset": 0, "length": 4096, "executed": true})"},
    {"flash_services", "ports", R"({"port": 128, "value": 1, "us": 0})"},
};

// A state whose log holds more entries than any device keeps: loading it
// leaves the device's own limit, and loading the result again (as a host does
// after every save of another tool) leaves the same log, not twice as much.
TEST_F(StateTest, LoadingReplacesEveryLogAndKeepsItsLimit) {
    constexpr size_t MANY = 5000;
    for (const LogRow& row : LOGS) {
        SCOPED_TRACE(std::string(row.device) + "." + row.key);
        json state = Saved();
        json& log = state["devices"][row.device][row.key];
        log = json::array();
        for (size_t i = 0; i < MANY; ++i) log.push_back(json::parse(row.entry));
        board().LoadState(state);
        json once = Saved();
        const size_t kept = once["devices"][row.device][row.key].size();
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, MANY);
        board().LoadState(once);
        board().LoadState(once);
        EXPECT_EQ(Saved()["devices"][row.device][row.key].size(), kept);
    }
}

// A variable another tool deleted is gone from a board that reloads the state;
// the variables the board defines itself stay.
TEST_F(StateTest, LoadingReplacesTheVariableStore) {
    json state = Saved();
    json& variables = state["devices"]["variables"]["variables"];
    const size_t defaults = variables.size();
    variables.push_back(
        {{"guid", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"}, {"name", "Extra"}, {"attributes", 7}, {"data", "01"}});
    board().LoadState(state);
    ASSERT_EQ(Saved()["devices"]["variables"]["variables"].size(), defaults + 1);
    variables.erase(variables.end() - 1);
    board().LoadState(state);
    EXPECT_EQ(Saved()["devices"]["variables"]["variables"].size(), defaults);
}

}  // namespace
