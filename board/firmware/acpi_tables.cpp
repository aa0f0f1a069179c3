/*
 * Builds the board's ACPI tables in physical memory, answers the operating system's queries for
 * them, and plays the firmware's part in the global lock. Attach has to run first: it adds the
 * RAM, writes the tables and registers the port, register and query callbacks. Each placed table's
 * address goes into one map, which the root tables and the query service both read. After that,
 * Tick drives two lock users that work on the same FACS word, and their releases raise a status
 * bit that port reads return and port writes clear.
 */
#include "firmware/acpi_tables.h"

#include <cstring>
#include <stdexcept>

#include "devices/fch.h"
#include "firmware/firmware_map.h"
#include "machine/bounded_log.h"
#include "machine/embedded.h"

namespace vboard {

namespace {

using namespace fwmap;

// The first character sits in the highest byte here, while the table id that ServeTable receives
// has its first character in the lowest byte, so "FACP" arrives as 0x50434146.
constexpr u32 PROVIDER_ACPI = 0x41435049;
constexpr u32 HEADER = 36;
constexpr u32 FACS_LOCK = 16;
// A lock word of 3 means owned with somebody waiting, 2 means owned with nobody waiting, and 0
// means free.
constexpr u32 LOCK_PENDING = 1, LOCK_OWNED = 2;
// Bit 5 has the same position in the status and the enable register, so one mask serves both.
constexpr u16 GBL_BIT = 0x20;
constexpr u8 FCH_RELEASE_BIT = 0x80;

// The four DSDT named constants and the addresses they must carry.
struct DsdtName {
    // Exactly four characters, since BuildTables compares four bytes.
    const char* name;
    // Compared with a 32-bit AML constant, so it has to lie below 4 GB.
    u64 value;
};
constexpr DsdtName DSDT_NAMES[] = {
    {"RAMB", RAMB_REGION},
    {"AAKP", AAKP_REGION},
    {"ASFH", ASFH_RECORD},
    {"ANVM", ANVM_RECORD},
};

// Tables the root tables may list besides the FADT: headers with no body the
// tool reads, so that a walk has something to pass over.
struct OtherTable {
    const char* signature;
    // At least 36, because Header writes that many bytes without checking.
    u32 length;
};
constexpr OtherTable OTHER_TABLE_LIST[] = {
    {"APIC", 44},
    {"HPET", 56},
    {"MCFG", 60},
    {"SSDT", 36},
};

// The Put helpers do no bounds check: the offset plus the width must fit in the table. The wider
// ones use memcpy because fields can be unaligned, and store in host byte order, which matches
// ACPI only on a little-endian host.
void Put8(std::vector<u8>& t, u32 at, u8 v) { t[at] = v; }
void Put16(std::vector<u8>& t, u32 at, u16 v) { std::memcpy(&t[at], &v, 2); }
void Put32(std::vector<u8>& t, u32 at, u32 v) { std::memcpy(&t[at], &v, 4); }
void Put64(std::vector<u8>& t, u32 at, u64 v) { std::memcpy(&t[at], &v, 8); }

// Gives the byte that brings the range [from, to) to zero modulo 256, provided the checksum byte
// itself is 0 at the time. Bytes adding up to 0x1F0 leave 0xF0, so the result is 0x10.
u8 Checksum(const std::vector<u8>& t, std::size_t from, std::size_t to) {
    u8 sum = 0;
    for (std::size_t i = from; i < to; ++i) sum = static_cast<u8>(sum + t[i]);
    return static_cast<u8>(-sum);
}

// A table with the standard 36-byte header; checksum at 9 filled by Seal.
std::vector<u8> Header(const char* signature, u32 length, u8 revision) {
    std::vector<u8> t(length, 0);
    std::memcpy(&t[0], signature, 4);
    Put32(t, 4, length);
    Put8(t, 8, revision);
    std::memcpy(&t[10], "VBOARD", 6);
    std::memcpy(&t[16], "VBRD0001", 8);
    Put32(t, 24, 1);
    std::memcpy(&t[28], "VBRD", 4);
    Put32(t, 32, 1);
    return t;
}

// Call it after the last field is written. Byte 9 is cleared first so that a table that already
// has a checksum, such as the compiled DSDT, can be sealed again.
void Seal(std::vector<u8>& t) {
    t[9] = 0;
    t[9] = Checksum(t, 0, t.size());
}

u32 Word(const std::vector<u8>& t, std::size_t at) {
    u32 v;
    std::memcpy(&v, &t[at], 4);
    return v;
}

// A missing key gives the default three tables, while a key with an empty array gives a root table
// with no entries.
std::vector<std::string> SignatureList(const json& acpi, const char* key) {
    std::vector<std::string> out;
    if (!acpi.contains(key)) return {"APIC", "FACP", "HPET"};
    for (const json& s : acpi[key]) out.push_back(s.get<std::string>());
    return out;
}

}  // namespace

AcpiFirmware::AcpiFirmware(const json& profile) : profile_(profile) {}

// The RAM must exist before BuildTables writes into it. The callbacks capture this object, so it
// has to outlive their use by the machine.
void AcpiFirmware::Attach(Machine& machine) {
    machine_ = &machine;
    machine.AddRam(RESERVED_BASE, RESERVED_SIZE);
    BuildTables();
    machine.ClaimPorts(PM1A_EVT_BLK, 4, this);
    // Bit 7 of the chipset byte at 0xFED80374 tells the firmware that the
    // operating system has released the lock; the bit triggers and reads back clear.
    if (Fch* fch = machine.Get<Fch>(Fch::NAME)) {
        const u64 reg = FCH_PAGE + FCH_RELEASE_OFFSET;
        // Moves the byte's bit to its place in the 32-bit register: an offset divisible by 4 gives
        // 0x80, one ending in 3 would give 0x80000000.
        const u32 bit = u32(FCH_RELEASE_BIT) << (8 * (FCH_RELEASE_OFFSET & 3));
        fch->Hook(
            reg, [bit](u32 stored) { return stored & ~bit; },
            [this, fch, reg, bit](u32 value) {
                if (!(value & bit)) return;
                Record("FCH_RELEASE", value);
                // Stores the other bits of the write but drops the trigger bit, so a later write
                // of it counts as a new release.
                fch->SetReg(reg, value & ~bit);
            });
    }
    machine.SetFirmwareTableService(
        [this](u32 provider, u32 id, void* buffer, u32 size) { return ServeTable(provider, id, buffer, size); });
}

// The address is recorded only after the write succeeds, so the map never names a table that
// failed to load. Placing a signature again replaces its address.
void AcpiFirmware::Place(const std::string& signature, u64 address, std::vector<u8> table) {
    if (!machine_->WritePhys(address, table.data(), static_cast<u32>(table.size())))
        throw std::logic_error("ACPI table " + signature + " lies outside board memory");
    tables_[signature] = address;
}

// The order matters: root-table entries are looked up among the tables placed so far, so those
// tables come first. Any mismatch throws and stops the build.
void AcpiFirmware::BuildTables() {
    const json acpi = profile_.value("acpi", json::object());

    // DSDT: the compiled AML, with the names the profile leaves out renamed
    // (last character '_') so that no search finds them.
    const EmbeddedFile* aml = EmbeddedFirmware();
    while (aml->name && std::strcmp(aml->name, "dsdt.aml") != 0) ++aml;
    if (!aml->name) throw std::logic_error("the board has no compiled DSDT");
    std::vector<u8> dsdt(aml->data, aml->data + aml->size);
    // The size test comes first, so that reading the length field at offset 4 stays inside the
    // data.
    if (dsdt.size() < HEADER || Word(dsdt, 4) != dsdt.size() || dsdt.size() > DSDT_MAX)
        throw std::logic_error("the compiled DSDT is malformed");
    // Each name must be followed by the AML double-word prefix 0x0C and its 4-byte value, nine
    // bytes in all. Only the first occurrence is examined, and this runs before any renaming, so
    // omitted names are verified too.
    for (const DsdtName& n : DSDT_NAMES) {
        auto at = std::search(dsdt.begin(), dsdt.end(), n.name, n.name + 4);
        if (at == dsdt.end() || at + 9 > dsdt.end() || at[4] != 0x0C ||
            Word(dsdt, static_cast<std::size_t>(at - dsdt.begin()) + 5) != n.value)
            throw std::logic_error(std::string("dsdt.asl and firmware_map.h disagree on ") + n.name);
    }
    for (const json& omit : acpi.value("omitNames", json::array())) {
        std::string name = omit.get<std::string>();
        if (name.size() != 4) continue;
        // Every occurrence is renamed, so "RAMB" becomes "RAM_" at its references as well as its
        // definition. Stepping on by one keeps the loop finite for a name that already ends in
        // '_'.
        for (auto at = dsdt.begin(); (at = std::search(at, dsdt.end(), name.begin(), name.end())) != dsdt.end(); ++at)
            at[3] = '_';
    }
    Seal(dsdt);
    Place("DSDT", DSDT, dsdt);

    // FACS with the global-lock word.
    std::vector<u8> facs(64, 0);
    std::memcpy(&facs[0], "FACS", 4);
    Put32(facs, 4, 64);
    Put8(facs, 32, 2);
    Place("FACS", FACS, facs);

    // FADT.
    const u32 smiCmd = acpi.value("smiCmd", static_cast<u32>(machine_->SmiPort()));
    const bool reduced = acpi.value("hardwareReduced", false);
    std::vector<u8> fadt = Header("FACP", 276, 6);
    // With reduced hardware only the pointers to the FACS stay 0; the FACS itself is still in
    // memory, so the lock word can still be reached.
    if (!reduced) Put32(fadt, 36, static_cast<u32>(FACS));   // FIRMWARE_CTRL
    if (!acpi.value("dsdtOnlyInXDsdt", false))
        Put32(fadt, 40, static_cast<u32>(DSDT));              // DSDT
    Put8(fadt, 45, 1);                                        // desktop
    Put16(fadt, 46, 9);                                       // SCI_INT
    Put32(fadt, 48, smiCmd);                                  // SMI_CMD
    Put8(fadt, 52, 0xA0);                                     // ACPI_ENABLE
    Put8(fadt, 53, 0xA1);                                     // ACPI_DISABLE
    Put32(fadt, 56, PM1A_EVT_BLK);                            // PM1a_EVT_BLK
    Put32(fadt, 64, PM1A_EVT_BLK + 4);                        // PM1a_CNT_BLK
    Put32(fadt, 76, PM1A_EVT_BLK + 8);                        // PM_TMR_BLK
    Put8(fadt, 88, 4);                                        // PM1_EVT_LEN
    Put8(fadt, 89, 2);                                        // PM1_CNT_LEN
    Put8(fadt, 91, 4);                                        // PM_TMR_LEN
    if (reduced) Put32(fadt, 112, 1u << 20);                  // Flags: HW_REDUCED_ACPI
    if (!reduced) Put64(fadt, 132, FACS);                     // X_FIRMWARE_CTRL
    Put64(fadt, 140, DSDT);                                   // X_DSDT
    Put8(fadt, 148, 1);                                       // X_PM1a_EVT_BLK: system I/O,
    Put8(fadt, 149, 32);                                      // 32 bits wide
    Put64(fadt, 152, PM1A_EVT_BLK);
    Seal(fadt);
    Place("FACP", FADT, fadt);

    u64 next = OTHER_TABLES;
    for (const OtherTable& o : OTHER_TABLE_LIST) {
        std::vector<u8> t = Header(o.signature, o.length, 1);
        Seal(t);
        Place(o.signature, next, t);
        // Each table gets a 256-byte slot, so a length in the list above 0x100 would overlap the
        // next one.
        next += 0x100;
    }

    // Root tables.
    auto root = [&](const char* signature, const char* key, u32 entrySize, u64 address) {
        std::vector<std::string> list = SignatureList(acpi, key);
        // Three entries make an RSDT of 36 + 3 * 4 = 48 bytes and an XSDT of 36 + 3 * 8 = 60.
        std::vector<u8> t = Header(signature, HEADER + entrySize * static_cast<u32>(list.size()), 1);
        for (std::size_t i = 0; i < list.size(); ++i) {
            u64 entry = TableAddress(list[i]);
            // A listed signature that was not placed is a profile error; a zero entry is never
            // written.
            if (!entry) throw std::invalid_argument("the board has no ACPI table " + list[i]);
            if (entrySize == 4)
                Put32(t, HEADER + 4 * static_cast<u32>(i), static_cast<u32>(entry));
            else
                Put64(t, HEADER + 8 * static_cast<u32>(i), entry);
        }
        Seal(t);
        Place(signature, address, t);
    };
    root("RSDT", "rsdt", 4, RSDT);
    root("XSDT", "xsdt", 8, XSDT);

    // RSDP (revision 2) in the BIOS segment.
    std::vector<u8> rsdp(36, 0);
    std::memcpy(&rsdp[0], "RSD PTR ", 8);
    std::memcpy(&rsdp[9], "VBOARD", 6);
    Put8(rsdp, 15, 2);
    if (!acpi.value("rsdpWithoutRsdt", false)) Put32(rsdp, 16, static_cast<u32>(RSDT));
    Put32(rsdp, 20, 36);
    Put64(rsdp, 24, XSDT);
    // This checksum covers the first 20 bytes and must be set before the next one, whose 36-byte
    // range includes it.
    rsdp[8] = Checksum(rsdp, 0, 20);
    rsdp[32] = Checksum(rsdp, 0, 36);
    Place("RSDP", RSDP, rsdp);
}

u64 AcpiFirmware::TableAddress(const std::string& signature) const {
    auto it = tables_.find(signature);
    return it == tables_.end() ? 0 : it->second;
}

// GetSystemFirmwareTable('ACPI', signature): the table's size, and the table
// when the buffer holds it.
u32 AcpiFirmware::ServeTable(u32 provider, u32 id, void* buffer, u32 size) {
    if (provider != PROVIDER_ACPI) return 0;
    char signature[5] = {};
    std::memcpy(signature, &id, 4);
    u64 address = TableAddress(signature);
    // The RSDP is refused because its offset 4 holds part of its signature, not a length.
    if (!address || std::string(signature) == "RSDP") return 0;
    u32 length = 0;
    if (!machine_->ReadPhys(address + 4, &length, 4) || length == 0) return 0;
    // A buffer that is too small is left untouched; the caller still gets the needed length and
    // can ask again.
    if (buffer && size >= length) machine_->ReadPhys(address, buffer, length);
    return length;
}

// --- the global lock ---------------------------------------------------------------------

u32* AcpiFirmware::LockWordPointer() const {
    // Points into board memory itself, so atomic operations on it act on the same word the product
    // uses.
    return reinterpret_cast<u32*>(machine_->Direct(FACS + FACS_LOCK, 4));
}

u32 AcpiFirmware::LockWord() const { return __atomic_load_n(LockWordPointer(), __ATOMIC_SEQ_CST); }

void AcpiFirmware::SetLockWord(u32 value) { __atomic_store_n(LockWordPointer(), value, __ATOMIC_SEQ_CST); }

void AcpiFirmware::Record(const std::string& what, u32 value) {
    AppendBounded(signals_, Signal{what, value, machine_->NowUs()});
}

void AcpiFirmware::Tick(u64 nowUs) {
    // Contention runs first, so with both faults active and the lock free it gets the first try. A
    // lock already taken is still served after its fault is removed, so that it can be released.
    if (contending_ || !machine_->FaultValue("lock.contend").is_null()) RunContention(nowUs);
    // The grabbed flag keeps the agent running for one more pass after the fault is gone, which
    // resets the flag and lets a later fault take the lock again.
    if (holding_ || grabbedForFault_ || !machine_->FaultValue("lock.hold").is_null() ||
        !machine_->FaultValue("lock.holdForever").is_null())
        RunLockAgent(nowUs);
    // Updated last, because both agents measure the step since the previous tick against it.
    lastTickUs_ = nowUs;
}

// The firmware's side of the lock, as the ACPI rules have it: take it only
// when it is free; on release, clear owned and pending, and when pending was
// set, tell the operating system (GBL_STS) that it may try again.
void AcpiFirmware::RunLockAgent(u64 nowUs) {
    const json hold = machine_->Fault("lock.holdForever") ? json(true) : machine_->FaultValue("lock.hold");
    // Null and false mean no hold; a number, even 0, means take the lock once.
    const bool wanted = !hold.is_null() && !(hold.is_boolean() && !hold.get<bool>());
    u32* word = LockWordPointer();

    // One grab per fault: after a counted hold ends, the flag stays set and blocks a second grab
    // until the fault is removed. If the lock is owned or the exchange loses a race, the next tick
    // tries again.
    if (wanted && !grabbedForFault_) {
        u32 old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
        if (!(old & LOCK_OWNED) && __atomic_compare_exchange_n(word, &old, LOCK_OWNED, false, __ATOMIC_SEQ_CST,
                                                               __ATOMIC_SEQ_CST)) {
            grabbedForFault_ = true;
            holding_ = true;
            attemptsSeen_ = 0;
            ++acquisitions_;
        }
        return;
    }
    if (!wanted) grabbedForFault_ = false;
    if (!holding_) return;

    // Each sleep of the product between its attempts shows as a step of at
    // least a millisecond on the clock.
    if (nowUs - lastTickUs_ >= 1000) ++attemptsSeen_;
    const bool forever = hold.is_boolean();
    // Removing the fault skips this test, so the lock is released at once whatever the count.
    if (wanted && (forever || !hold.is_number() || attemptsSeen_ < hold.get<u64>())) return;

    u32 old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    // A failed exchange reloads old, so a pending bit set by the product at the last moment is
    // seen. A separate load and store could wipe that bit without signalling, leaving the waiter
    // without its notice.
    while (!__atomic_compare_exchange_n(word, &old, old & ~(LOCK_OWNED | LOCK_PENDING), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
    holding_ = false;
    if (old & LOCK_PENDING) {
        pm1Status_ |= GBL_BIT;
        Record("FIRMWARE_RELEASE", old);
    }
}

// The firmware's own, short uses of the lock: it takes the lock only when it is
// free, keeps it for a few of the product's attempts, and releases it as the
// ACPI rules say.
void AcpiFirmware::RunContention(u64 nowUs) {
    constexpr u64 QUIET_US = 5000;
    const json n = machine_->FaultValue("lock.contend");
    // A value that is not an unsigned number, such as true, means 5 attempts.
    const u64 hold = n.is_number_unsigned() ? n.get<u64>() : 5;
    u32* word = LockWordPointer();
    if (!contending_) {
        // The release time starts at 0, so the first take also waits until the clock reaches 5000
        // µs.
        if (n.is_null() || nowUs - contendReleasedUs_ < QUIET_US) return;
        u32 old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
        if (!(old & LOCK_OWNED) &&
            __atomic_compare_exchange_n(word, &old, LOCK_OWNED, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            contending_ = true;
            contendAttempts_ = 0;
            ++acquisitions_;
        }
        return;
    }
    if (nowUs - lastTickUs_ >= 1000) ++contendAttempts_;
    // When the fault is removed during a hold, the lock is released on this tick.
    if (!n.is_null() && contendAttempts_ < hold) return;
    // Releases with the same retry as RunLockAgent, so that old is the value really replaced and
    // its pending bit decides the signal.
    u32 old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(word, &old, old & ~(LOCK_OWNED | LOCK_PENDING), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
    contending_ = false;
    // Starts the quiet time: a release at 20000 µs allows the next take from 25000 µs.
    contendReleasedUs_ = nowUs;
    if (old & LOCK_PENDING) {
        pm1Status_ |= GBL_BIT;
        Record("FIRMWARE_RELEASE", old);
    }
}

// --- PM1a event block ----------------------------------------------------------------------

u16 AcpiFirmware::Pm1Enable() const {
    // The fault only masks what is read; the stored bit stays and shows again once the fault is
    // gone.
    if (machine_ && machine_->Fault("lock.enableNever")) return static_cast<u16>(pm1Enable_ & ~GBL_BIT);
    return pm1Enable_;
}

u32 AcpiFirmware::PortRead(u16 port, u8 size) {
    // Status is the low half and enable the high half. With both at 0x20 the block is 0x00200020,
    // and a 2-byte read at offset 2 gives 0x0020.
    const u32 block = u32(pm1Status_) | u32(Pm1Enable()) << 16;
    u32 value = 0;
    for (u8 i = 0; i < size; ++i) {
        u32 offset = u32(port - PM1A_EVT_BLK) + i;
        // Bytes outside the four registers read as 0xFF; a port below the base wraps to a large
        // offset and ends up here too.
        u32 byte = offset < 4 ? (block >> (8 * offset)) & 0xFF : 0xFF;
        value |= byte << (8 * i);
    }
    return value;
}

// Splits the access into bytes, so a 4-byte write clears status bits and sets the enable register
// in one go.
void AcpiFirmware::PortWrite(u16 port, u32 value, u8 size, const Registers&) {
    for (u8 i = 0; i < size; ++i) {
        u32 offset = u32(port - PM1A_EVT_BLK) + i;
        u8 byte = static_cast<u8>(value >> (8 * i));
        switch (offset) {
            case 0:   // status: writing 1 clears
                if (byte & GBL_BIT) Record("GBL_STS", byte);
                // Only bits written as 1 are cleared: 0x20 clears the global-lock status and
                // leaves the rest, including the high byte, alone.
                pm1Status_ = static_cast<u16>(pm1Status_ & ~byte);
                break;
            case 1: pm1Status_ = static_cast<u16>(pm1Status_ & ~(u16(byte) << 8)); break;
            case 2:
                if (byte & GBL_BIT) Record("GBL_EN", byte);
                pm1Enable_ = static_cast<u16>((pm1Enable_ & 0xFF00) | byte);
                break;
            case 3: pm1Enable_ = static_cast<u16>((pm1Enable_ & 0x00FF) | u16(byte) << 8); break;
            default: break;
        }
    }
}

json AcpiFirmware::Show() const {
    json tables = json::object();
    char hex[24];
    for (auto& [signature, address] : tables_) {
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
        tables[signature] = hex;
    }
    return {{"tables", tables},
            {"globalLock", LockWord()},
            {"firmwareHoldsLock", holding_},
            {"pm1Status", pm1Status_},
            {"pm1Enable", Pm1Enable()},
            {"getSystemFirmwareTable", machine_ && machine_->HasFirmwareTableService()}};
}

AcpiFirmware* AcpiOf(Machine& machine) { return machine.Get<AcpiFirmware>("acpi"); }

namespace {
std::unique_ptr<Device> MakeAcpi(const json& profile) { return std::make_unique<AcpiFirmware>(profile); }
}  // namespace
// Attach looks for the FCH just once, so this device has to come after it or the release bit would
// go unwatched.
VBOARD_DEVICE_ORDERED("acpi", MakeAcpi, ACPI_DEVICE_ORDER);

}  // namespace vboard
