// Processor identification and the SMU mailboxes. The processor generation is
// classified into one CPU_TYPE bit from CPUID; the SMU is reached through the
// SMN index/data pair in PCI configuration space of bus 0, device 0,
// function 0, with the register addresses of the generation's mailbox row.
#pragma once

#include "seam/platform.h"

namespace tweaklink {

// Processor classification: exactly one bit, or 0 for an unsupported part.
using CPU_TYPE = u16;
constexpr CPU_TYPE CPU_TYPE_UNSUPPORTED = 0x00;
constexpr CPU_TYPE CPU_TYPE_F19_M40 = 0x01;  // family 19h, models 40h-4Fh
constexpr CPU_TYPE CPU_TYPE_F19_M60 = 0x02;  // family 19h, models 60h-6Fh
constexpr CPU_TYPE CPU_TYPE_F19_M70 = 0x04;  // family 19h, models 70h-7Fh other than 78h
constexpr CPU_TYPE CPU_TYPE_F19_M78 = 0x08;  // family 19h, model 78h
constexpr CPU_TYPE CPU_TYPE_F1A_M40 = 0x10;  // family 1Ah, models 40h-4Fh
constexpr CPU_TYPE CPU_TYPE_TABLE_END = 0xFFFF;

// The SMN index/data pair (PCI configuration 0:0.0, registers 0xB8/0xBC).
constexpr u32 SMN_INDEX_ADDRESS = 0xE00000B8;
constexpr u32 SMN_DATA_ADDRESS = 0xE00000BC;

constexpr u32 MSR_PSTATE_0 = 0xC0010064;

constexpr u32 SMU_ARGUMENT_COUNT = 6;
// How long a request waits for the SMU's response, on the tick clock. The SMU
// answers at once; the bound only keeps a dead SMU from holding the caller.
constexpr u32 SMU_RESPONSE_TIMEOUT_MS = 1000;

// One mailbox of one set of processor generations.
struct SmuMailbox {
    u16 mailbox;            // SMU_MAILBOX_END ends the table
    CPU_TYPE cpuTypeMask;   // generations served by the row
    u32 messageRegister;
    u32 highestMessage;
    u32 responseRegister;
    u32 argumentRegister[SMU_ARGUMENT_COUNT];
    // Message ids (mailbox 0 only; 0 on the others).
    u32 firstRatioMessage;
    u32 secondRatioMessage;
    u32 tdpMessage;
    u32 pptMessage;
    u32 overclockCapMessage;
};
constexpr u16 SMU_MAILBOX_END = 0xFFFF;
constexpr u32 SMU_MAILBOX_ROWS = 6;
extern const SmuMailbox SmuMailboxTable[SMU_MAILBOX_ROWS];

// Board power presets per rated TDP (all in watts).
struct CpuTdp {
    CPU_TYPE cpuTypeMask;   // CPU_TYPE_TABLE_END ends the table
    u32 tdp;
    u32 defaultMaxTdp;
    u32 powerSavingTdp;
};
constexpr u32 CPU_TDP_ROWS = 11;
extern const CpuTdp CpuTdpTable[CPU_TDP_ROWS];

// Classifies the running processor (CPUID 0x80000001 EAX), on every call.
CPU_TYPE DetectCpuType();
// CPUID with each output optional (nullptr).
void Cpuid(u32 function, u32 subfunction, u32* eax, u32* ebx, u32* ecx, u32* edx);
// Logical processors of the package (CPUID 0x80000008 ECX[7:0] + 1).
u32 GetCoreCount();
// Threads per core (CPUID 0x8000001E EBX[15:8] + 1).
u32 GetThreadsPerCore();
// Core frequency of P-state 0 in MHz, 0 when disabled or not known.
u16 GetPstate0Frequency(CPU_TYPE cpuType);

// One SMN access; with `lock` inside the ACPI global lock. A read whose lock
// cannot be taken leaves *value unchanged; such a write is dropped.
void SmnRead(u32 address, u32* value, bool lock);
bool SmnWrite(u32 address, u32 value, bool lock);   // false: dropped

// The mailbox row serving `mailbox` for `cpuType`, or nullptr.
const SmuMailbox* FindSmuMailbox(u32 mailbox, CPU_TYPE cpuType);

// Sends `message` with six arguments and, once the SMU has answered, reads
// the six argument registers back into `arguments`. A request that is
// refused or not answered in time leaves `arguments` as it was. The message
// is sent only when every argument could be written; *sent (optional) says
// whether it was.
void VornNbioSmuServiceRequest(u32 mailbox, CPU_TYPE cpuType, u32 message, u32 arguments[SMU_ARGUMENT_COUNT],
                               bool lock, bool* sent = nullptr);

// Core ratio target through the two ratio messages (0 and 0xFFFFFFFF ignored).
void SetTargetRatio(CPU_TYPE cpuType, u32 ratio);
// Overclocking capability word; *capability keeps its value when the
// processor has no mailbox.
void VornGetOverclockCap(CPU_TYPE cpuType, u32* capability);
// Rated TDP and the board's presets for it; outputs unchanged without a
// mailbox.
void VornGetCpuTDP(CPU_TYPE cpuType, u32* defaultTdp, u32* defaultMaxTdp, u32* powerSavingTdp);
// Package power limit in watts; true when the request reached the SMU.
bool VornSetCpuPpt(CPU_TYPE cpuType, u32 watts);
// A value of the SMU metrics table at `tableBase`, in thousandths: kind 1 and
// 2 pick the generation's own offsets, any other kind reads at `offset`.
// Answers 0 when `skipRead` is set, `tableBase` is 0 or the generation is
// not served.
i32 AmdToolSmuHwMonitor(u32 kind, CPU_TYPE cpuType, u32 skipRead, u32 tableBase, u32 offset, bool lock);

}  // namespace tweaklink
