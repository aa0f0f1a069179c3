/*
 * Stands between the product and the platform: the functions at the end of the chain are found
 * with dlsym, and the wrappers here pass calls on to them while noting each in a SeamSequence.
 * Writes to mapped memory make no call, so they are found by comparing live mappings with a shadow
 * copy before the next call is noted. Between StartRecording and StopRecording the sequence fills
 * up; it can then be saved, read back in another process and played by Replayer into a second
 * board. Fingerprint and the counting functions reduce a stretch of calls to something two runs
 * can be compared by.
 */
#include "support/seam_recorder.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "seam/platform.h"
#include "support/timing.h"

namespace bench {
namespace {

// The stand-in's definition of a function this executable also defines.
template <class F>
F Next(const char* name) {
    // RTLD_NEXT searches only the objects loaded after this one. A default lookup would find the
    // wrapper in this executable again, and it would call itself without end.
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::fprintf(stderr, "bench: the stand-in does not export %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(symbol);
}
// The static makes the lookup happen once per wrapper, at its first call. The function's own name
// is the symbol looked up, so a wrapper needs C linkage and exactly the exported name.
#define REAL(fn) static const auto real = Next<decltype(&fn)>(#fn)
// Nothing is recorded: straight to the stand-in.
#define FORWARD_UNLESS_RECORDING(...) \
    if (!recording) return real(__VA_ARGS__)

// A mapping the product holds now. The number, not the handle, names it in the sequence, because
// the replay makes mappings of its own.
struct Live {
    u32 number;
    u8* linear;
    u32 length;
    std::vector<u8> shadow;   // the bytes as the product last saw them
};

// Null means idle. The mappings and their numbers outlive a single recording, so memory mapped in
// one step can be written or unmapped in a later one. Numbers start at 1, which leaves 0 for a
// handle that is not known here.
SeamSequence* recording = nullptr;
std::map<Handle, Live> live;
u32 nextMapping = 1;

// Whatever the product changed in a live mapping since the last call becomes
// stores, in address order.
void FlushStores() {
    // Needs a recording to be set. If bytes 4, 5 and 9 of a mapping changed, this adds two stores:
    // offset 4 with two bytes and offset 9 with one. Only the net change shows, so a byte written
    // twice between calls gives its last value.
    for (auto& [handle, m] : live) {
        if (std::memcmp(m.linear, m.shadow.data(), m.length) == 0) continue;
        for (u32 i = 0; i < m.length;) {
            if (m.linear[i] == m.shadow[i]) {
                ++i;
                continue;
            }
            u32 j = i;
            while (j < m.length && m.linear[j] != m.shadow[j]) ++j;
            SeamCall store;
            store.op = SeamOp::Store;
            store.mapping = m.number;
            store.value = i;
            store.bytes.assign(m.linear + i, m.linear + j);
            std::memcpy(m.shadow.data() + i, m.linear + i, j - i);
            recording->push_back(std::move(store));
            i = j;
        }
    }
}

// After a call the firmware or a device may have changed mapped memory: that
// is not the product's doing.
void Resync() {
    for (auto& [handle, m] : live) std::memcpy(m.shadow.data(), m.linear, m.length);
}

// Records one call around the stand-in's work.
template <class F>
auto Record(SeamCall call, F&& forward) {
    // The order matters: pending stores go in first so that the replay makes them before this
    // call, and the shadow is refreshed only after the platform has done its work. The result is
    // kept in a variable, so wrappers of void functions return a dummy 0 from their lambda.
    if (!recording) return forward();
    FlushStores();
    recording->push_back(std::move(call));
    auto result = forward();
    Resync();
    return result;
}

// What address and value mean depends on the op: Map puts the length in value, and Cpuid uses the
// two for function and subfunction. Port, mapping, length and bytes are left for the wrapper to
// fill in.
SeamCall Call(SeamOp op, u64 address = 0, u64 value = 0, u8 size = 0) {
    SeamCall c;
    c.op = op;
    c.address = address;
    c.value = value;
    c.size = size;
    return c;
}

u32 RecordedFirmwareTable(u32 provider, u32 id, void* buffer, u32 size);
// Filled by GetProcAddress before it hands out RecordedFirmwareTable, so it is set by the time the
// product can call that.
GetSystemFirmwareTableFn realFirmwareTable = nullptr;

}  // namespace

// The sequence stays the caller's and must not move while recording: growing a vector that holds
// it would leave this pointer dangling.
void StartRecording(SeamSequence* into) {
    // Stores made after the last call of the previous stretch belong to it.
    if (recording) FlushStores();
    recording = into;
}
void StopRecording() {
    // Stores after the step's last call have no later call to flush them, so they are collected
    // here.
    if (recording) FlushStores();
    recording = nullptr;
}

namespace {
// Only the buffer's size is recorded; the replay fills a buffer of its own. No idle check is
// needed, since Record forwards directly when nothing is recorded.
u32 RecordedFirmwareTable(u32 provider, u32 id, void* buffer, u32 size) {
    SeamCall c = Call(SeamOp::FirmwareTable, provider, id);
    c.length = size;
    return Record(c, [&] { return realFirmwareTable(provider, id, buffer, size); });
}
}  // namespace

}  // namespace bench

using namespace bench;

extern "C" {

// The value read is not kept. The replay reads the port of its own board, which costs what a real
// read costs.
i32 GetPortVal(u16 port, u32* value, u8 size) {
    REAL(GetPortVal);
    FORWARD_UNLESS_RECORDING(port, value, size);
    SeamCall c = Call(SeamOp::In, 0, 0, size);
    c.port = port;
    return Record(c, [&] { return real(port, value, size); });
}

i32 SetPortVal(u16 port, u32 value, u8 size) {
    REAL(SetPortVal);
    FORWARD_UNLESS_RECORDING(port, value, size);
    SeamCall c = Call(SeamOp::Out, 0, value, size);
    c.port = port;
    return Record(c, [&] { return real(port, value, size); });
}

i32 SetPortValReg(u16 port, u32 value, u8 size, PioxRegisters registers) {
    REAL(SetPortValReg);
    FORWARD_UNLESS_RECORDING(port, value, size, registers);
    SeamCall c = Call(SeamOp::OutRegs, 0, value, size);
    c.port = port;
    std::memcpy(c.regs.data(), registers.word, sizeof registers.word);
    return Record(c, [&] { return real(port, value, size, registers); });
}

PhysAddr AllocatePhysMemory(u32 size, Handle* allocation) {
    REAL(AllocatePhysMemory);
    FORWARD_UNLESS_RECORDING(size, allocation);
    return Record(Call(SeamOp::Alloc, 0, size), [&] { return real(size, allocation); });
}

// The handle's numeric value becomes the address that the replay frees, so the second board must
// have given its allocation the same number.
i32 FreePhysMemory(Handle allocation) {
    REAL(FreePhysMemory);
    FORWARD_UNLESS_RECORDING(allocation);
    return Record(Call(SeamOp::Free, reinterpret_cast<uintptr_t>(allocation)), [&] { return real(allocation); });
}

void* MapPhysToLin(PhysAddr address, u32 length, Handle* mapping) {
    REAL(MapPhysToLin);
    FORWARD_UNLESS_RECORDING(address, length, mapping);
    SeamCall c = Call(SeamOp::Map, address, length);
    c.mapping = nextMapping;
    void* linear = Record(c, [&] { return real(address, length, mapping); });
    // Record refreshed the shadows before this mapping was in the table, so it takes its own first
    // copy here. Without it the memory's existing contents would later look like stores by the
    // product.
    if (recording && linear && mapping) {
        Live m{nextMapping, static_cast<u8*>(linear), length, {}};
        m.shadow.assign(m.linear, m.linear + length);
        live[*mapping] = std::move(m);
    }
    // A failed mapping uses up its number too, so a number never stands for two attempts.
    if (recording) ++nextMapping;
    return linear;
}

// Record does not fit here: the entry has to leave the table after the last stores are collected
// but before the real unmap, or Resync would read memory that may be gone. An unknown handle is
// recorded as mapping 0, which the replay finds nowhere and skips.
i32 UnmapPhysicalMemory(Handle mapping, void* linear) {
    REAL(UnmapPhysicalMemory);
    FORWARD_UNLESS_RECORDING(mapping, linear);
    FlushStores();
    auto it = live.find(mapping);
    SeamCall c = Call(SeamOp::Unmap);
    c.mapping = it != live.end() ? it->second.number : 0;
    if (it != live.end()) live.erase(it);
    recording->push_back(c);
    i32 result = real(mapping, linear);
    Resync();
    return result;
}

i32 PIOX_ReadMSR(u32 index, u64* value) {
    REAL(PIOX_ReadMSR);
    FORWARD_UNLESS_RECORDING(index, value);
    return Record(Call(SeamOp::ReadMsr, index), [&] { return real(index, value); });
}

i32 PIOX_WriteMSR(u32 index, u64 value) {
    REAL(PIOX_WriteMSR);
    FORWARD_UNLESS_RECORDING(index, value);
    return Record(Call(SeamOp::WriteMsr, index, value), [&] { return real(index, value); });
}

void OutputDebugStringA(const char* text) {
    REAL(OutputDebugStringA);
    FORWARD_UNLESS_RECORDING(text);
    SeamCall c = Call(SeamOp::Trace);
    // Stored without the terminating zero, which the replay's string adds again. A null text is
    // recorded as an empty one.
    if (text) c.bytes.assign(text, text + std::strlen(text));
    Record(c, [&] {
        real(text);
        return 0;
    });
}

u32 GetTickCount(void) {
    REAL(GetTickCount);
    FORWARD_UNLESS_RECORDING();
    return Record(Call(SeamOp::Tick), [&] { return real(); });
}

void Sleep(u32 ms) {
    REAL(Sleep);
    FORWARD_UNLESS_RECORDING(ms);
    Record(Call(SeamOp::Sleep, 0, ms), [&] {
        real(ms);
        return 0;
    });
}

uintptr_t SetThreadAffinityMask(Handle thread, uintptr_t mask) {
    REAL(SetThreadAffinityMask);
    FORWARD_UNLESS_RECORDING(thread, mask);
    return Record(Call(SeamOp::Affinity, 0, mask), [&] { return real(thread, mask); });
}

// The product reaches this one function through a pointer, so the pointer has to be swapped at
// lookup. That happens even when idle, because a pointer fetched before a recording may be used
// during it. The lookup itself is not recorded.
void* GetProcAddress(Handle module, const char* name) {
    REAL(GetProcAddress);
    void* found = real(module, name);
    if (found && name && std::strcmp(name, "GetSystemFirmwareTable") == 0) {
        realFirmwareTable = reinterpret_cast<GetSystemFirmwareTableFn>(found);
        return reinterpret_cast<void*>(&RecordedFirmwareTable);
    }
    return found;
}

void Cpuid(u32 function, u32 subfunction, u32 registers[4]) {
    REAL(Cpuid);
    FORWARD_UNLESS_RECORDING(function, subfunction, registers);
    Record(Call(SeamOp::Cpuid, function, subfunction), [&] {
        real(function, subfunction, registers);
        return 0;
    });
}

}  // extern "C"

namespace bench {

// Mappings are kept from one run to the next, so the sequences of a process must be played in
// recorded order through the same Replayer. KeepAlive stops the compiler from dropping reads whose
// results go unused.
void Replayer::Run(const SeamSequence& sequence) {
    vboard::Machine& m = machine_;
    for (const SeamCall& c : sequence) {
        switch (c.op) {
            case SeamOp::In: KeepAlive(m.PortRead(c.port, c.size)); break;
            case SeamOp::Out: m.PortWrite(c.port, static_cast<u32>(c.value), c.size); break;
            case SeamOp::OutRegs: {
                vboard::Registers regs;
                std::memcpy(regs.word, c.regs.data(), sizeof regs.word);
                m.PortWrite(c.port, static_cast<u32>(c.value), c.size, regs);
                break;
            }
            case SeamOp::Alloc: KeepAlive(m.Allocate(static_cast<u32>(c.value))); break;
            case SeamOp::Free: m.Free(c.address); break;
            // A null result is stored as well; Unmap and Store check for it.
            case SeamOp::Map: mappings_[c.mapping] = m.Map(c.address, static_cast<u32>(c.value)); break;
            case SeamOp::Unmap: {
                auto it = mappings_.find(c.mapping);
                if (it != mappings_.end()) {
                    if (it->second) m.Unmap(it->second);
                    mappings_.erase(it);
                }
                break;
            }
            case SeamOp::Store: {
                auto it = mappings_.find(c.mapping);
                // A store must fit the mapping of this board: 8 bytes at offset 4090 of a
                // 4096-byte mapping would end at 4098, so they are skipped.
                if (it != mappings_.end() && it->second && c.value + c.bytes.size() <= it->second->length)
                    std::memcpy(it->second->linear + c.value, c.bytes.data(), c.bytes.size());
                break;
            }
            case SeamOp::ReadMsr: {
                u64 value = 0;
                m.ReadMsr(static_cast<u32>(c.address), value);
                KeepAlive(value);
                break;
            }
            case SeamOp::WriteMsr: m.WriteMsr(static_cast<u32>(c.address), c.value); break;
            case SeamOp::Cpuid: {
                u32 out[4];
                m.Cpuid(static_cast<u32>(c.address), static_cast<u32>(c.value), out);
                KeepAlive(out);
                break;
            }
            // The board's clock runs in microseconds and a tick is a millisecond: 2500 gives 2.
            case SeamOp::Tick: KeepAlive(m.NowUs() / 1000); break;
            case SeamOp::Sleep: m.Sleep(static_cast<u32>(c.value)); break;
            case SeamOp::Affinity: KeepAlive(m.SetAffinity(static_cast<uintptr_t>(c.value))); break;
            case SeamOp::Trace: {
                std::string text(c.bytes.begin(), c.bytes.end());
                m.DebugOutput(text.c_str());
                break;
            }
            case SeamOp::FirmwareTable:
                // The scratch buffer is reused between calls. A length of 0 passes null, the usual
                // way to ask for the table's size.
                scratch_.resize(c.length);
                KeepAlive(m.GetSystemFirmwareTable(static_cast<u32>(c.address), static_cast<u32>(c.value),
                                                   c.length ? scratch_.data() : nullptr, c.length));
                break;
        }
    }
}

// Counting starts at index `from`, the log's size before the step; if nothing was logged since,
// the map is empty.
std::map<std::string, u64> CountByKind(const std::vector<vboard::CallRecord>& calls, size_t from) {
    std::map<std::string, u64> out;
    for (size_t i = from; i < calls.size(); ++i) ++out[calls[i].kind];
    return out;
}

u64 Fingerprint(const std::vector<vboard::CallRecord>& calls, size_t from) {
    // Each value is folded in by xor and then a multiplication that wraps at 64 bits, so the order
    // of calls changes the result as well as their content. An empty stretch gives the start
    // value.
    u64 h = 1469598103934665603ull;
    auto mix = [&](u64 v) {
        h ^= v;
        h *= 1099511628211ull;
    };
    for (size_t i = from; i < calls.size(); ++i) {
        const auto& c = calls[i];
        for (char ch : c.kind) mix(static_cast<u8>(ch));
        mix(c.address);
        mix(c.size);
        // For other kinds the value is left out, so two runs that differ only there still get the
        // same fingerprint.
        if (c.kind == "out" || c.kind == "smi") mix(c.value);
    }
    return h;
}

std::map<std::string, u64> CountSeamOnly(const SeamSequence& sequence) {
    std::map<std::string, u64> out;
    for (const auto& c : sequence) {
        if (c.op == SeamOp::Cpuid) ++out["cpuid"];
        if (c.op == SeamOp::Trace) ++out["trace"];
        if (c.op == SeamOp::Tick) ++out["tick"];
        if (c.op == SeamOp::Affinity) ++out["affinity"];
        // One store is one changed stretch, not one write: 16 adjacent bytes that all changed
        // between two calls count as 1.
        if (c.op == SeamOp::Store) ++out["store"];
    }
    return out;
}

namespace {
// Copies the raw bytes of the value, so it suits only plain types without pointers, and the file
// is meant for the same build on the same machine.
template <class T>
void Put(std::FILE* f, const T& v) {
    std::fwrite(&v, sizeof v, 1, f);
}
template <class T>
void Take(std::FILE* f, T& v) {
    if (std::fread(&v, sizeof v, 1, f) != 1) throw std::runtime_error("truncated sequence file");
}
}  // namespace

// Fields go out one by one, with each list preceded by its length. ReadSequences takes them in
// this same order and width, so a change to SeamCall has to be made in both.
void WriteSequences(const std::string& path, const std::vector<SeamSequence>& sequences) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    Put(f, static_cast<u64>(sequences.size()));
    for (const auto& s : sequences) {
        Put(f, static_cast<u64>(s.size()));
        for (const auto& c : s) {
            Put(f, c.op);
            Put(f, c.size);
            Put(f, c.port);
            Put(f, c.mapping);
            Put(f, c.length);
            Put(f, c.address);
            Put(f, c.value);
            Put(f, c.regs);
            Put(f, static_cast<u64>(c.bytes.size()));
            if (!c.bytes.empty()) std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        }
    }
    std::fclose(f);
}

std::vector<SeamSequence> ReadSequences(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot read " + path);
    std::vector<SeamSequence> out;
    u64 count = 0;
    Take(f, count);
    // Each list is sized from its stored count first and then filled in place; a file that ends
    // early makes Take throw.
    out.resize(count);
    for (auto& s : out) {
        u64 n = 0;
        Take(f, n);
        s.resize(n);
        for (auto& c : s) {
            Take(f, c.op);
            Take(f, c.size);
            Take(f, c.port);
            Take(f, c.mapping);
            Take(f, c.length);
            Take(f, c.address);
            Take(f, c.value);
            Take(f, c.regs);
            u64 bytes = 0;
            Take(f, bytes);
            c.bytes.resize(bytes);
            // Calls without bytes skip the read, matching the writer, which puts nothing after a
            // length of 0.
            if (bytes && std::fread(c.bytes.data(), 1, bytes, f) != bytes) throw std::runtime_error("truncated sequence file");
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace bench
