// Processor classification, P-state 0 and the SMU mailbox operations against
// the virtual board's processor models and SMU.
#include <algorithm>
#include <cstring>

#include "board_fixture.h"
#include "devices/pci.h"
#include "devices/processor.h"
#include "devices/smu.h"
#include "hw/cpu_smu.h"
#include "trace_lines.h"

using namespace tweaklink;

namespace {

using nlohmann::json;

// Checks processor detection, the P-state 0 frequency and requests to the SMU by calling the
// product code on a virtual board whose processor a test can choose. A request travels over SMN as
// argument writes followed by a message write, and the board's SMU records what arrived, so tests
// compare recorded messages, returned values and traced text. The request functions pick registers
// and message numbers from the processor type they are given, so that type has to suit the booted
// model. Tests that boot nothing rely on the fixture's default board, which answers as type 4.
class CpuSmuTest : public BoardTest {
protected:
    // Keys in extra are merged over the model name, so a test can replace a single property, such
    // as the signature, and leave the others to the model.
    void BootModel(const std::string& model, json extra = json::object()) {
        json processor = {{"model", model}};
        processor.update(extra);
        BootWith({{"processor", processor}});
    }
    // "AutoDetectData" byte 70: the firmware found overclocking allowed.
    void BootModelWithAuto(const std::string& model, u32 autoDetect, json extra = json::object()) {
        json processor = {{"model", model}};
        processor.update(extra);
        BootWith({{"processor", processor}, {"overclock", {{"autoDetect", {{"70", autoDetect}}}}}});
    }
    vboard::Smu& smu() { return *board().Get<vboard::Smu>(vboard::Smu::NAME); }
};

TEST_F(CpuSmuTest, ClassifiesProcessorSignatures) {
    // The low four bits are the stepping and do not affect the type: 0x00A70F80 and 0x00A70F8F
    // both give 8. Bits above 27 are ignored too, so 0x10A60F00 is still type 2. Signatures that
    // match no type, such as 0x00870F10, give 0. The booted model name stays the same throughout,
    // so the type follows the signature alone.
    struct Case {
        u32 eax;
        CPU_TYPE expected;
    } cases[] = {
        {0x00A70F80, 8}, {0x00A70F8F, 8}, {0x00A70F10, 4}, {0x00A70F70, 4}, {0x00A60F12, 2},
        {0x00A40F41, 1}, {0x00B40F40, 16}, {0x00870F10, 0}, {0x00A50F00, 0}, {0x10A60F00, 2},
    };
    for (const Case& c : cases) {
        BootModel("f19m70", {{"signature", c.eax}});
        EXPECT_EQ(DetectCpuType(), c.expected) << std::hex << c.eax;
    }
}

TEST_F(CpuSmuTest, EveryBoardModelClassifiesAsItsType) {
    for (const vboard::ProcessorModel& m : vboard::ProcessorModels()) {
        BootModel(m.name);
        EXPECT_EQ(DetectCpuType(), m.cpuType) << m.name;
        // GetCoreCount counts logical processors: 8 cores with 2 threads each would be expected to
        // give 16.
        EXPECT_EQ(GetCoreCount(), m.cores * m.threadsPerCore) << m.name;
        EXPECT_EQ(GetThreadsPerCore(), m.threadsPerCore) << m.name;
    }
}

TEST_F(CpuSmuTest, CpuidOutputsAreOptional) {
    u32 eax = 0, edx = 0xDEAD;
    Cpuid(0x80000001, 0, &eax, nullptr, nullptr, nullptr);
    EXPECT_EQ(eax, board().Get<vboard::Processor>("processor")->Model().signature);
    EXPECT_EQ(edx, 0xDEADu);
}

TEST_F(CpuSmuTest, Pstate0FrequencyPerTypeAndDivisor) {
    // The multiplier is bits 7-0 and the divisor bits 13-8: 0x88C is 140 * 200 / 8 = 3500 MHz.
    // Divisors 6 and 61 are undefined and count as division by 1, which is divisor value 8, so 144
    // * 25 = 3600. Type 16 has no divisor but a wider multiplier, 0x3AC = 940, times 5. Bit 63
    // clear, divisor 0 or a type that is not served gives 0.
    struct Case {
        CPU_TYPE type;
        u64 msr;
        u16 mhz;
        bool undefinedTrace;
    } cases[] = {
        {2, 0x800000000000088Cull, 3500, false},  // FID 0x8C, DID 8
        {4, 0x8000000000003C90ull, 480, false},   // DID 60: 0x90 * 200 / 60
        {8, 0x8000000000000690ull, 3600, true},   // DID 6: FID * 25
        {4, 0x8000000000003D90ull, 3600, true},   // DID 61
        {2, 0x8000000000000090ull, 0, false},     // DID 0
        {2, 0x000000000000088Cull, 0, false},     // P-state disabled
        {16, 0x80000000000003ACull, 4700, false}, // 940 * 5
        {1, 0x800000000000088Cull, 0, false},     // not served
        {0, 0x800000000000088Cull, 0, false},
    };
    for (const Case& c : cases) {
        BootModel("f19m70", {{"pstate0", c.msr}});
        EXPECT_EQ(GetPstate0Frequency(c.type), c.mhz) << std::hex << c.msr;
        // For type 16 these bits belong to the multiplier, so no undefined-divisor line is
        // expected there although they read 3.
        unsigned did = (c.msr >> 8) & 0x3F;
        std::string line = "    Undefined CpuDfsId " + std::to_string(did) + " used. Force it to div 1.\n";
        EXPECT_EQ(Traced(line), c.undefinedTrace) << std::hex << c.msr;
    }
}

TEST_F(CpuSmuTest, PptRequestSendsMilliwattsAndTracesTheExchange) {
    VornSetCpuPpt(CPU_TYPE_F19_M70, 142);
    ASSERT_EQ(smu().Requests().size(), 1u);
    const auto& r = smu().Requests()[0];
    EXPECT_EQ(r.mailbox, 0u);
    EXPECT_EQ(r.message, 0x15u);
    // Watts become milliwatts, 142 * 1000 = 142000, which the trace shows as 0x22AB0; unused
    // argument words go out as 0.
    EXPECT_EQ(r.in, (vboard::Smu::Arguments{142000, 0, 0, 0, 0, 0}));
    EXPECT_EQ(smu().PptMilliwatts(), 142000u);
    EXPECT_TRUE(Traced("VornSetCpuPpt Enter (4)\n"));
    EXPECT_TRUE(Traced("  Service Request 0x15\n"));
    EXPECT_TRUE(Traced("  Service Request Argument 0x22AB0, 0x0, 0x0, 0x0, 0x0, 0x0\n"));
    EXPECT_TRUE(Traced("VornNbioSmuServiceRequestV12 Exit (1)\n"));
    EXPECT_TRUE(Traced("VornSetCpuPpt End\n"));
}

TEST_F(CpuSmuTest, MailboxRegistersOnSmnFollowTheRowOfTheType) {
    // Type 2 uses the second mailbox-0 row: arguments at 0x03B109C4.., message at 0x03B10530.
    BootModel("f19m60");
    auto& pci = *board().Get<vboard::PciConfig>(vboard::PciConfig::NAME);
    u32 arguments[6] = {1, 2, 3, 4, 5, 6};
    VornNbioSmuServiceRequest(0, CPU_TYPE_F19_M60, 0x23, arguments, false);
    std::vector<std::pair<u32, u32>> writes;
    for (auto& a : pci.SmnLog()) writes.push_back({a.address, a.value});
    // The message number comes last, since writing it is what makes the SMU act on the arguments.
    std::vector<std::pair<u32, u32>> expected = {{0x03B109C4, 1}, {0x03B109C8, 2}, {0x03B109CC, 3}, {0x03B109D0, 4},
                                                 {0x03B109D4, 5}, {0x03B109D8, 6}, {0x03B10530, 0x23}};
    EXPECT_EQ(writes, expected);
    // The TDP answer comes back in argument 0; the others are read back as the SMU left them.
    EXPECT_EQ(arguments[0], 105u << 16);
    EXPECT_EQ(arguments[5], 6u);
}

TEST_F(CpuSmuTest, ResponseRegisterIsClearedBeforeTheNextMessage) {
    auto& pci = *board().Get<vboard::PciConfig>(vboard::PciConfig::NAME);
    u32 arguments[6] = {};
    VornNbioSmuServiceRequest(0, CPU_TYPE_F19_M70, 0x5F, arguments, false);
    // The first request leaves a response behind, and dropping its log entries makes the next
    // entry the first write of the second request. Without the clearing write the old response
    // could be taken for the new answer.
    pci.ClearSmnLog();
    VornNbioSmuServiceRequest(0, CPU_TYPE_F19_M70, 0x5F, arguments, false);
    ASSERT_FALSE(pci.SmnLog().empty());
    EXPECT_EQ(pci.SmnLog().front().address, 0x03B10578u);
    EXPECT_EQ(pci.SmnLog().front().value, 0u);
    EXPECT_EQ(pci.SmnLog().back().address, 0x03B10528u);
}

TEST_F(CpuSmuTest, MessageAboveTheRowLimitIsRefused) {
    // Each row's highest message is sent; the one above it is not.
    struct Case {
        const char* model;
        u32 mailbox;
        u32 highest;
    } cases[] = {
        {"f19m40", 0, 0x68}, {"f19m70", 0, 0x68}, {"f19m60", 0, 0x71},
        {"f1am40", 1, 0xFF}, {"f19m78", 1, 0xFF},
    };
    for (const Case& c : cases) {
        BootModel(c.model);
        u32 arguments[6] = {7, 0, 0, 0, 0, 0};
        VornNbioSmuServiceRequest(c.mailbox, DetectCpuType(), c.highest + 1, arguments, true);
        EXPECT_TRUE(Traced("VornNbioSmuServiceRequest SmuMessageCount INVALID!!\n")) << c.model;
        EXPECT_TRUE(smu().Requests().empty()) << c.model;
        EXPECT_EQ(arguments[0], 7u) << c.model;
        VornNbioSmuServiceRequest(c.mailbox, DetectCpuType(), c.highest, arguments, true);
        ASSERT_EQ(smu().Requests().size(), 1u) << c.model;
        EXPECT_EQ(smu().Requests()[0].mailbox, c.mailbox) << c.model;
        EXPECT_EQ(smu().Requests()[0].message, c.highest) << c.model;
    }
}

TEST_F(CpuSmuTest, UnsupportedProcessorFindsNoMailboxAndKeepsOutputs) {
    BootModel("unsupported");
    // Distinct starting values show that the outputs are not written at all when no mailbox row
    // matches, unlike a timeout on a supported type, which leaves zeros. Callers therefore need to
    // set them beforehand.
    u32 tdp = 11, maxTdp = 22, saving = 33, caps = 44;
    VornGetCpuTDP(DetectCpuType(), &tdp, &maxTdp, &saving);
    VornGetOverclockCap(DetectCpuType(), &caps);
    SetTargetRatio(DetectCpuType(), 0x2D);
    EXPECT_EQ(tdp, 11u);
    EXPECT_EQ(maxTdp, 22u);
    EXPECT_EQ(saving, 33u);
    EXPECT_EQ(caps, 44u);
    EXPECT_TRUE(Traced("VornNbioSmuServiceRequest SmuCommandAddress CpuType not match!!\n"));
    EXPECT_TRUE(smu().Requests().empty());
    EXPECT_EQ(AmdToolSmuHwMonitor(1, 0, 0, 0xBE000000, 0, true), 0);
}

TEST_F(CpuSmuTest, TargetRatioSendsBothRatioMessages) {
    struct Case {
        const char* model;
        CPU_TYPE type;
        u32 first, second;
    } cases[] = {{"f19m70", 4, 0x57, 0x59}, {"f19m60", 2, 0x24, 0x26}, {"f1am40", 16, 0x24, 0x26}};
    for (const Case& c : cases) {
        BootModel(c.model);
        // The first message's answer words travel on with the second.
        smu().AddMessageHandler(0, c.first, [](vboard::Smu::Arguments& a) {
            a = {0x10, 0x11, 0x22, 0x33, 0x44, 0x55};
            return vboard::SMU_RESPONSE_OK;
        });
        SetTargetRatio(c.type, 0x2D);
        ASSERT_EQ(smu().Requests().size(), 2u) << c.model;
        EXPECT_EQ(smu().Requests()[0].message, c.first);
        EXPECT_EQ(smu().Requests()[0].in, (vboard::Smu::Arguments{}));
        EXPECT_EQ(smu().Requests()[1].message, c.second);
        EXPECT_EQ(smu().Requests()[1].in, (vboard::Smu::Arguments{0x2D, 0x11, 0x22, 0x33, 0x44, 0x55}));
        EXPECT_EQ(smu().TargetRatio(), 0x2Du);
        EXPECT_TRUE(Traced("dwTargetRatio (2D)\n"));
    }
}

TEST_F(CpuSmuTest, TargetRatioIgnoresZeroAndAllOnes) {
    SetTargetRatio(CPU_TYPE_F19_M70, 0);
    SetTargetRatio(CPU_TYPE_F19_M70, 0xFFFFFFFF);
    EXPECT_TRUE(smu().Requests().empty());
    // The refused values are still traced, so this line alone does not prove that a ratio was
    // sent.
    EXPECT_TRUE(Traced("dwTargetRatio (0)\n"));
    EXPECT_TRUE(Traced("dwTargetRatio (FFFFFFFF)\n"));
}

TEST_F(CpuSmuTest, OverclockCapabilityPerType) {
    // The result is the SMU's word with bits added by type and flag. f19m70 adds 0x60, and 7 more
    // with the flag set, giving 0x67; f19m60 adds 0x02 to the SMU's 0x10, giving 0x12; f19m40 adds
    // nothing. The output starts as all ones below, so merging into the caller's value would fail
    // the test.
    struct Case {
        const char* model;
        u32 autoDetect;
        u32 smuCaps;
        u32 expected;
    } cases[] = {
        {"f19m70", 1, 0x00, 0x67}, {"f19m70", 0, 0x00, 0x60}, {"f19m78", 0, 0x00, 0x60},
        {"f19m78", 1, 0x00, 0x66}, {"f19m60", 1, 0x10, 0x12}, {"f1am40", 0, 0x00, 0x02},
        {"f19m40", 1, 0x10, 0x10},
    };
    for (const Case& c : cases) {
        BootModelWithAuto(c.model, c.autoDetect, {{"overclockCap", c.smuCaps}});
        u32 caps = 0xFFFFFFFF;
        VornGetOverclockCap(DetectCpuType(), &caps);
        EXPECT_EQ(caps, c.expected) << c.model << " auto " << c.autoDetect;
        char end[48];
        std::snprintf(end, sizeof end, "VornGetOverclockCap End (%X)\n", c.expected);
        EXPECT_TRUE(Traced(end));
    }
}

TEST_F(CpuSmuTest, CpuTdpLooksUpThePresetsOfTheType) {
    // Presets are looked up per type: 105 has a match on f19m70 but none on f1am40. Without a
    // match the TDP is still returned and the other two become 0. A saving of 0 can also be a real
    // preset, as for 45, so it does not mark a miss by itself.
    struct Case {
        const char* model;
        u32 tdp;
        u32 maxTdp, saving;
        bool notMatch;
    } cases[] = {
        {"f19m70", 105, 142, 90, false}, {"f19m60", 170, 230, 100, false}, {"f19m78", 45, 61, 0, false},
        {"f1am40", 105, 0, 0, true},     {"f1am40", 120, 162, 65, false},  {"f19m40", 105, 0, 0, true},
    };
    for (const Case& c : cases) {
        BootModel(c.model, {{"tdp", c.tdp}});
        u32 tdp = 1, maxTdp = 1, saving = 1;
        VornGetCpuTDP(DetectCpuType(), &tdp, &maxTdp, &saving);
        EXPECT_EQ(tdp, c.tdp) << c.model;
        EXPECT_EQ(maxTdp, c.maxTdp) << c.model;
        EXPECT_EQ(saving, c.saving) << c.model;
        EXPECT_EQ(Traced("VornGetCpuTDP CpuInfrastructureGroup CpuType not match!!\n"), c.notMatch) << c.model;
        char end[64];
        std::snprintf(end, sizeof end, "VornGetCpuTDP End (%X,%X,%X)\n", c.tdp, c.maxTdp, c.saving);
        EXPECT_TRUE(Traced(end)) << c.model;
    }
}

TEST_F(CpuSmuTest, MetricsReadGoesThroughMailboxOneAndTheTable) {
    struct Case {
        const char* model;
        u32 kind;
        u32 offset;
        std::vector<u32> messages;
    } cases[] = {
        {"f19m70", 1, 0x1A8, {0x65, 0x66, 0x66}}, {"f19m78", 2, 0x1B8, {0x65, 0x66, 0x66}},
        {"f19m60", 1, 0xBC, {4, 3, 3}},           {"f19m60", 2, 0xD0, {4, 3, 3}},
        {"f1am40", 1, 0xC4, {4, 3, 3}},           {"f1am40", 2, 0xD8, {4, 3, 3}},
        {"f19m70", 0, 0x8, {0x65, 0x66, 0x66}},
    };
    for (const Case& c : cases) {
        BootModel(c.model);
        smu().SetMetric(c.offset, 61.5f);
        u32 base = static_cast<u32>(smu().MetricsTableAddress());
        i32 value = AmdToolSmuHwMonitor(c.kind, DetectCpuType(), 0, base, 0x8, true);
        EXPECT_EQ(value, 61500) << c.model << " kind " << c.kind;
        std::vector<u32> sent;
        const auto& requests = smu().Requests();
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].mailbox, 1u);
            sent.push_back(requests[i].message);
            // One array throughout: each request sends what the one before got back.
            if (i > 0) {
                EXPECT_EQ(requests[i].in, requests[i - 1].out) << c.model << " request " << i;
            }
        }
        EXPECT_EQ(sent, c.messages) << c.model;
        char line[128];
        std::snprintf(line, sizeof line, "Kavi3 AmdSmuMemory64 = %X, Data32 = 0x%X, ReturnValue = 0x%X\n", base,
                      0x42760000u, 61500u);
        EXPECT_TRUE(Traced(line)) << line;
    }
}

TEST_F(CpuSmuTest, MetricsSkipReadStillAsksTheSmuButAnswersZero) {
    u32 base = static_cast<u32>(smu().MetricsTableAddress());
    EXPECT_EQ(AmdToolSmuHwMonitor(0, CPU_TYPE_F19_M70, 1, base, 8, true), 0);
    // The third argument leaves out the table read but not the three messages, so the call still
    // costs a full exchange.
    EXPECT_EQ(smu().Requests().size(), 3u);
    EXPECT_TRUE(Traced("Vorn AmdToolSmuHwMonitor smu Cpu Type(0, 4) - Start\n"));
}

TEST_F(CpuSmuTest, MetricsTableAddressIsPublishedInTheFirmwareVariable) {
    // The power items find the table through "AutoDetectData" 58/62.
    vboard::Smu& s = smu();
    s.SetMetric(8, 142.0f);
    u32 base = static_cast<u32>(s.MetricsTableAddress());
    EXPECT_EQ(AmdToolSmuHwMonitor(0, CPU_TYPE_F19_M70, 0, base, 8, true), 142000);
}

TEST_F(CpuSmuTest, SmuThatNeverAnswersTimesOutOnTheVirtualClock) {
    board().MutableFaults()["smu.noAnswer"] = true;
    u32 arguments[6] = {1, 2, 3, 4, 5, 6};
    u64 before = board().NowUs();
    VornNbioSmuServiceRequest(0, CPU_TYPE_F19_M70, 0x5F, arguments, false);
    u64 waited = board().NowUs() - before;
    // The wait is one virtual second. The upper bound matters as well: a second wait of the same
    // length would exceed it, so the request may time out only once.
    EXPECT_GE(waited, 1000000u);
    EXPECT_LT(waited, 1100000u);
    // Arguments are replaced only when an answer arrives; after a timeout they still hold what the
    // caller sent.
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(arguments[i], i + 1);
    EXPECT_TRUE(Traced("VornNbioSmuServiceRequest Response TIMEOUT (0x5F)!!\n"));
    EXPECT_FALSE(Traced("VornNbioSmuServiceRequestV12 Exit (0)\n"));
}

// With the SMU silent the capability and TDP reads still end, each after its
// bound, and answer as for an SMU whose answer words stayed 0: only the
// capability bits the processor type and "AutoDetectData" add, and a rated TDP
// of 0 that matches no preset.
TEST_F(CpuSmuTest, CapabilityAndTdpAfterATimeoutAnswerAsForAZeroAnswer) {
    board().MutableFaults()["smu.noAnswer"] = true;
    u32 caps = 0, tdp = 11, maxTdp = 22, saving = 33;
    VornGetOverclockCap(DetectCpuType(), &caps);
    VornGetCpuTDP(DetectCpuType(), &tdp, &maxTdp, &saving);
    EXPECT_EQ(caps, 0x67u);
    EXPECT_EQ(tdp, 0u);
    EXPECT_EQ(maxTdp, 0u);
    EXPECT_EQ(saving, 0u);
    EXPECT_TRUE(Traced("VornGetCpuTDP CpuInfrastructureGroup CpuType not match!!\n"));
}

TEST_F(CpuSmuTest, SmnAccessesGoThroughTheIndexDataPair) {
    SmnWrite(0x00059800, 0xCAFE, false);
    u32 value = 0;
    SmnRead(0x00059800, &value, false);
    EXPECT_EQ(value, 0xCAFEu);
    auto& pci = *board().Get<vboard::PciConfig>(vboard::PciConfig::NAME);
    EXPECT_EQ(pci.SmnIndex(), 0x00059800u);
    // One write and one read leave a single entry, so the log records writes only; the tests that
    // compare whole logs depend on this.
    ASSERT_EQ(pci.SmnLog().size(), 1u);
    EXPECT_EQ(pci.SmnLog()[0].value, 0xCAFEu);
}

}  // namespace

namespace {

TEST_F(CpuSmuTest, LockedSmnAccessIsSkippedWhenTheLockIsNotGranted) {
    board().MutableFaults()["lock.holdForever"] = true;
    auto& pci = *board().Get<vboard::PciConfig>(vboard::PciConfig::NAME);
    // The last argument asks for the lock around the access. If the lock cannot be had, a write is
    // dropped and a read leaves its variable as it was, so a caller must give that variable a
    // known value first.
    SmnWrite(0x00059800, 5, true);
    EXPECT_TRUE(pci.SmnLog().empty());
    u32 value = 77;
    SmnRead(0x00059800, &value, true);
    EXPECT_EQ(value, 77u);
    // A whole request then sends no message (its arguments were never
    // written) and keeps its arguments as they were.
    u32 arguments[6] = {9, 0, 0, 0, 0, 0};
    bool sent = true;
    VornNbioSmuServiceRequest(0, CPU_TYPE_F19_M70, 0x5F, arguments, true, &sent);
    EXPECT_FALSE(sent);
    EXPECT_EQ(arguments[0], 9u);
    EXPECT_TRUE(smu().Requests().empty());
    EXPECT_TRUE(pci.SmnLog().empty());
}

}  // namespace

namespace {

// The ratio, capability, TDP and power-limit operations make every SMN access
// inside the global lock, and the metrics read when asked to: while the
// firmware holds the lock, none of them reaches the SMU.
TEST_F(CpuSmuTest, SmuOperationsReachTheSmnOnlyInsideTheLock) {
    board().MutableFaults()["lock.holdForever"] = true;
    auto& pci = *board().Get<vboard::PciConfig>(vboard::PciConfig::NAME);
    u32 caps = 0, tdp = 0, maxTdp = 0, saving = 0;
    SetTargetRatio(CPU_TYPE_F19_M70, 0x2D);
    VornGetOverclockCap(CPU_TYPE_F19_M70, &caps);
    VornGetCpuTDP(CPU_TYPE_F19_M70, &tdp, &maxTdp, &saving);
    EXPECT_FALSE(VornSetCpuPpt(CPU_TYPE_F19_M70, 142));
    EXPECT_EQ(AmdToolSmuHwMonitor(1, CPU_TYPE_F19_M70, 1, 0, 0, true), 0);
    EXPECT_TRUE(pci.SmnLog().empty());
    EXPECT_TRUE(smu().Requests().empty());
    // The metrics read takes the lock only when its caller asks for it.
    AmdToolSmuHwMonitor(1, CPU_TYPE_F19_M70, 1, 0, 0, false);
    EXPECT_EQ(smu().Requests().size(), 3u);
}

}  // namespace
