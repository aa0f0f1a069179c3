// Every registered item's get and set under each board fault: the load ends
// within 30 s and each request within 10 s of the virtual clock (a device that
// does not answer costs a request its deadline once), each answers a defined
// status (never the dispatcher's preset), and a fault that keeps the ACPI
// global lock from the plug-in leaves the lock-guarded hardware untouched: the
// embedded controllers, the Super I/O and its hardware monitor, and the
// regulators on the SMBus. Every get and set leaves both embedded controllers
// in bank 0, their resting state, whatever the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/registration.h"
#include "devices/ec.h"
#include "devices/smbus.h"
#include "support/board_fixture.h"
#include "support/item_host.h"

using namespace tweaklink;

namespace {

// The bounds on the virtual clock. A device that lets a wait run out is
// absent for the rest of that request, so a request pays at most one deadline
// per device (4 s for an embedded controller, 3000 tries of the lock).
constexpr u64 LOAD_BOUND_US = 30ull * 1000 * 1000;
constexpr u64 REQUEST_BOUND_US = 10ull * 1000 * 1000;
// The lock's enable wait alone is 10000 sleeps of 1 ms and a port read before
// each: a request that meets a lock the firmware never enables pays that
// single wait, a little over 10 s.
constexpr u64 ENABLE_WAIT_BOUND_US = 10100ull * 1000;

struct FaultCase {
    const char* name;
    const char* faults;       // JSON object merged into the board's faults
    bool lockUnavailable;     // the plug-in can never own the global lock
    const char* board = "{}"; // JSON merged into the default profile first
    u64 requestBoundUs = REQUEST_BOUND_US;
    // A fault that passes during the load: every item is described as the
    // healthy board's load describes it.
    bool describedAsHealthy = false;
};

const FaultCase kFaults[] = {
    {"none", "{}", false},
    {"ec1_dead", R"({"ec1.dead": true})", false},
    {"ec2_dead", R"({"ec2.dead": true})", false},
    {"ec_busy", R"({"ec1.busy": true, "ec2.busy": true})", false},
    // Busy for several polls after each byte, and for most of a deadline.
    {"ec_busy_500us", R"({"ec1.busy": 500, "ec2.busy": 500})", false},
    {"ec_busy_3s", R"({"ec1.busy": 3000000, "ec2.busy": 3000000})", false},
    {"ec_slow", R"({"ec1.slow": 3000000, "ec2.slow": 3000000})", false},
    // Alive but slow: 30 ms a byte runs a long sequence out of its deadline.
    {"ec_slow_30ms", R"({"ec1.slow": 30000, "ec2.slow": 30000})", false},
    // Held for part of one acquisition's tries, and for more than one's.
    {"lock_held_100", R"({"lock.hold": 100})", false, "{}", REQUEST_BOUND_US, true},
    {"lock_held_5000", R"({"lock.hold": 5000})", false, "{}", REQUEST_BOUND_US, true},
    {"lock_held_forever", R"({"lock.holdForever": true})", true},
    {"lock_never_enabled", R"({"lock.enableNever": true})", true, "{}", ENABLE_WAIT_BOUND_US},
    {"smu_no_answer", R"({"smu.noAnswer": true})", false},
    {"smbus_nack", R"({"smbus.0.nack": true, "smbus.1.nack": true})", false},
    {"smbus_hang", R"({"smbus.0.hang": true, "smbus.1.hang": true})", false},
    {"smbus_semaphore_denied", R"({"smbus.0.semaphoreDenied": true, "smbus.1.semaphoreDenied": true})", false},
    {"chipset_busy", R"({"pt21.busy": true})", false},
    {"chipset_window_empty", R"({"pt21.emptyWindow": true})", false},
    {"chipset_wrong_id", R"({"pt21.wrongId": true})", false},
    {"token_service_unavailable", R"({"token.unavailable": true})", false},
    {"variables_unreadable", R"({"variables.unreadable": true})", false},
    {"variables_error", R"({"variables.error": 14})", false},
    {"map_fails", R"({"memory.mapFails": true})", true},
    // The FACS (the lock word) and the SMN index page.
    {"map_fails_at_facs", R"({"memory.mapFailsAt": 2131758080})", true},
    {"map_fails_at_smn", R"({"memory.mapFailsAt": 3758096384})", false},
    {"alloc_fails", R"({"memory.allocFails": true})", false},
    // The token check's SMI buffer.
    {"alloc_fails_size_128", R"({"memory.allocFailsSize": 128})", false},
    {"dsdt_names_missing", "{}", false, R"({"acpi": {"omitNames": ["AAKP", "RAMB"]}})"},
};

const std::set<i32> kDefinedStatuses = {0, 1, 2, 4, 0x21, 0x200};

// Ports of the hardware that item code reaches only inside the global lock:
// both embedded controllers, the Super I/O and the hardware monitor.
bool GuardedPort(u64 port) {
    return port == 0x62 || port == 0x66 || port == 0x68 || port == 0x6C || port == 0x2E || port == 0x2F ||
           port == 0x295 || port == 0x296;
}

// Every registered item's descriptor as text: its words, its name and its
// option texts.
std::vector<std::string> Descriptors() {
    std::vector<std::string> out;
    for (const itemhost::HostedItem& h : itemhost::Registrations()) {
        const ItemDescriptor d = h.Describe();
        char words[160];
        std::snprintf(words, sizeof words, "%08X flags %X default %d minimum %X step %d count %u limits %d..%d", d.id,
                      d.flags, d.defaultValue, d.minimum, d.step, d.count, d.lowLimit, d.highLimit);
        std::string text = words;
        if (d.name) text += std::string(" \"") + d.name + "\"";
        for (u32 i = 0; d.options && i < d.count; ++i) text += std::string(" /") + (d.options[i] ? d.options[i] : "-");
        out.push_back(text);
    }
    return out;
}

class FaultMatrix : public BoardTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultMatrix, EveryItemAnswersInBoundedTime) {
    const FaultCase& fault = GetParam();
    std::vector<std::string> healthy;
    if (fault.describedAsHealthy) {
        BootWith(nlohmann::json::parse(fault.board));
        RunRegistrationChains();
        healthy = Descriptors();
    }
    BootWith(nlohmann::json::parse(fault.board));
    board().MutableFaults() = nlohmann::json::parse(fault.faults);
    u64 start = board().NowUs();
    RunRegistrationChains();
    u64 loadUs = board().NowUs() - start;
    EXPECT_LE(loadUs, LOAD_BOUND_US) << "load";
    // The load measured is this board's: every constructor that reads the
    // hardware costs virtual time, and all 105 items are registered anew.
    EXPECT_GT(loadUs, 0u) << "the load reached no hardware";
    ASSERT_EQ(DialhubItemCount(), 105u);
    if (fault.describedAsHealthy) {
        EXPECT_EQ(Descriptors(), healthy);
    }

    u64 worstUs = 0;
    u32 worstId = 0;
    std::map<i32, int> statuses;
    for (const itemhost::HostedItem& h : itemhost::Registrations()) {
        const ItemDescriptor d = h.Describe();

        board().ClearCallLog();
        board().SetCallLog(true);
        vboard::SmbusHosts* smbus = board().Get<vboard::SmbusHosts>(vboard::SmbusHosts::NAME);
        smbus->ClearTransfers();
        for (int op = 0; op < 2; ++op) {
            ItemRequest r = MakeRequest(0, op ? (ACTION_STORE | ACTION_APPLY) : 0);
            u8 block[512] = {};
            if (d.flags & ITEM_TOKEN_BLOCK) {
                r.block = block;
                r.blockSize = sizeof block;
            }
            u64 before = board().NowUs();
            (op ? h.set : h.get)(&r);
            u64 took = board().NowUs() - before;
            EXPECT_LE(took, fault.requestBoundUs) << std::hex << d.id << (op ? " set" : " get");
            EXPECT_TRUE(kDefinedStatuses.count(r.status)) << std::hex << d.id << " answered " << r.status;
            EXPECT_EQ(vboard::Ec1(board())->SelectedBank(), 0) << std::hex << d.id << (op ? " set" : " get");
            EXPECT_EQ(vboard::Ec2(board())->SelectedBank(), 0) << std::hex << d.id << (op ? " set" : " get");
            ++statuses[r.status];
            if (took > worstUs) {
                worstUs = took;
                worstId = d.id;
            }
        }
        board().SetCallLog(false);
        if (fault.lockUnavailable) {
            for (auto& c : board().CallLog()) {
                if (c.kind == "out") {
                    EXPECT_FALSE(GuardedPort(c.address)) << std::hex << d.id << " wrote port " << c.address;
                }
            }
            // The memory PMICs take no lock; every other SMBus device is a
            // regulator of the voltage and VRM items.
            for (auto& t : smbus->Transfers()) {
                if (t.address & 1) continue;
                vboard::SmbusTarget* target = smbus->Target(t.controller, t.address);
                EXPECT_TRUE(target && std::string(target->Kind()) == "pmic")
                    << std::hex << d.id << " wrote SMBus device " << int(t.address) << " on host " << t.controller;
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

// Devices that do not answer: every get either answers what it answers on the
// healthy board or answers failed and keeps the value the request came with.
// No item makes up a value the device never gave (a 0 from a dead controller
// or a hung SMBus host), which an export would save and an import set.
struct DeviceFault {
    const char* name;
    const char* faults;
};

const DeviceFault kDeviceFaults[] = {
    {"ec1_dead", R"({"ec1.dead": true})"},
    {"ec2_dead", R"({"ec2.dead": true})"},
    {"ec_busy", R"({"ec1.busy": true, "ec2.busy": true})"},
    {"ec_slow", R"({"ec1.slow": 3000000, "ec2.slow": 3000000})"},
    {"smbus_nack", R"({"smbus.0.nack": true, "smbus.1.nack": true})"},
    {"smbus_hang", R"({"smbus.0.hang": true, "smbus.1.hang": true})"},
    {"chipset_busy", R"({"pt21.busy": true})"},
};

// A value no get answers: what a failed get must hand back.
constexpr i32 PASSED_IN = 0x5A5A5A5A;

class DeviceFaultValues : public BoardTest, public ::testing::WithParamInterface<DeviceFault> {
protected:
    // Every registered item's get on a fresh load of the current board.
    std::map<u32, ItemRequest> GetEvery() {
        RunRegistrationChains();
        std::map<u32, ItemRequest> out;
        for (const itemhost::HostedItem& h : itemhost::Registrations()) {
            ItemRequest r = MakeRequest(PASSED_IN, 0);
            h.get(&r);
            out[h.Describe().id] = r;
        }
        return out;
    }
};

TEST_P(DeviceFaultValues, GetsAnswerOnlyWhatTheDeviceGave) {
    const std::map<u32, ItemRequest> healthy = GetEvery();
    BootWith(nlohmann::json::object());
    board().MutableFaults() = nlohmann::json::parse(GetParam().faults);
    const std::map<u32, ItemRequest> faulty = GetEvery();
    ASSERT_EQ(faulty.size(), healthy.size());
    std::printf("fault %s: gets no longer answered:", GetParam().name);
    for (const auto& [id, r] : faulty) {
        const ItemRequest& good = healthy.at(id);
        auto answered = [](const ItemRequest& q) { return (q.status & ~STS_AT_DEFAULT) == STS_OK; };
        if (answered(r)) {
            EXPECT_EQ(r.value, good.value) << std::hex << id << " answered a value the device did not give";
        } else if (answered(good)) {
            EXPECT_EQ(r.value, PASSED_IN) << std::hex << id << " answered " << r.status << " with a value";
        }
        if (r.status != good.status) std::printf(" %08X", id);
    }
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceFaultValues, ::testing::ValuesIn(kDeviceFaults),
                         [](const ::testing::TestParamInfo<DeviceFault>& info) { return std::string(info.param.name); });

}  // namespace
