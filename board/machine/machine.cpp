/*
 * Simulates a board inside the host process: port accesses go to the device that claimed the port,
 * physical addresses resolve to RAM, device-owned views or register devices, and installed
 * callbacks answer MSR, CPUID and firmware table queries. Port accesses, Map, Unmap, Allocate and
 * ReadMsr take one recursive lock, so a device or SMI handler may call back into the machine on
 * the same thread. They then advance a virtual clock, which ticks the devices before the request
 * itself is served. Devices have to be added before LoadState, because saved state is handed only
 * to devices already in the list.
 */
#include "machine/machine.h"
#include "machine/bounded_log.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace vboard {

namespace {

// Large zeroed blocks whose pages cost nothing until touched.
u8* ReserveZeroed(u64 size) {
#if defined(_WIN32)
    return static_cast<u8*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, not null; converting it lets AddRam use one null check
    // on both platforms.
    return p == MAP_FAILED ? nullptr : static_cast<u8*>(p);
#endif
}

void ReleaseReserved(u8* p, u64 size) {
#if defined(_WIN32)
    (void)size;
    // MEM_RELEASE demands a size of 0 and the exact address VirtualAlloc returned, whereas munmap
    // below needs the full length.
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, size);
#endif
}

// The software-SMI command port: a write is an SMI of that value.
class SmiCommandPort : public PortDevice {
public:
    explicit SmiCommandPort(Machine& m) : machine_(m) {}
    u32 PortRead(u16, u8) override { return last_; }
    void PortWrite(u16, u32 value, u8, const Registers& regs) override {
        // Only the low byte counts, so writing 0x1234 raises command 0x34. It is stored first so
        // that a handler reading the port back sees the current command.
        last_ = static_cast<u8>(value);
        machine_.RaiseSmi(last_, regs);
    }

private:
    Machine& machine_;
    u8 last_ = 0;
};

// The second allocation pool, above 4 GiB (see Allocate).
constexpr u64 HIGH_POOL_OFFSET = 0x100000000ull;
constexpr u64 HIGH_POOL_SIZE = 0x1000000;

}  // namespace

Machine::Machine(json profile) : profile_(std::move(profile)) {
    const json& mem = profile_.value("memory", json::object());
    poolBase_ = mem.value("poolBase", u64{0x40000000});
    poolSize_ = mem.value("poolSize", u64{0x08000000});
    // RAM goes in before devices can claim ranges; FindRegion prefers newer entries, so a device
    // claimed later covers it.
    AddRam(0, 0x100000);
    AddRam(poolBase_, poolSize_);
    poolNext_ = poolBase_;
    // With the default poolBase this lands at 0x140000000, whose low 32 bits equal the first
    // pool's 0x40000000.
    AddRam(HIGH_POOL_OFFSET + poolBase_, HIGH_POOL_SIZE);
    highPoolNext_ = HIGH_POOL_OFFSET + poolBase_;
    logicalProcessors_ = profile_.value("processor", json::object()).value("logicalProcessors", 16u);
    smiPort_ = profile_.value("firmware", json::object()).value("smiPort", u16{0xB2});
    smiPortDevice_ = std::make_unique<SmiCommandPort>(*this);
    // The port map holds a bare pointer; smiPortDevice_ keeps the object alive as long as the
    // machine.
    ClaimPorts(smiPort_, 1, smiPortDevice_.get());
}

void Machine::AddSmiHandler(u8 command, SmiHandler handler) { smiHandlers_[command] = std::move(handler); }

// The SMI is logged before the handler lookup, so commands without a handler appear too. The
// handler runs on the calling thread with the lock held, and SMIs it raises itself are logged
// after this one.
void Machine::RaiseSmi(u8 command, const Registers& regs) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A full update raises some 17000, and a long-running host (a fuzzer)
    // one update after another.
    AppendBounded(smiLog_, SmiRecord{command, regs});
    auto it = smiHandlers_.find(command);
    if (it != smiHandlers_.end()) it->second(command, regs);
}

// Views belong to their devices, so only AddRam's blocks are released. This body runs before the
// members are destroyed, so a device's destructor must no longer use pointers obtained from
// Direct.
Machine::~Machine() {
    for (auto& r : regions_)
        if (r.owned) ReleaseReserved(r.memory, r.size);
}

// --- ports -------------------------------------------------------------------------

void Machine::ClaimPorts(u16 first, u16 count, PortDevice* device) {
    // The counter is wider than a port number: claiming 0xFFFF with count 1 ends at 0x10000, which
    // a u16 could never reach. A later claim of the same port replaces the earlier one.
    for (u32 p = first; p < u32(first) + count; ++p) ports_[u16(p)] = device;
}

u32 Machine::PortRead(u16 port, u8 size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Ticking comes before the read, so whatever a device changes in its Tick is already visible
    // in the value returned.
    Advance(1);
    // An unclaimed port reads as all ones in the access width: 0xFF, 0xFFFF, or 0xFFFFFFFF for
    // other sizes.
    u32 value = 0xFFFFFFFFu;
    if (size == 1) value = 0xFF;
    if (size == 2) value = 0xFFFF;
    auto it = ports_.find(port);
    if (it != ports_.end()) value = it->second->PortRead(port, size);
    LogCall("in", port, value, size);
    for (auto& observe : portObservers_) observe(port, value, size, false);
    return value;
}

void Machine::PortWrite(u16 port, u32 value, u8 size, const Registers& regs) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Advance(1);
    // A write counts as "smi" in the log when at least one register word is nonzero, whichever
    // port it goes to; with all words zero it is "out". Logging precedes the device call, so
    // accesses made by a handler follow the write that caused them.
    bool withRegs = false;
    for (u32 w : regs.word) withRegs = withRegs || w != 0;
    LogCall(withRegs ? "smi" : "out", port, value, size);
    auto it = ports_.find(port);
    if (it != ports_.end()) it->second->PortWrite(port, value, size, regs);
    for (auto& observe : portObservers_) observe(port, value, size, true);
}

// --- memory ------------------------------------------------------------------------

void Machine::AddRam(u64 base, u64 size) {
    u8* memory = ReserveZeroed(size);
    if (!memory) throw std::runtime_error("cannot reserve board memory");
    regions_.push_back({base, size, memory, nullptr, true});
}

// The backing memory stays the caller's and must remain valid while the region is listed.
void Machine::AddView(u64 base, u64 size, u8* backing) {
    regions_.push_back({base, size, backing, nullptr, false});
}

void Machine::ClaimMmio(u64 base, u64 size, MmioDevice* device) {
    regions_.push_back({base, size, nullptr, device, false});
}

// The whole range must fit in one region. Comparing against the space left avoids overflow in
// address + length: for base 0x1000 and size 0x1000, a request for 0x200 bytes at 0x1F00 has only
// 0x100 left, so the search moves on to older regions. The result points into regions_ and becomes
// invalid when another region is added.
Machine::Region* Machine::FindRegion(u64 address, u64 length) {
    // Later claims win, so a device can sit on top of RAM.
    for (auto it = regions_.rbegin(); it != regions_.rend(); ++it)
        if (address >= it->base && address - it->base < it->size && length <= it->size - (address - it->base))
            return &*it;
    return nullptr;
}

// Register pages give nullptr, since their bytes exist only through MmioRead and MmioWrite.
u8* Machine::Direct(u64 address, u64 length) {
    Region* r = FindRegion(address, length);
    return (r && r->memory) ? r->memory + (address - r->base) : nullptr;
}

// Neither ticks the clock nor writes the call log, unlike Map. If no single region holds the
// range, it fails with the output untouched.
bool Machine::ReadPhys(u64 address, void* out, u32 length) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Region* r = FindRegion(address, length);
    if (!r) return false;
    if (r->memory)
        std::memcpy(out, r->memory + (address - r->base), length);
    else
        r->device->MmioRead(address, static_cast<u8*>(out), length);
    return true;
}

// A register device receives the whole block here, including bytes equal to the current ones;
// Unmap passes on only the changed ones.
bool Machine::WritePhys(u64 address, const void* data, u32 length) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Region* r = FindRegion(address, length);
    if (!r) return false;
    if (r->memory)
        std::memcpy(r->memory + (address - r->base), data, length);
    else
        r->device->MmioWrite(address, static_cast<const u8*>(data), length);
    return true;
}

Mapping* Machine::Map(u64 address, u32 length) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The clock and log run before the checks below, so refused mappings are recorded as well.
    Advance(1);
    LogCall("map", address, 0, length);
    if (Fault("memory.mapFails") || length == 0) return nullptr;
    json failAt = FaultValue("memory.mapFailsAt");
    // The fault matches the start address only; a mapping that begins lower and covers that
    // address still succeeds.
    if (failAt.is_number_integer() && failAt.get<u64>() == address) return nullptr;
    Region* r = FindRegion(address, length);
    if (!r) return nullptr;
    auto m = std::make_unique<Mapping>();
    m->address = address;
    m->length = length;
    if (r->memory) {
        m->direct = true;
        m->linear = r->memory + (address - r->base);
    } else {
        m->snapshot.resize(length);
        r->device->MmioRead(address, m->snapshot.data(), length);
        // The buffer is the mapper's working copy, while the snapshot stays untouched as the
        // baseline Unmap compares against.
        m->buffer = m->snapshot;
        m->linear = m->buffer.data();
    }
    // The raw pointer is both the caller's handle and the map key, so it is taken before ownership
    // moves into the map.
    Mapping* raw = m.get();
    mappings_[raw] = std::move(m);
    return raw;
}

bool Machine::Unmap(Mapping* mapping) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Advance(1);
    // The handle is looked up without being dereferenced, so an unknown or already released one
    // just returns false.
    auto it = mappings_.find(mapping);
    if (it == mappings_.end()) return false;
    Mapping& m = *it->second;
    LogCall("unmap", m.address, 0, m.length);
    if (!m.direct) {
        Region* r = FindRegion(m.address, m.length);
        // Hand every changed run of bytes to the device, in address order.
        for (u32 i = 0; r && i < m.length;) {
            if (m.buffer[i] == m.snapshot[i]) { ++i; continue; }
            u32 j = i;
            while (j < m.length && m.buffer[j] != m.snapshot[j]) ++j;
            // If bytes 2, 3 and 6 of a mapping changed, the device gets two calls: 2 bytes at
            // address + 2 and 1 byte at address + 6. A byte rewritten with its old value is not
            // reported.
            r->device->MmioWrite(m.address + i, m.buffer.data() + i, j - i);
            i = j;
        }
    }
    mappings_.erase(it);
    return true;
}

// Takes blocks off the front of a pool by moving a next pointer forward. Zero means failure,
// whether from a fault, a zero size or an exhausted pool.
u64 Machine::Allocate(u32 size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Advance(1);
    LogCall("alloc", 0, 0, size);
    if (Fault("memory.allocFails") || size == 0) return 0;
    json failSize = FaultValue("memory.allocFailsSize");
    if (failSize.is_number_integer() && failSize.get<u64>() == size) return 0;
    // Rounds up to whole 4 KiB pages: 1 becomes 0x1000 and 0x1001 becomes 0x2000. Widening first
    // keeps 0xFFFFF001 from wrapping to 0.
    u64 rounded = (u64(size) + 0xFFF) & ~u64(0xFFF);
    json high = FaultValue("memory.allocAbove4G");
    if ((high.is_boolean() && high.get<bool>()) || (high.is_number_integer() && high.get<u64>() == size)) {
        // A full high pool fails the request; it does not fall back to the low one.
        if (highPoolNext_ + rounded > HIGH_POOL_OFFSET + poolBase_ + HIGH_POOL_SIZE) return 0;
        u64 address = highPoolNext_;
        highPoolNext_ += rounded;
        if (u8* p = Direct(address, rounded)) std::memset(p, 0, rounded);
        allocations_[address] = size;
        return address;
    }
    if (poolNext_ + rounded > poolBase_ + poolSize_) return 0;
    u64 address = poolNext_;
    poolNext_ += rounded;
    // The pool can be written through WritePhys before a block is handed out, so the block is
    // cleared here.
    if (u8* p = Direct(address, rounded)) std::memset(p, 0, rounded);
    allocations_[address] = size;
    return address;
}

bool Machine::Free(u64 address) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    LogCall("free", address, 0, 0);
    // Drops only the record; the next pointers do not move back, so the address is not handed out
    // again. Freeing it a second time returns false.
    return allocations_.erase(address) != 0;
}

// --- MSR, CPUID, processors -----------------------------------------------------------

bool Machine::ReadMsr(u32 index, u64& value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Advance(1);
    bool ok = msrRead_ && msrRead_(index, value);
    // A refused read is logged as 0, not as whatever the handler left in value.
    LogCall("msr", index, ok ? value : 0, 8);
    return ok;
}

bool Machine::WriteMsr(u32 index, u64 value) {
    LogCall("wrmsr", index, value, 8);
    return false;
}

void Machine::Cpuid(u32 function, u32 subfunction, u32 out[4]) {
    // Cleared first, so the result is defined without a CPUID model and a model may set only the
    // words it needs.
    out[0] = out[1] = out[2] = out[3] = 0;
    if (cpuid_) cpuid_(function, subfunction, CurrentProcessor(), out);
}

uintptr_t Machine::SetAffinity(uintptr_t mask) {
    // Shifting by the full word width is undefined, hence the separate case. With 16 processors
    // the limit is 0xFFFF, so masks 0 and 0x10000 are both refused.
    uintptr_t all = logicalProcessors_ >= sizeof(uintptr_t) * 8 ? ~uintptr_t(0)
                                                                 : ((uintptr_t(1) << logicalProcessors_) - 1);
    if ((mask & all) == 0 || (mask & ~all) != 0) return 0;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    uintptr_t previous = Affinity();
    threadAffinity_[std::this_thread::get_id()] = mask;
    return previous;
}

uintptr_t Machine::Affinity() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (auto set = threadAffinity_.find(std::this_thread::get_id()); set != threadAffinity_.end()) return set->second;
    return logicalProcessors_ >= sizeof(uintptr_t) * 8 ? ~uintptr_t(0) : ((uintptr_t(1) << logicalProcessors_) - 1);
}

// Reports the lowest processor the calling thread may use: mask 0xC gives 2, and an unpinned
// thread gives 0. Pinning a thread therefore selects the processor that Cpuid describes.
unsigned Machine::CurrentProcessor() const {
    uintptr_t mask = Affinity();
    for (unsigned i = 0; i < sizeof(uintptr_t) * 8; ++i)
        if (mask & (uintptr_t(1) << i)) return i;
    return 0;
}

// --- clock -------------------------------------------------------------------------------

void Machine::Advance(u64 us) {
    nowUs_ += us;
    TickDevices();
}

void Machine::Sleep(u32 ms) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        LogCall("sleep", 0, ms, 0);
        // Widened before multiplying, as 5000000 ms would overflow 32 bits in microseconds.
        // Devices get one Tick for the whole sleep.
        Advance(u64(ms) * 1000);
    }
    // A sleeping thread gives the others the processor, as on the real board.
    std::this_thread::yield();
}

void Machine::TickDevices() {
    // A device that accesses a port in its Tick advances the clock again and would recurse without
    // end; the nested call moves the time but ticks nobody.
    if (ticking_) return;
    ticking_ = true;
    // Read once, so all devices in this round get the same time even if one of them advances the
    // clock.
    u64 now = nowUs_.load();
    for (auto& d : devices_) d->Tick(now);
    ticking_ = false;
}

// --- firmware tables ------------------------------------------------------------------------

// The profile's "os"."getSystemFirmwareTable": true (offered and answering from
// the board's tables), false (not offered), or "fails" (offered but answering 0
// for the 'ACPI' provider, as Wine's does).
bool Machine::HasFirmwareTableService() const {
    const json& setting = profile_.value("os", json::object()).value("getSystemFirmwareTable", json(true));
    // Any setting but false counts as offered, "fails" included, provided a callback is installed.
    return static_cast<bool>(firmwareTable_) && !(setting.is_boolean() && !setting.get<bool>());
}

u32 Machine::GetSystemFirmwareTable(u32 provider, u32 id, void* buffer, u32 size) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    LogCall("fwtable", provider, id, size);
    const json& setting = profile_.value("os", json::object()).value("getSystemFirmwareTable", json(true));
    if (setting.is_string() && setting.get<std::string>() == "fails" && provider == 0x41435049) return 0;
    return firmwareTable_ ? firmwareTable_(provider, id, buffer, size) : 0;
}

// --- debug output -----------------------------------------------------------------------------

void Machine::DebugOutput(const char* text) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    AppendBounded(debug_, std::string(text ? text : ""));
}

void Machine::LogCall(const char* kind, u64 address, u64 value, u32 size) {
    if (callLogOn_) callLog_.push_back({kind, address, value, size});
}

// --- faults --------------------------------------------------------------------------------------

// The lookups take the catalogue's name as it stands: they run on every
// device access, and a key made for each would cost an allocation.
bool Machine::Fault(FaultName name) const {
    auto it = faults_.find(std::string_view(name.Info().name));
    if (it == faults_.end()) return false;
    // False, 0 and null mean not in force; a string, array or object counts as set even when
    // empty.
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return !it->is_null();
}

json Machine::FaultValue(FaultName name) const {
    auto it = faults_.find(std::string_view(name.Info().name));
    return it == faults_.end() ? json() : *it;
}

// --- devices and state --------------------------------------------------------------------------------

void Machine::AddDevice(std::unique_ptr<Device> device) {
    Device* d = device.get();
    // The device is listed before Attach runs, so Attach can already find it and those added
    // earlier by name.
    devices_.push_back(std::move(device));
    d->Attach(*this);
}

Device* Machine::FindDevice(const std::string& name) const {
    for (auto& d : devices_)
        if (name == d->Name()) return d.get();
    return nullptr;
}

void Machine::SaveState(json& state) const {
    state["profile"] = profile_;
    state["faults"] = faults_;
    json& devices = state["devices"];
    devices = json::object();
    for (auto& d : devices_) {
        json s = json::object();
        d->Save(s);
        // A device that saves nothing gets no entry, and LoadState then leaves it as it is.
        if (!s.empty()) devices[d->Name()] = s;
    }
}

void Machine::StateCommitted() {
    for (auto& d : devices_) d->Committed();
}

// The saved profile is not applied here; the machine must already have been built from it. Faults
// are replaced as a whole, or kept when the state has none.
void Machine::LoadState(const json& state) {
    if (state.contains("faults")) faults_ = state["faults"];
    const json& devices = state.value("devices", json::object());
    for (auto& d : devices_) {
        auto it = devices.find(d->Name());
        if (it != devices.end()) d->Load(*it);
    }
}

}  // namespace vboard
