// The product's platform calls, recorded at the seam and replayed straight into
// a board without the product: the floor a load or an item request is measured
// against.
//
// The recorder is the executable's own definition of every PIOX and kernel32
// function the product imports: each forwards to the stand-in (found with
// dlsym(RTLD_NEXT)) and, while a sequence is attached, appends the call to it.
// Bytes the product stores into a mapping (a request block in firmware memory,
// a register page) are recorded as stores before the next call, so that the
// replayed firmware handlers and devices see the same data and do the same work.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace bench {

using vboard::u16;
using vboard::u32;
using vboard::u64;
using vboard::u8;

enum class SeamOp : u8 {
    In,             // port read: port, size
    Out,            // port write: port, value, size
    OutRegs,        // port write with registers (SMI): port, value, size, regs
    Alloc,          // physical allocation: value = size
    Free,           // address
    Map,            // mapping: address, value = length, mapping number
    Unmap,          // mapping number
    Store,          // bytes the product wrote into a mapping: mapping number, value = offset
    ReadMsr,        // address = index
    WriteMsr,       // address = index, value
    Cpuid,          // address = function, value = subfunction
    Tick,           // GetTickCount
    Sleep,          // value = milliseconds
    Affinity,       // value = mask
    Trace,          // bytes = text
    FirmwareTable,  // address = provider, value = id, size field = buffer size
};

struct SeamCall {
    SeamOp op = SeamOp::In;
    u8 size = 0;
    u16 port = 0;
    u32 mapping = 0;
    u32 length = 0;
    u64 address = 0;
    u64 value = 0;
    std::array<u32, 7> regs{};
    std::vector<u8> bytes;
};
using SeamSequence = std::vector<SeamCall>;

// Appends every platform call of the product to `into` until StopRecording.
void StartRecording(SeamSequence* into);
void StopRecording();

// Replays sequences into one machine, in order (mapping numbers refer to maps
// made by earlier calls of the same replayer).
class Replayer {
public:
    explicit Replayer(vboard::Machine& machine) : machine_(machine) {}
    void Run(const SeamSequence& sequence);

private:
    vboard::Machine& machine_;
    std::map<u32, vboard::Mapping*> mappings_;
    std::vector<u8> scratch_;
};

// Counts of a board's call log by kind ("in", "out", "smi", "map", ...).
std::map<std::string, u64> CountByKind(const std::vector<vboard::CallRecord>& calls, size_t from = 0);
// Fingerprint of a stretch of a call log (kind, address, size, and the value of
// writes), to check that two runs made the same calls.
u64 Fingerprint(const std::vector<vboard::CallRecord>& calls, size_t from = 0);
// Counts of a recorded sequence's calls that the board does not log.
std::map<std::string, u64> CountSeamOnly(const SeamSequence& sequence);

void WriteSequences(const std::string& path, const std::vector<SeamSequence>& sequences);
std::vector<SeamSequence> ReadSequences(const std::string& path);

}  // namespace bench
