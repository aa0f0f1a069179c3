#include "hw/cpu_smu.h"

#include "base/request_scope.h"
#include "base/runtime.h"
#include "hw/acpi.h"
#include "hw/driver.h"
#include "hw/firmware_vars.h"

namespace tweaklink {

// --- tables ------------------------------------------------------------------------

namespace {

constexpr u32 NO_MESSAGE = 0;

// Argument registers shared by the rows of the older generations.
#define SMU_ARGS_M40 {0x03B10998, 0x03B1099C, 0x03B109A0, 0x03B109A4, 0x03B109A8, 0x03B109AC}

}  // namespace

const SmuMailbox SmuMailboxTable[SMU_MAILBOX_ROWS] = {
    // mailbox, types, message reg, highest, response reg, argument regs, ratio 1, ratio 2, TDP, PPT, OC cap
    {0, 0x01, 0x03B10528, 0x68, 0x03B10578, SMU_ARGS_M40, 0x57, 0x59, 0x5F, 0x15, 0x5E},
    {0, 0x12, 0x03B10530, 0x71, 0x03B1057C, {0x03B109C4, 0x03B109C8, 0x03B109CC, 0x03B109D0, 0x03B109D4, 0x03B109D8},
     0x24, 0x26, 0x23, 0x3E, 0x2C},
    {0, 0x0C, 0x03B10528, 0x68, 0x03B10578, SMU_ARGS_M40, 0x57, 0x59, 0x5F, 0x15, 0x5E},
    {1, 0x12, 0x03B10524, 0xFF, 0x03B10570, {0x03B10A40, 0x03B10A44, 0x03B10A48, 0x03B10A4C, 0x03B10A50, 0x03B10A54},
     NO_MESSAGE, NO_MESSAGE, NO_MESSAGE, NO_MESSAGE, NO_MESSAGE},
    {1, 0x0C, 0x03B10A20, 0xFF, 0x03B10A80, {0x03B10A88, 0x03B10A8C, 0x03B10A90, 0x03B10A94, 0x03B10A98, 0x03B10A9C},
     NO_MESSAGE, NO_MESSAGE, NO_MESSAGE, NO_MESSAGE, NO_MESSAGE},
    {SMU_MAILBOX_END, CPU_TYPE_TABLE_END, 0, 0, 0, {}, NO_MESSAGE, NO_MESSAGE, NO_MESSAGE, NO_MESSAGE, NO_MESSAGE},
};
#undef SMU_ARGS_M40

const CpuTdp CpuTdpTable[CPU_TDP_ROWS] = {
    // types, TDP, default maximum, power-saving preset (W)
    {0x0E, 170, 230, 100},
    {0x0E, 120, 162, 80},
    {0x0E, 105, 142, 90},
    {0x0E, 95, 128, 0},
    {0x0E, 65, 88, 60},
    {0x0E, 45, 61, 0},
    {0x0E, 35, 42, 0},
    {0x10, 170, 200, 120},
    {0x10, 120, 162, 65},
    {0x10, 65, 88, 60},
    {CPU_TYPE_TABLE_END, 0, 0, 0},
};

namespace {

// CPUID 0x80000001 EAX signatures, tested in this order.
struct CpuSignature {
    u32 mask;
    u32 value;
    CPU_TYPE cpuType;
};
constexpr CpuSignature CPU_SIGNATURES[] = {
    {0x0FFF0F00, 0x00A40F00, CPU_TYPE_F19_M40},
    {0x0FFF0F00, 0x00A60F00, CPU_TYPE_F19_M60},
    {0x0FFF0FF0, 0x00A70F80, CPU_TYPE_F19_M78},
    {0x0FFF0F00, 0x00A70F00, CPU_TYPE_F19_M70},
    {0x0FFF0F00, 0x00B40F00, CPU_TYPE_F1A_M40},
};

// Where each generation's metrics request goes: messages of the three
// mailbox-1 requests and the table offsets of the values of kinds 1 and 2.
struct SmuMetricsRoute {
    CPU_TYPE cpuTypeMask;
    u32 message[3];
    u32 kind1Offset;
    u32 kind2Offset;
};
constexpr SmuMetricsRoute SMU_METRICS_ROUTES[] = {
    {CPU_TYPE_F19_M60, {4, 3, 3}, 0xBC, 0xD0},
    {CPU_TYPE_F19_M70 | CPU_TYPE_F19_M78, {0x65, 0x66, 0x66}, 0x1A8, 0x1B8},
    {CPU_TYPE_F1A_M40, {4, 3, 3}, 0xC4, 0xD8},
};

constexpr u32 SMU_FAST_POLLS = 100;          // reads before the poll starts to pause
constexpr u64 PSTATE_ENABLED = 1ull << 63;
constexpr u32 DID_LOWEST = 8;
constexpr u32 DID_HIGHEST = 60;

constexpr u32 AUTO_DETECT_OFFSET = 70;

const char* const TIMEOUT_TRACE = "VornNbioSmuServiceRequest Response TIMEOUT (0x%x)!!\n";
const char* const ARGUMENT_TRACE = "  Service Request Argument 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x\n";

void TraceArguments(const u32 a[SMU_ARGUMENT_COUNT]) { Trace(ARGUMENT_TRACE, a[0], a[1], a[2], a[3], a[4], a[5]); }

}  // namespace

// --- identification ---------------------------------------------------------------

void Cpuid(u32 function, u32 subfunction, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    u32 r[4] = {};
    PlatformCpuid(function, subfunction, r);
    if (eax) *eax = r[0];
    if (ebx) *ebx = r[1];
    if (ecx) *ecx = r[2];
    if (edx) *edx = r[3];
}

CPU_TYPE DetectCpuType() {
    u32 eax = 0;
    Cpuid(0x80000001, 0, &eax, nullptr, nullptr, nullptr);
    for (const CpuSignature& s : CPU_SIGNATURES)
        if ((eax & s.mask) == s.value) return s.cpuType;
    return CPU_TYPE_UNSUPPORTED;
}

u32 GetCoreCount() {
    u32 ecx = 0;
    Cpuid(0x80000008, 0, nullptr, nullptr, &ecx, nullptr);
    return (ecx & 0xFF) + 1;
}

u32 GetThreadsPerCore() {
    u32 ebx = 0;
    Cpuid(0x8000001E, 0, nullptr, &ebx, nullptr, nullptr);
    return ((ebx >> 8) & 0xFF) + 1;
}

u16 GetPstate0Frequency(CPU_TYPE cpuType) {
    u64 msr = 0;
    MsrRead(MSR_PSTATE_0, &msr);
    if (!(msr & PSTATE_ENABLED)) return 0;
    u32 mhz = 0;
    if (cpuType & (CPU_TYPE_F19_M60 | CPU_TYPE_F19_M70 | CPU_TYPE_F19_M78)) {
        u32 fid = static_cast<u32>(msr & 0xFF);
        u32 did = static_cast<u32>((msr >> 8) & 0x3F);
        if (did == 0) return 0;
        if (did >= DID_LOWEST && did <= DID_HIGHEST) {
            mhz = fid * 200 / did;
        } else {
            Trace("    Undefined CpuDfsId %d used. Force it to div 1.\n", did);
            mhz = fid * 25;
        }
    } else if (cpuType & CPU_TYPE_F1A_M40) {
        mhz = static_cast<u32>(msr & 0xFFF) * 5;
    }
    return static_cast<u16>(mhz);
}

// --- SMN ------------------------------------------------------------------------------

void SmnRead(u32 address, u32* value, bool lock) {
    if (lock && !AcquireGlobalLock(GLOBAL_LOCK_TRIES)) return;
    PhysWrite32(SMN_INDEX_ADDRESS, address);
    PhysRead32(SMN_DATA_ADDRESS, value);
    if (lock) ReleaseGlobalLock();
}

bool SmnWrite(u32 address, u32 value, bool lock) {
    if (lock && !AcquireGlobalLock(GLOBAL_LOCK_TRIES)) return false;
    PhysWrite32(SMN_INDEX_ADDRESS, address);
    PhysWrite32(SMN_DATA_ADDRESS, value);
    if (lock) ReleaseGlobalLock();
    return true;
}

// --- SMU mailboxes ----------------------------------------------------------------------

const SmuMailbox* FindSmuMailbox(u32 mailbox, CPU_TYPE cpuType) {
    for (const SmuMailbox& row : SmuMailboxTable) {
        if (row.cpuTypeMask == CPU_TYPE_TABLE_END) {
            Trace("VornNbioSmuServiceRequest SmuCommandAddress CpuType not match!!\n");
            return nullptr;
        }
        if (row.mailbox == mailbox && (row.cpuTypeMask & cpuType)) return &row;
    }
    return nullptr;
}

void VornNbioSmuServiceRequest(u32 mailbox, CPU_TYPE cpuType, u32 message, u32 arguments[SMU_ARGUMENT_COUNT],
                               bool lock, bool* sent) {
    if (sent) *sent = false;
    Trace("VornNbioSmuServiceRequest Enter (%x)\n", cpuType);
    const SmuMailbox* row = FindSmuMailbox(mailbox, cpuType);
    if (!row) return;
    if (message > row->highestMessage) {
        Trace("VornNbioSmuServiceRequest SmuMessageCount INVALID!!\n");
        return;
    }
    Trace("  Service Request 0x%x\n", message);
    TraceArguments(arguments);

    // An SMU that did not answer earlier in this host request, or a lock that
    // was not granted, ends this message as a response timeout does, at once,
    // without a word to the SMU. Without the lock the arguments could not have
    // been written, so the message counts as not sent; an SMU that stopped
    // answering counts as sent and unanswered, as it would have been.
    const bool lockAbsent = lock && DeviceAbsent(DEVICE_GLOBAL_LOCK);
    if (lockAbsent || DeviceAbsent(DEVICE_SMU)) {
        if (sent) *sent = !lockAbsent;
        if (FirstTraceInRequest(TRACE_SMU_TIMEOUT)) Trace(TIMEOUT_TRACE, message);
        return;
    }

    u32 response = 0;
    SmnRead(row->responseRegister, &response, lock);
    // The message starts the SMU on whatever the argument registers hold: it
    // goes out only when the response clear and every argument were written.
    bool written = SmnWrite(row->responseRegister, 0, lock);
    for (u32 i = 0; i < SMU_ARGUMENT_COUNT; ++i)
        written = SmnWrite(row->argumentRegister[i], arguments[i], lock) && written;
    if (!written || !SmnWrite(row->messageRegister, message, lock)) return;
    if (sent) *sent = true;

    // The SMU answers at once; a bound on the tick clock keeps a dead SMU (or
    // a lock that is never granted) from holding the caller. After a burst of
    // reads the poll pauses a millisecond between reads.
    response = 0;
    const u32 start = GetTickCount();
    for (u32 polls = 0; response == 0; ++polls) {
        SmnRead(row->responseRegister, &response, lock);
        if (response != 0) break;
        const bool lockLost = lock && DeviceAbsent(DEVICE_GLOBAL_LOCK);
        if (lockLost || GetTickCount() - start >= SMU_RESPONSE_TIMEOUT_MS) {
            if (!lockLost) MarkDeviceAbsent(DEVICE_SMU);
            if (FirstTraceInRequest(TRACE_SMU_TIMEOUT) || !lockLost) Trace(TIMEOUT_TRACE, message);
            return;
        }
        if (polls >= SMU_FAST_POLLS) Sleep(1);
    }

    for (u32 i = 0; i < SMU_ARGUMENT_COUNT; ++i) SmnRead(row->argumentRegister[i], &arguments[i], lock);
    TraceArguments(arguments);
    Trace("VornNbioSmuServiceRequestV12 Exit (%x)\n", response);
}

void SetTargetRatio(CPU_TYPE cpuType, u32 ratio) {
    Trace("dwTargetRatio (%x)\n", ratio);
    if (ratio == 0 || ratio == 0xFFFFFFFF) return;
    const SmuMailbox* row = FindSmuMailbox(0, cpuType);
    if (!row) return;
    u32 arguments[SMU_ARGUMENT_COUNT] = {};
    VornNbioSmuServiceRequest(0, cpuType, row->firstRatioMessage, arguments, true);
    arguments[0] = ratio;
    VornNbioSmuServiceRequest(0, cpuType, row->secondRatioMessage, arguments, true);
}

void VornGetOverclockCap(CPU_TYPE cpuType, u32* capability) {
    Trace("VornGetOverclockCap Enter (%x)\n", cpuType);
    u32 autoDetect = GetVariableField(AUTO_DETECT_VARIABLE, &SETUP_VARIABLE_GUID, AUTO_DETECT_OFFSET, 1) & 0xFF;
    const SmuMailbox* row = FindSmuMailbox(0, cpuType);
    if (!row) return;
    u32 arguments[SMU_ARGUMENT_COUNT] = {};
    VornNbioSmuServiceRequest(0, cpuType, row->overclockCapMessage, arguments, true);
    u32 caps = arguments[0];
    if (cpuType & CPU_TYPE_F19_M60) {
        caps |= 0x02;
    } else if (cpuType & (CPU_TYPE_F19_M70 | CPU_TYPE_F19_M78)) {
        caps |= 0x60;
        if (autoDetect != 0) {
            if (cpuType & CPU_TYPE_F19_M70) caps |= 0x01;
            caps |= 0x06;
        }
    } else if (cpuType & CPU_TYPE_F1A_M40) {
        caps |= 0x02;
    }
    if (capability) *capability = caps;
    Trace("VornGetOverclockCap End (%x)\n", caps);
}

void VornGetCpuTDP(CPU_TYPE cpuType, u32* defaultTdp, u32* defaultMaxTdp, u32* powerSavingTdp) {
    Trace("VornGetCpuTDP Enter (%x)\n", cpuType);
    const SmuMailbox* row = FindSmuMailbox(0, cpuType);
    if (!row) return;
    u32 arguments[SMU_ARGUMENT_COUNT] = {};
    VornNbioSmuServiceRequest(0, cpuType, row->tdpMessage, arguments, true);
    u32 tdp = arguments[0] >> 16;
    u32 maxTdp = 0, savingTdp = 0;
    for (const CpuTdp& r : CpuTdpTable) {
        if (r.cpuTypeMask == CPU_TYPE_TABLE_END) {
            Trace("VornGetCpuTDP CpuInfrastructureGroup CpuType not match!!\n");
            break;
        }
        if ((r.cpuTypeMask & cpuType) && r.tdp == tdp) {
            maxTdp = r.defaultMaxTdp;
            savingTdp = r.powerSavingTdp;
            break;
        }
    }
    if (defaultTdp) *defaultTdp = tdp;
    if (defaultMaxTdp) *defaultMaxTdp = maxTdp;
    if (powerSavingTdp) *powerSavingTdp = savingTdp;
    Trace("VornGetCpuTDP End (%x,%x,%x)\n", tdp, maxTdp, savingTdp);
}

bool VornSetCpuPpt(CPU_TYPE cpuType, u32 watts) {
    Trace("VornSetCpuPpt Enter (%x)\n", cpuType);
    const SmuMailbox* row = FindSmuMailbox(0, cpuType);
    if (!row) return false;
    u32 arguments[SMU_ARGUMENT_COUNT] = {};
    arguments[0] = (watts & 0xFFFF) * 1000;
    bool sent = false;
    VornNbioSmuServiceRequest(0, cpuType, row->pptMessage, arguments, true, &sent);
    Trace("VornSetCpuPpt End\n");
    return sent;
}

i32 AmdToolSmuHwMonitor(u32 kind, CPU_TYPE cpuType, u32 skipRead, u32 tableBase, u32 offset, bool lock) {
    Trace("Vorn AmdToolSmuHwMonitor smu Cpu Type(%d, %d) - Start\n", kind, cpuType);
    const SmuMetricsRoute* route = nullptr;
    for (const SmuMetricsRoute& r : SMU_METRICS_ROUTES)
        if (r.cpuTypeMask & cpuType) {
            route = &r;
            break;
        }
    if (!route) return 0;

    u32 arguments[SMU_ARGUMENT_COUNT] = {};
    for (u32 message : route->message) VornNbioSmuServiceRequest(1, cpuType, message, arguments, lock);
    if (kind == 1) offset = route->kind1Offset;
    if (kind == 2) offset = route->kind2Offset;
    // A table address of 0 is no table (its variable could not be read):
    // physical page 0 is never read as the metrics.
    if (skipRead != 0 || tableBase == 0) return 0;

    u32 raw = 0;
    PhysRead32(tableBase + offset, &raw);
    i32 value = FloatToThousandths(raw);
    Trace("Kavi3 AmdSmuMemory64 = %x, Data32 = 0x%x, ReturnValue = 0x%x\n", tableBase, raw, value);
    return value;
}

}  // namespace tweaklink
