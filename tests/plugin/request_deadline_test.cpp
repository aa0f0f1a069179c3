// A device that lets a wait run into its deadline costs a host request that
// deadline once: the rest of the request leaves it alone, the next request
// asks it again, and one that answers again is used as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/registration.h"
#include "devices/ec.h"
#include "firmware/firmware_map.h"
#include "plugin/items/item_ids.h"
#include "support/board_fixture.h"

using namespace tweaklink;

namespace {

// Items are built from their group's chain into storage of the test's own
// (each test builds afresh, so the chains' objects reflect this test's board)
// and asked through the dispatcher, as the host's callbacks ask them. Like
// the arena's objects, they live for the process: the chains keep pointers to
// them that later builds may read.
class RequestDeadlineTest : public BoardTest {
protected:
    struct Answer {
        i32 status;
        i32 value;
        u64 tookUs;
    };

    Item* Build(u32 id) {
        const RegistrationChain* chain = nullptr;
        switch (id >> 24) {
            case 0x03: chain = &OVERCLOCK_CHAIN; break;
            case 0x06: chain = &MONITOR_CHAIN; break;
            case 0x0B: chain = &POWER_CHAIN; break;
            case 0x0E: chain = &VRM_CHAIN; break;
        }
        if (!chain) return nullptr;
        Item* wanted = nullptr;
        for (const RegistrationStep* step = chain->First(); step; step = chain->Next(step)) {
            static std::vector<std::unique_ptr<std::max_align_t[]>> storage;
            storage.emplace_back(new std::max_align_t[step->item.size / sizeof(std::max_align_t) + 1]());
            Item* object = step->item.create(storage.back().get(), step->descriptor);
            if (step->keep) *step->keep = object;
            if (step->kind == STEP_ITEM && step->descriptor.id == id) wanted = object;
        }
        return wanted;
    }

    // One get or set through the dispatcher, timed on the virtual clock.
    Answer Request(u32 id, bool set, i32 value = 0) {
        Item*& item = items_[id];
        if (!item) item = Build(id);
        EXPECT_TRUE(item) << std::hex << id << " has no step";
        if (!item) return {};
        ItemRequest r = MakeRequest(value, set ? (ACTION_STORE | ACTION_APPLY) : 0);
        const u64 before = board().NowUs();
        set ? DispatchSet(item, &r) : DispatchGet(item, &r);
        return {r.status, r.value, board().NowUs() - before};
    }

    // Port writes and status reads of the first controller since the log began.
    int Ec1Writes() {
        int n = 0;
        for (auto& c : board().CallLog()) n += c.kind == "out" && (c.address == 0x62 || c.address == 0x66);
        return n;
    }
    int Ec1StatusReads() {
        int n = 0;
        for (auto& c : board().CallLog()) n += c.kind == "in" && c.address == 0x66;
        return n;
    }

    u32 LockWord() {
        u32 word = 0;
        board().ReadPhys(vboard::fwmap::FACS + 16, &word, sizeof word);
        return word;
    }

    int TraceCount(const std::string& prefix) {
        auto& lines = board().DebugLines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        }));
    }

private:
    std::map<u32, Item*> items_;
};

constexpr u64 EC_DEADLINE_US = 4000 * 1000;
constexpr u64 STUCK_POLL_US = 10 * 1000;     // one status poll of a controller that never answers

// The controller dies after the load. A get of a VRM item (the CPU load line,
// some fifty EC accesses per set) waits once for the controller to take its
// first byte, 4 s, and then leaves it alone: no further byte, no further
// status poll. A set, the next request, asks afresh
// and pays the same single deadline, now for the byte still in the input
// buffer, and writes nothing. Each answers STS_FAILED (its sequence was cut
// short) and releases the global lock as it ends.
TEST_F(RequestDeadlineTest, DeadControllerCostsEachRequestOneDeadline) {
    board().MutableFaults()["ec1.dead"] = true;
    const u64 pollsPerDeadline = EC_DEADLINE_US / STUCK_POLL_US;
    struct Step {
        bool set;
        int bytesWritten;
    };
    for (const Step& step : {Step{false, 1}, Step{true, 0}}) {
        SCOPED_TRACE(step.set ? "set" : "get");
        board().ClearCallLog();
        board().SetCallLog(true);
        Answer a = Request(ID_VRM_CPU_LOAD_LINE, step.set, 1);
        board().SetCallLog(false);
        EXPECT_EQ(a.status, STS_FAILED);
        EXPECT_GE(a.tookUs, EC_DEADLINE_US);
        EXPECT_LT(a.tookUs, EC_DEADLINE_US + 2 * STUCK_POLL_US);
        EXPECT_EQ(Ec1Writes(), step.bytesWritten);
        EXPECT_GE(Ec1StatusReads(), int(pollsPerDeadline));
        EXPECT_LE(Ec1StatusReads(), int(pollsPerDeadline) + 2);
        EXPECT_EQ(LockWord() & 3, 0u);
    }
}

// A controller that takes 30 ms for every byte is alive but slow. The
// load-line set (the 37-byte block among some fifty transactions) runs out of
// the request's 4 s in the middle of its block; a shorter sequence fits. The
// cut-short set answers STS_FAILED, and both leave the controller in bank 0
// (the closing write has an allowance of its own) and the lock free.
TEST_F(RequestDeadlineTest, SlowControllerIsLeftInBankZero) {
    struct Case {
        u32 id;
        bool set;
        i32 value;
        i32 status;
    };
    const Case cases[] = {
        {ID_VRM_CPU_LOAD_LINE, true, 3, STS_FAILED},
        {ID_VRM_CPU_POWER_DUTY, true, 1, STS_OK},
        {ID_VRM_CPU_LOAD_LINE, false, 0, STS_OK},
    };
    vboard::EmbeddedController& ec = *vboard::Ec1(board());
    board().MutableFaults()["ec1.slow"] = 30 * 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << (c.set ? " set" : " get"));
        ec.ClearAccesses();
        Answer a = Request(c.id, c.set, c.value);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(ec.SelectedBank(), 0);
        ASSERT_FALSE(ec.Accesses().empty());
        EXPECT_TRUE(ec.Accesses().back().write && ec.Accesses().back().reg == 0xFF && ec.Accesses().back().value == 0);
        EXPECT_EQ(LockWord() & 3, 0u);
        // The closing write takes a few hundred ms at most beyond the deadline.
        EXPECT_LT(a.tookUs, EC_DEADLINE_US + 300 * 1000);
    }
}

// A controller that dies in the middle of a sequence, after it took bank 4:
// the request pays its deadline once, the closing write of bank 0 gets its
// own 250 ms on top, and since the controller never takes a byte again that
// write puts nothing on the port (a byte over one not taken would be lost).
TEST_F(RequestDeadlineTest, ClosingWriteToADeadControllerIsBoundedAndSendsNothing) {
    vboard::EmbeddedController& ec = *vboard::Ec1(board());
    size_t diedAt = 0;
    ec.OnWrite(4, 0x29, 0x29, [&](u8, u8, u8) {
        board().MutableFaults()["ec1.dead"] = true;
        diedAt = board().CallLog().size();
    });
    board().ClearCallLog();
    board().SetCallLog(true);
    Answer a = Request(ID_VRM_CPU_LOAD_LINE, true, 3);
    board().SetCallLog(false);
    EXPECT_EQ(a.status, STS_FAILED);
    ASSERT_GT(diedAt, 0u);
    int writesAfter = 0;
    for (size_t i = diedAt; i < board().CallLog().size(); ++i) {
        const vboard::CallRecord& c = board().CallLog()[i];
        writesAfter += c.kind == "out" && (c.address == 0x62 || c.address == 0x66);
    }
    // The command byte of the next transaction is the last one put.
    EXPECT_EQ(writesAfter, 1);
    EXPECT_GE(a.tookUs + 1000, EC_DEADLINE_US + 250 * 1000);
    EXPECT_LT(a.tookUs, EC_DEADLINE_US + 300 * 1000);
    EXPECT_EQ(LockWord() & 3, 0u);
}

struct Recovery {
    const char* name;
    const char* faults;
    u32 id;
    bool set;
    u64 deadlineUs;   // what one request pays while the device is out
};

const Recovery kRecoveries[] = {
    {"ec1_dead", R"({"ec1.dead": true})", ID_VRM_CPU_LOAD_LINE, false, EC_DEADLINE_US},
    {"ec1_busy", R"({"ec1.busy": true})", ID_VRM_CPU_LOAD_LINE, false, EC_DEADLINE_US},
    {"lock_never_enabled", R"({"lock.enableNever": true})", ID_VRM_CPU_LOAD_LINE, false, 10000 * 1000},
    {"lock_held", R"({"lock.holdForever": true})", ID_VRM_CPU_LOAD_LINE, false, 3000 * 1000},
    {"smu_no_answer", R"({"smu.noAnswer": true})", ID_PWR_PPT_PS_FLAG, false, 1000 * 1000},
    {"chipset_busy", R"({"pt21.busy": true})", ID_MON_CHIPSET_TEMPERATURE, false, 1000 * 1000},
    {"smbus_hang", R"({"smbus.0.hang": true, "smbus.1.hang": true})", ID_OC_MISC_VOLTAGE, false, 200 * 1000},
};

class RequestRecovery : public RequestDeadlineTest, public ::testing::WithParamInterface<Recovery> {};

// Each request under the fault pays the device's deadline again (it is asked
// afresh, not remembered as absent), and once the fault is gone the next
// request answers at once what it answered before the fault.
TEST_P(RequestRecovery, DeviceIsAskedAgainByTheNextRequest) {
    const Recovery& row = GetParam();
    const Answer healthy = Request(row.id, row.set);
    board().MutableFaults() = nlohmann::json::parse(row.faults);
    for (int i = 0; i < 2; ++i) {
        Answer failed = Request(row.id, row.set);
        // Deadlines run on the millisecond tick: a wait may end up to 1 ms early.
        EXPECT_GE(failed.tookUs + 1000, row.deadlineUs) << "request " << i;
        EXPECT_LT(failed.tookUs, row.deadlineUs + 1000 * 1000) << "request " << i;
    }
    board().MutableFaults() = nlohmann::json::object();
    Answer again = Request(row.id, row.set);
    EXPECT_EQ(again.status, healthy.status);
    EXPECT_EQ(again.value, healthy.value);
    EXPECT_LT(again.tookUs, 100 * 1000u);
}

INSTANTIATE_TEST_SUITE_P(Devices, RequestRecovery, ::testing::ValuesIn(kRecoveries),
                         [](const ::testing::TestParamInfo<Recovery>& info) { return std::string(info.param.name); });

// A wait that is skipped because its device is absent writes no trace line
// of its own beyond the one the request has already written: one SMU timeout
// line and one chipset busy line per request, however many requests were
// skipped, and again in the next request.
TEST_F(RequestDeadlineTest, SkippedWaitsTraceTheirTimeoutOncePerRequest) {
    struct Case {
        const char* faults;
        u32 id;
        const char* timeoutLine;
        const char* perAttemptLine;   // written by every attempt, skipped or not
        int attempts;
    };
    const Case cases[] = {
        {R"({"lock.holdForever": true})", ID_PWR_PPT_PS_FLAG, "VornNbioSmuServiceRequest Response TIMEOUT",
         "VornNbioSmuServiceRequest Enter", 3},
        {R"({"smu.noAnswer": true})", ID_PWR_PPT_PS_FLAG, "VornNbioSmuServiceRequest Response TIMEOUT",
         "VornNbioSmuServiceRequest Enter", 3},
        {R"({"pt21.busy": true})", ID_MON_CHIPSET_TEMPERATURE, "Pt21 sensor window busy TIMEOUT!!", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        board().MutableFaults() = nlohmann::json::object();
        Request(c.id, false);   // builds the item's group on a healthy board
        board().MutableFaults() = nlohmann::json::parse(c.faults);
        for (int request = 1; request <= 2; ++request) {
            board().ClearDebug();
            Request(c.id, false);
            EXPECT_EQ(TraceCount(c.timeoutLine), 1) << "request " << request;
            if (c.perAttemptLine) {
                EXPECT_EQ(TraceCount(c.perAttemptLine), c.attempts) << "request " << request;
            }
        }
    }
}

}  // namespace
