// Every registered item's get and set under each board fault: each request
// ends within a bound on the virtual clock, answers a defined status (never the
// dispatcher's preset), and a fault that keeps the ACPI global lock from the
// plug-in leaves the lock-guarded hardware untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "core/registration.h"
#include "dialhub/dialhub.h"
#include "support/board_fixture.h"

namespace {

struct FaultCase {
    const char* name;
    const char* faults;       // JSON object merged into the board's faults
    bool lockUnavailable;     // the plug-in can never own the global lock
    const char* board = "{}"; // JSON merged into the default profile first
};

const FaultCase kFaults[] = {
    {"none", "{}", false},
    {"ec1_dead", R"({"ec1.dead": true})", false},
    {"ec2_dead", R"({"ec2.dead": true})", false},
    {"ec_busy", R"({"ec1.busy": true, "ec2.busy": true})", false},
    {"ec_slow", R"({"ec1.slow": 3000000, "ec2.slow": 3000000})", false},
    {"lock_held_forever", R"({"lock.holdForever": true})", true},
    {"lock_never_enabled", R"({"lock.enableNever": true})", true},
    {"smu_no_answer", R"({"smu.noAnswer": true})", false},
    {"smbus_nack", R"({"smbus.0.nack": true, "smbus.1.nack": true})", false},
    {"smbus_hang", R"({"smbus.0.hang": true, "smbus.1.hang": true})", false},
    {"smbus_semaphore_denied", R"({"smbus.0.semaphoreDenied": true, "smbus.1.semaphoreDenied": true})", false},
    {"chipset_busy", R"({"pt21.busy": true})", false},
    {"chipset_window_empty", R"({"pt21.emptyWindow": true})", false},
    {"token_service_unavailable", R"({"token.unavailable": true})", false},
    {"variables_unreadable", R"({"variables.unreadable": true})", false},
    {"map_fails", R"({"memory.mapFails": true})", true},
    {"alloc_fails", R"({"memory.allocFails": true})", false},
    {"dsdt_names_missing", "{}", false, R"({"acpi": {"omitNames": ["AAKP", "RAMB"]}})"},
};

// An hour of virtual time: above the longest sequence of the item set (a dead
// controller costs 20 s per EC read, and a VRM set runs some fifty EC
// accesses), far below a hang.
constexpr u64 REQUEST_BOUND_US = 3600ull * 1000 * 1000;

const std::set<i32> kDefinedStatuses = {0, 1, 2, 4, 0x21, 0x200};

bool GuardedPort(u64 port) {
    return port == 0x62 || port == 0x66 || port == 0x68 || port == 0x6C;
}

class FaultMatrix : public BoardTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultMatrix, EveryItemAnswersInBoundedTime) {
    const FaultCase& fault = GetParam();
    BootWith(nlohmann::json::parse(fault.board));
    board().MutableFaults() = nlohmann::json::parse(fault.faults);
    u64 start = board().NowUs();
    RunRegistrationChains();
    u64 loadUs = board().NowUs() - start;
    EXPECT_LT(loadUs, 20 * REQUEST_BOUND_US) << "load";
    // The load measured is this board's: every constructor that reads the
    // hardware costs virtual time, and all 105 items are registered anew.
    EXPECT_GT(loadUs, 0u) << "the load reached no hardware";
    ASSERT_EQ(DialhubItemCount(), 105u);

    u64 worstUs = 0;
    u32 worstId = 0;
    std::map<i32, int> statuses;
    for (u32 i = 0; i < DialhubItemCount(); ++i) {
        DescribeFn describe;
        RequestFn get, set;
        DialhubItem(i, &describe, &get, &set);
        ItemDescriptor d{};
        describe(reinterpret_cast<u32*>(&d));

        board().ClearCallLog();
        board().SetCallLog(true);
        for (int op = 0; op < 2; ++op) {
            ItemRequest r = MakeRequest(0, op ? (ACTION_STORE | ACTION_APPLY) : 0);
            u8 block[512] = {};
            if (d.flags & ITEM_TOKEN_BLOCK) {
                r.block = block;
                r.blockSize = sizeof block;
            }
            u64 before = board().NowUs();
            (op ? set : get)(&r);
            u64 took = board().NowUs() - before;
            EXPECT_LT(took, REQUEST_BOUND_US) << std::hex << d.id << (op ? " set" : " get");
            EXPECT_TRUE(kDefinedStatuses.count(r.status)) << std::hex << d.id << " answered " << r.status;
            ++statuses[r.status];
            if (took > worstUs) {
                worstUs = took;
                worstId = d.id;
            }
        }
        board().SetCallLog(false);
        if (fault.lockUnavailable)
            for (auto& c : board().CallLog()) {
                if (c.kind == "out") {
                    EXPECT_FALSE(GuardedPort(c.address)) << std::hex << d.id << " wrote port " << c.address;
                }
            }
    }
    std::printf("fault %s: load %.3f s, worst request %.3f s (item %08X), statuses", fault.name, loadUs / 1e6,
                worstUs / 1e6, worstId);
    for (auto& [s, n] : statuses) std::printf(" %X:%d", static_cast<u32>(s), n);
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
