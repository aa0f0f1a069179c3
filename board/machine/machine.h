// The virtual board's machine core: the I/O port bus, physical memory (RAM,
// memory-backed views and register pages of devices), MSRs, the CPUID model,
// the logical processors, the virtual clock, the debug-output sink, faults and
// the board state (profile plus saved device state).
//
// One Machine exists per process (vboard::Current()). Devices attach to it when
// the board is built from its profile; the PIOX and kernel32 stand-ins only ever
// talk to the Machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "machine/fault_catalogue.h"

namespace vboard {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using json = nlohmann::json;

class Machine;

// Seven register words that accompany a port write made by SetPortValReg
// (all zero for a plain SetPortVal).
struct Registers {
    u32 word[7] = {};
};

// Something that answers I/O ports.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual u32 PortRead(u16 port, u8 size) = 0;
    virtual void PortWrite(u16 port, u32 value, u8 size, const Registers& regs) = 0;
};

// A device whose registers live in physical memory. A mapping of its range
// takes a snapshot of the register bytes (MmioRead); releasing the mapping hands
// back every run of bytes the mapper changed (MmioWrite).
class MmioDevice {
public:
    virtual ~MmioDevice() = default;
    virtual void MmioRead(u64 address, u8* out, u32 length) = 0;
    virtual void MmioWrite(u64 address, const u8* data, u32 length) = 0;
};

// A board part built from the profile; it attaches to the machine and keeps its
// own persistent state.
class Device {
public:
    virtual ~Device() = default;
    virtual const char* Name() const = 0;
    virtual void Attach(Machine& machine) = 0;
    // Persistent state (register files that survive a power cycle, stores).
    virtual void Save(json& /*state*/) const {}
    virtual void Load(const json& /*state*/) {}
    // The state Save contributed to is now the saved state.json (a device
    // that writes a file of its own names it in its state and, from here on,
    // counts it as its saved contents).
    virtual void Committed() {}
    // A new board state is made from the profile (init, reset): what a board
    // is given at the factory (keys) is made here.
    virtual void Provision() {}
    // Called on every Sleep of the product and at every port access, so that
    // firmware agents can act between the product's steps.
    virtual void Tick(u64 /*nowUs*/) {}
    // Human-readable registers for boardctl show.
    virtual json Show() const { return json::object(); }
};

// A part with state of its own overrides these four: it attaches, saves and
// loads its state and shows it. Its class declares them with this one line.
#define VBOARD_DEVICE_STATE                     \
    void Attach(Machine& machine) override;     \
    void Save(json& state) const override;      \
    void Load(const json& state) override;      \
    json Show() const override

// A device's log (register writes, requests, transfers) as a load leaves it:
// the saved entries replace those in memory, and only the last `limit` of
// them stay, as when the device keeps its log while it runs. A host that
// re-reads the state after another tool saved it then holds one copy, never
// its own entries plus the saved ones. `read` makes an entry from its JSON.
template <class Entry, class Read>
std::vector<Entry> LoadLog(const json& state, const char* key, size_t limit, Read read) {
    std::vector<Entry> log;
    auto it = state.find(key);
    if (it == state.end() || !it->is_array()) return log;
    size_t first = it->size() > limit ? it->size() - limit : 0;
    log.reserve(it->size() - first);
    for (size_t i = first; i < it->size(); ++i) log.push_back(read((*it)[i]));
    return log;
}

using DeviceFactory = std::unique_ptr<Device> (*)(const json& profile);

// Devices register a factory at static-initialisation time; the board calls
// every factory (a factory may return nullptr when the profile leaves its part
// out). Lower order is built first; a device that extends another (adds
// register behaviour to an embedded controller, say) uses a higher order and
// finds its base with Machine::Get in Attach. Equal orders build by name.
struct DeviceRegistration {
    DeviceRegistration(const char* name, DeviceFactory factory, int order = 0);
};
#define VBOARD_DEVICE(NAME, FACTORY) \
    static ::vboard::DeviceRegistration vboardRegistration_##FACTORY(NAME, FACTORY)
#define VBOARD_DEVICE_ORDERED(NAME, FACTORY, ORDER) \
    static ::vboard::DeviceRegistration vboardRegistration_##FACTORY(NAME, FACTORY, ORDER)

struct Mapping {
    u64 address = 0;
    u32 length = 0;
    u8* linear = nullptr;
    bool direct = false;              // points into RAM or a memory-backed view
    std::vector<u8> snapshot;         // register bytes as presented (MMIO pages)
    std::vector<u8> buffer;           // what the mapper sees and changes
};

struct CallRecord {
    std::string kind;                 // "in", "out", "smi", "map", "unmap", "alloc", "free", "msr"
    u64 address = 0;                  // port, physical address or MSR index
    u64 value = 0;
    u32 size = 0;
};

class Machine {
public:
    explicit Machine(json profile);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const json& Profile() const { return profile_; }
    json& MutableProfile() { return profile_; }

    // --- I/O ports -----------------------------------------------------------
    void ClaimPorts(u16 first, u16 count, PortDevice* device);
    u32 PortRead(u16 port, u8 size);
    void PortWrite(u16 port, u32 value, u8 size, const Registers& regs = {});

    // Observers see every port access (after it was carried out), with the
    // calling host thread: the transaction checkers of the concurrency tests.
    using PortObserver = std::function<void(u16 port, u32 value, u8 size, bool write)>;
    void AddPortObserver(PortObserver observer) { portObservers_.push_back(std::move(observer)); }

    // --- physical memory -------------------------------------------------------
    // RAM regions are plain zeroed memory; views are memory owned by a device
    // (for example the flash chip's read-only windows).
    void AddRam(u64 base, u64 size);
    void AddView(u64 base, u64 size, u8* backing);
    void ClaimMmio(u64 base, u64 size, MmioDevice* device);
    // Direct pointer into RAM or a view, or nullptr (used by firmware models).
    u8* Direct(u64 address, u64 length);
    bool ReadPhys(u64 address, void* out, u32 length);
    bool WritePhys(u64 address, const void* data, u32 length);

    Mapping* Map(u64 address, u32 length);
    bool Unmap(Mapping* mapping);
    // Contiguous, zeroed blocks from the board's allocation pool. Fault
    // "memory.allocAbove4G" (true, or a size) hands out such blocks (all, or
    // those of that size) from a second pool above 4 GiB instead, whose low
    // 32 address bits alias the first pool.
    u64 Allocate(u32 size);
    bool Free(u64 address);

    // --- software SMI ---------------------------------------------------------------
    // The software-SMI command port (0xB2 unless the profile says otherwise).
    // A byte written there runs the firmware handler registered for its value
    // before the port write returns, with the registers SetPortValReg loaded.
    using SmiHandler = std::function<void(u8 command, const Registers& regs)>;
    void AddSmiHandler(u8 command, SmiHandler handler);
    u16 SmiPort() const { return smiPort_; }
    // The SMIs raised, in order (command value and registers): at least the
    // most recent 65536.
    struct SmiRecord {
        u8 command;
        Registers regs;
    };
    const std::vector<SmiRecord>& SmiLog() const { return smiLog_; }
    void ClearSmiLog() { smiLog_.clear(); }
    void RaiseSmi(u8 command, const Registers& regs);

    // --- MSRs, CPUID, processors ----------------------------------------------
    using MsrRead = std::function<bool(u32 index, u64& value)>;
    void SetMsrHandler(MsrRead handler) { msrRead_ = std::move(handler); }
    bool ReadMsr(u32 index, u64& value);
    bool WriteMsr(u32 index, u64 value);
    using CpuidFn = std::function<void(u32 function, u32 subfunction, unsigned processor, u32 out[4])>;
    void SetCpuid(CpuidFn fn) { cpuid_ = std::move(fn); }
    void Cpuid(u32 function, u32 subfunction, u32 out[4]);
    unsigned LogicalProcessors() const { return logicalProcessors_; }
    void SetLogicalProcessors(unsigned n) { logicalProcessors_ = n; }
    // Affinity of the calling thread: previous mask, 0 when refused.
    uintptr_t SetAffinity(uintptr_t mask);
    uintptr_t Affinity() const;
    unsigned CurrentProcessor() const;

    // --- virtual clock -----------------------------------------------------------
    u64 NowUs() const { return nowUs_.load(); }
    void Advance(u64 us);
    void Sleep(u32 ms);

    // --- firmware table service of the operating system ---------------------------
    using FirmwareTableFn = std::function<u32(u32 provider, u32 id, void* buffer, u32 size)>;
    void SetFirmwareTableService(FirmwareTableFn fn) { firmwareTable_ = std::move(fn); }
    bool HasFirmwareTableService() const;
    u32 GetSystemFirmwareTable(u32 provider, u32 id, void* buffer, u32 size);

    // --- debug output ------------------------------------------------------------
    void DebugOutput(const char* text);
    const std::vector<std::string>& DebugLines() const { return debug_; }
    void ClearDebug() { debug_.clear(); }

    // --- call log (what the product asked of the driver) ----------------------------
    void SetCallLog(bool on) { callLogOn_ = on; }
    const std::vector<CallRecord>& CallLog() const { return callLog_; }
    void ClearCallLog() { callLog_.clear(); }
    void LogCall(const char* kind, u64 address, u64 value, u32 size);

    // --- faults ---------------------------------------------------------------
    // Faults are named settings kept in the board state ("ec1.dead": true, ...);
    // the board reads only those of its catalogue (fault_catalogue.h).
    const json& Faults() const { return faults_; }
    json& MutableFaults() { return faults_; }
    // Whether the fault is in force (set, and not false or 0).
    bool Fault(FaultName name) const;
    // Its value (null when it is not set).
    json FaultValue(FaultName name) const;

    // --- devices ----------------------------------------------------------------
    void AddDevice(std::unique_ptr<Device> device);
    Device* FindDevice(const std::string& name) const;
    template <class T>
    T* Get(const std::string& name) const { return static_cast<T*>(FindDevice(name)); }  // the name fixes the type
    const std::vector<std::unique_ptr<Device>>& Devices() const { return devices_; }

    // --- state --------------------------------------------------------------------
    void SaveState(json& state) const;
    void LoadState(const json& state);
    // The state last made by SaveState was written: tells every device.
    void StateCommitted();
    // Marks the state as changed so that it is written back at the end.
    void Touch() { dirty_ = true; }
    bool Dirty() const { return dirty_; }
    void ClearDirty() { dirty_ = false; }

    // One recursive lock serialises the bus, so that concurrent host threads
    // see whole port accesses and devices can check transaction interleaving.
    std::recursive_mutex& Lock() { return lock_; }

private:
    struct Region {
        u64 base;
        u64 size;
        u8* memory;                   // RAM or view backing; nullptr for MMIO
        MmioDevice* device;
        bool owned;
    };
    Region* FindRegion(u64 address, u64 length);
    void TickDevices();

    json profile_;
    json faults_ = json::object();
    std::map<u16, PortDevice*> ports_;
    std::vector<PortObserver> portObservers_;
    std::vector<Region> regions_;
    std::map<Mapping*, std::unique_ptr<Mapping>> mappings_;
    u64 poolBase_ = 0, poolSize_ = 0, poolNext_ = 0;
    u64 highPoolNext_ = 0;
    std::map<u64, u32> allocations_;
    MsrRead msrRead_;
    CpuidFn cpuid_;
    unsigned logicalProcessors_ = 1;
    // Affinity each host thread set on this machine; a thread not listed runs
    // on all processors. A new machine starts with none set, as a new process.
    std::map<std::thread::id, uintptr_t> threadAffinity_;
    std::atomic<u64> nowUs_{0};
    FirmwareTableFn firmwareTable_;
    std::vector<std::string> debug_;
    bool callLogOn_ = false;
    std::vector<CallRecord> callLog_;
    std::vector<std::unique_ptr<Device>> devices_;
    bool dirty_ = false;
    bool ticking_ = false;
    u16 smiPort_ = 0xB2;
    std::map<u8, SmiHandler> smiHandlers_;
    std::vector<SmiRecord> smiLog_;
    std::unique_ptr<PortDevice> smiPortDevice_;
    mutable std::recursive_mutex lock_;
};

// --- the process's board ------------------------------------------------------------

// Default state directory: $VBOARD_DIR, else ~/.vboard (created on first use
// from the default profile).
std::string DefaultStateDir();
// Built-in profile by name ("default", ...) or a JSON file path.
json LoadProfile(const std::string& nameOrPath);
std::vector<std::string> ProfileNames();
// Applies a profile overlay: objects merge key by key, other values replace.
json MergeProfile(json base, const json& overlay);

// The board of this process. Built on first use from the state directory.
Machine& Current();
// Replaces the board of this process with a fresh one built from a profile
// (tests, and tools that reset a board). No state directory is attached.
Machine& Install(const json& profile);
// Builds the board from a state directory (creating it from the profile when
// empty) and writes it back there at exit when anything changed.
Machine& Open(const std::string& stateDir, const std::string& profileForNew = "default");
// Writes the current board back to its state directory now.
void Save();
// Creates or resets a state directory from a profile.
void InitStateDir(const std::string& stateDir, const json& profile);
const std::string& StateDir();

// Builds all devices the profile describes onto a machine.
void BuildDevices(Machine& machine);

}  // namespace vboard
