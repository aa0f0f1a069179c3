// Host threads calling items at once, while the firmware contends for the ACPI
// global lock: the sequences the plug-in runs inside the lock never
// interleave; what happens to the sequences it runs without the lock is
// reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <thread>
#include <vector>

#include "core/registration.h"
#include "firmware/acpi_tables.h"
#include "support/board_fixture.h"
#include "support/item_host.h"
#include "support/transaction_checker.h"

using namespace tweaklink;

namespace {

struct Hosted {
    u32 id;
    RequestFn call;
    std::vector<u8> block;   // copied for every call
};

// One call of the item, with a fresh copy of its block.
ItemRequest Call(const Hosted& item) {
    std::vector<u8> block = item.block;
    ItemRequest r = MakeRequest();
    r.blockSize = static_cast<u32>(block.size());
    r.block = block.empty() ? nullptr : block.data();
    item.call(&r);
    r.block = nullptr;
    return r;
}

// Whether one call of the item reaches the ports lo..hi.
bool TouchesPorts(vboard::Machine& m, const Hosted& item, u16 lo, u16 hi) {
    m.ClearCallLog();
    m.SetCallLog(true);
    Call(item);
    m.SetCallLog(false);
    for (auto& c : m.CallLog())
        if ((c.kind == "in" || c.kind == "out") && c.address >= lo && c.address <= hi) return true;
    return false;
}

// The fan sets that run Super I/O and hardware-monitor sequences inside the
// lock: the multi-source switch (Super I/O, monitor and EC under one lock) and
// a low-speed switch (Super I/O bit and GPIO pins).
struct BlockSet {
    u32 id;
    std::vector<u8> block;
};
const BlockSet SUPER_IO_SETS[] = {
    {ID_FAN_MULTI_SOURCE_SWITCH, itemhost::Words({0, 3, 0xFFFFFFFF})},
    {ID_FAN_MULTI_SOURCE_SWITCH, itemhost::Words({1, 3, 4, 0xFFFFFFFF})},
    {ID_FAN_CPU_LOW_SPEED, {1, 1}},
    {ID_FAN_CPU_LOW_SPEED, {0, 0}},
};

class Concurrency : public BoardTest {};

TEST_F(Concurrency, LockedSequencesNeverInterleave) {
    // The firmware takes the lock itself now and then (for a few of the
    // plug-in's attempts), so the threads also meet a lock owned elsewhere.
    board().MutableFaults()["lock.contend"] = 5;
    RunRegistrationChains();

    std::vector<Hosted> ecItems, otherItems;
    for (const itemhost::HostedItem& h : itemhost::Registrations()) {
        const ItemDescriptor d = h.Describe();
        if (!(d.flags & ITEM_TOKEN_BLOCK) && TouchesPorts(board(), {d.id, h.get, {}}, 0x62, 0x6C))
            ecItems.push_back({d.id, h.get, {}});
        for (const BlockSet& b : SUPER_IO_SETS)
            if (b.id == d.id) otherItems.push_back({d.id, h.set, b.block});
    }
    ASSERT_FALSE(ecItems.empty());
    ASSERT_EQ(otherItems.size(), std::size(SUPER_IO_SETS));
    for (const Hosted& item : otherItems)
        ASSERT_TRUE(TouchesPorts(board(), item, 0x2E, 0x2F)) << std::hex << item.id;

    TransactionChecker checker(board());
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                auto& items = t % 2 == 0 ? ecItems : otherItems;
                for (size_t k = 0; k < items.size(); ++k) {
                    if (Call(items[(k + t) % items.size()]).status == STS_FAILED) ++failed;
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    auto counts = checker.counts();
    unsigned firmwareUses = board().Get<vboard::AcpiFirmware>("acpi")->FirmwareAcquisitions();
    std::printf("firmware took the lock %u times; EC items %zu, Super I/O and monitor items %zu: %d EC transactions, %d interleaved, %d inside "
                "another's bank; Super I/O sequences broken into %d times, monitor index/data pairs %d times; "
                "%d requests failed (lock not had)\n",
                firmwareUses, ecItems.size(), otherItems.size(), counts.ecTransactions, counts.ecInterleaved,
                counts.ecBankInterleaved, counts.superIoInterleaved, counts.hwmInterleaved, failed.load());
    EXPECT_GT(firmwareUses, 0u);   // the threads really met a lock owned by the firmware
    EXPECT_GT(counts.ecTransactions, 0);
    EXPECT_EQ(counts.ecInterleaved, 0);
    EXPECT_EQ(counts.ecBankInterleaved, 0);
    EXPECT_EQ(counts.superIoInterleaved, 0);
    EXPECT_EQ(counts.hwmInterleaved, 0);
}

}  // namespace

#include "base/request_scope.h"
#include "hw/driver.h"
#include "hw/ec.h"
#include "hw/superio.h"

namespace {

// The checker itself: a thread that runs a whole EC read, Super I/O sequence
// or monitor read without the lock while another thread has one begun is seen
// breaking into it. The threads take turns in a fixed order (the first
// thread's opening port access, the second thread's whole access, the first
// thread's closing access), so what is checked does not depend on how the
// machine schedules them.
TEST_F(Concurrency, CheckerSeesUnlockedTransactionsInterleave) {
    struct Case {
        const char* what;
        void (*open)();     // the first thread begins a transaction
        void (*access)();   // the second thread's whole one
        void (*close)();    // the first thread ends its own
        int TransactionChecker::Counts::*count;
    } cases[] = {
        {"EC reads", [] { PortWrite8(EC1_COMMAND_PORT, EC_COMMAND_READ); }, [] { EcRead(0x41); },
         [] { (void)PortRead8(EC1_DATA_PORT); }, &TransactionChecker::Counts::ecInterleaved},
        {"Super I/O reads",
         [] {
             PortWrite8(SIO_INDEX_PORT, SIO_ENTRY_KEY);
             PortWrite8(SIO_INDEX_PORT, SIO_ENTRY_KEY);
         },
         [] { SioRead(0x07, 0x28); }, [] { PortWrite8(SIO_INDEX_PORT, SIO_EXIT_KEY); },
         &TransactionChecker::Counts::superIoInterleaved},
        {"monitor reads", [] { PortWrite8(HWM_ADDRESS_PORT, 0x00); }, [] { HwmRead(1, 0x00); },
         [] { (void)PortRead8(HWM_DATA_PORT); }, &TransactionChecker::Counts::hwmInterleaved},
    };
    TransactionChecker checker(board());   // watches the board for the rest of the test
    for (const Case& c : cases) {
        const int before = checker.counts().*c.count;
        // Both threads live through the case (a finished thread's id may be
        // given to the next one) and wait for their turn: 0, 1, 2.
        std::atomic<int> turn{0};
        auto await = [&](int mine) {
            while (turn != mine) std::this_thread::yield();
        };
        std::thread first([&] {
            c.open();
            turn = 1;
            await(2);
            c.close();
            turn = 3;
        });
        std::thread second([&] {
            await(1);
            c.access();
            turn = 2;
        });
        first.join();
        second.join();
        EXPECT_GT(checker.counts().*c.count, before) << c.what;
    }
}

// Host threads that overlap their requests each keep their own record of
// absent devices. One thread's request found the first controller dead and
// is still open; another thread's request then pays the controller's deadline
// for itself, once, and after the controller recovers the other thread's
// next request uses it at once, while the first request is still open.
TEST_F(Concurrency, OverlappingRequestsKeepTheirOwnRecord) {
    auto get = [](const itemhost::HostedItem& item) {
        ItemRequest r = itemhost::Request(0);
        item.get(&r);
        return r;
    };
    RunRegistrationChains();
    itemhost::Found<itemhost::HostedItem> loadLine = itemhost::FindRegistration(ID_VRM_CPU_LOAD_LINE);
    ASSERT_EQ(loadLine.matches, 1);
    const ItemRequest healthy = get(loadLine.item);
    ASSERT_EQ(healthy.status, STS_OK);

    board().MutableFaults()["ec1.dead"] = true;
    std::atomic<int> phase{0};
    std::thread first([&] {
        RequestScope scope(__builtin_frame_address(0));
        (void)EcRead(0x41);   // runs into the controller's deadline
        phase = 1;
        while (phase != 2) std::this_thread::yield();
    });
    while (phase != 1) std::this_thread::yield();

    constexpr u64 EC_DEADLINE_US = 4000 * 1000;
    u64 start = board().NowUs();
    ItemRequest dead = get(loadLine.item);
    u64 took = board().NowUs() - start;
    EXPECT_EQ(dead.status, STS_FAILED);
    EXPECT_GE(took + 1000, EC_DEADLINE_US) << "the other request's record was used";
    EXPECT_LT(took, 2 * EC_DEADLINE_US);

    board().MutableFaults() = nlohmann::json::object();
    start = board().NowUs();
    ItemRequest again = get(loadLine.item);
    EXPECT_EQ(again.status, STS_OK);
    EXPECT_EQ(again.value, healthy.value);
    EXPECT_LT(board().NowUs() - start, 100 * 1000u);

    phase = 2;
    first.join();
}

}  // namespace
