// What the tools' command lines share: the one way a time between readings
// is written, for watch and for the service alike.
#include <gtest/gtest.h>

#include "common/cli.h"

namespace {

TEST(ParseInterval, AsWatchTakesIt) {
    using std::chrono::milliseconds;
    struct Case {
        const char* text;
        long long ms;
    } taken[] = {
        {"2", 2000}, {"0.5", 500}, {"500ms", 500}, {"2s", 2000}, {"1.5s", 1500}, {"1m", 60000}, {"1h", 3600000},
        {"100ms", 100},
    };
    for (auto& c : taken) EXPECT_EQ(cli::ParseInterval(c.text), milliseconds(c.ms)) << c.text;
    struct Refusal {
        const char* text;
        const char* message;
    } refused[] = {
        {"fast", "interval \"fast\" is not a duration (500ms, 2s, or a number of seconds)"},
        {"2 s", "is not a duration"},
        {"1.2.3s", "is not a duration"},
        {"-1", "is not a duration"},
        {"1e3", "is not a duration"},
        {"2sec", "is not a duration"},
        {"50ms", "interval \"50ms\" must lie between 100ms and 1h"},
        {"0", "must lie between 100ms and 1h"},
        {"2h", "must lie between 100ms and 1h"},
    };
    for (auto& r : refused) {
        try {
            cli::ParseInterval(r.text);
            ADD_FAILURE() << r.text << " taken";
        } catch (const cli::UserError& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
