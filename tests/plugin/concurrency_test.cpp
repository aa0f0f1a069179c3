// Host threads calling items at once, while the firmware contends for the ACPI
// global lock: the sequences the plug-in runs inside the lock never
// interleave; what happens to the sequences it runs without the lock is
// reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/registration.h"
#include "dialhub/dialhub.h"
#include "firmware/acpi_tables.h"
#include "support/board_fixture.h"
#include "support/transaction_checker.h"

namespace {

struct Hosted {
    u32 id;
    RequestFn get;
};

bool TouchesPorts(vboard::Machine& m, RequestFn get, u16 lo, u16 hi) {
    m.ClearCallLog();
    m.SetCallLog(true);
    ItemRequest r = MakeRequest();
    get(&r);
    m.SetCallLog(false);
    for (auto& c : m.CallLog())
        if ((c.kind == "in" || c.kind == "out") && c.address >= lo && c.address <= hi) return true;
    return false;
}

class Concurrency : public BoardTest {};

TEST_F(Concurrency, LockedSequencesNeverInterleave) {
    // The firmware takes the lock itself now and then (for a few of the
    // plug-in's attempts), so the threads also meet a lock owned elsewhere.
    board().MutableFaults()["lock.contend"] = 5;
    RunRegistrationChains();

    std::vector<Hosted> ecItems, otherItems;
    for (u32 i = 0; i < DialhubItemCount(); ++i) {
        DescribeFn describe;
        RequestFn get, set;
        DialhubItem(i, &describe, &get, &set);
        ItemDescriptor d{};
        describe(reinterpret_cast<u32*>(&d));
        if (d.flags & ITEM_TOKEN_BLOCK) continue;
        if (TouchesPorts(board(), get, 0x62, 0x6C))
            ecItems.push_back({d.id, get});
        else if (TouchesPorts(board(), get, 0x2E, 0x2F) || TouchesPorts(board(), get, 0x295, 0x296))
            otherItems.push_back({d.id, get});
    }

    TransactionChecker checker(board());
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                auto& items = (t % 2 == 0 || otherItems.empty()) ? ecItems : otherItems;
                for (size_t k = 0; k < items.size(); ++k) {
                    ItemRequest r = MakeRequest();
                    items[(k + t) % items.size()].get(&r);
                    if (r.status == STS_FAILED) ++failed;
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
}

}  // namespace

#include "hw/ec.h"

namespace {

// The checker itself: two threads running EC reads without the lock are seen
// breaking into each other's transactions.
TEST_F(Concurrency, CheckerSeesUnlockedTransactionsInterleave) {
    TransactionChecker checker(board());
    std::atomic<bool> stop{false};
    auto hammer = [&] {
        for (int i = 0; i < 20000 && !stop; ++i) {
            EcRead(0x41);
            if (checker.counts().ecInterleaved > 0) stop = true;
        }
    };
    std::thread a(hammer), b(hammer);
    a.join();
    b.join();
    EXPECT_GT(checker.counts().ecInterleaved, 0);
}

}  // namespace
