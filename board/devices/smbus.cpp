/*
 * Plays two SMBus host controllers on I/O ports, together with the register-file devices that
 * answer behind them. A write to the control register with the start bit set runs the whole
 * transfer against the addressed target at once, but its outcome is held back until virtual time
 * has moved on. Each port access calls Finish first, so software that polls the status sees busy
 * and later done or an error. Targets are owned by a map keyed by controller and even address;
 * Load only fills targets that are already attached.
 */
#include "devices/smbus.h"

#include <algorithm>
#include <cstdio>

#include "machine/hex_text.h"

namespace vboard {

namespace {

// Each controller claims 0x20 ports, so the ranges touch: 0x0B00 to 0x0B1F and 0x0B20 to 0x0B3F.
// PortRead and PortWrite choose the controller by comparing with the second base alone, which
// needs the bases in ascending order.
constexpr u16 BASES[SMBUS_CONTROLLERS] = {0x0B00, 0x0B20};
constexpr u8 HOST_STATUS = 0x00, SLAVE_STATUS = 0x01, CONTROL = 0x02, HOST_COMMAND = 0x03, ADDRESS = 0x04,
             DATA0 = 0x05, DATA1 = 0x06, BLOCK_DATA = 0x07, SEMAPHORE = 0x08;
constexpr u8 STATUS_BUSY = 0x01, STATUS_DONE = 0x02, STATUS_DEVICE_ERROR = 0x04, STATUS_FAILED = 0x10;
constexpr u8 STATUS_CLEARABLE = 0x9E;  // done, errors and the block-byte flag are write-one-to-clear
constexpr u8 SLAVE_BUSY = 0x01, SLAVE_RESET = 0x02;
constexpr u8 SEMAPHORE_HOST = 0x10, SEMAPHORE_RELEASE = 0x20;
constexpr u8 CONTROL_START = 0x40, CONTROL_KILL = 0x02, CONTROL_PEC = 0x80;
// Control bits 4-2 select the protocol. A control byte of 0x48 has the start bit set, and 0x48 &
// 0x1C = 0x08 makes it a byte-data transfer.
constexpr u8 PROTOCOL_MASK = 0x1C;
constexpr u8 PROTOCOL_BYTE = 0x04, PROTOCOL_BYTE_DATA = 0x08, PROTOCOL_WORD_DATA = 0x0C, PROTOCOL_BLOCK = 0x14;
// Each host's faults, by controller number.
constexpr FaultName SMBUS_NACK[SMBUS_CONTROLLERS] = {"smbus.0.nack", "smbus.1.nack"};
constexpr FaultName SMBUS_HANG[SMBUS_CONTROLLERS] = {"smbus.0.hang", "smbus.1.hang"};
constexpr FaultName SMBUS_SEMAPHORE_DENIED[SMBUS_CONTROLLERS] = {"smbus.0.semaphoreDenied", "smbus.1.semaphoreDenied"};
constexpr u64 TRANSFER_US = 40;             // a byte-data transfer at 100 kHz, roughly
constexpr size_t TRANSFER_LOG_LIMIT = 512;  // transfers kept with the state
constexpr size_t WRITE_LOG_LIMIT = 512;     // register writes a target shows

// The memory modules' PMICs and the two regulators of the board.
struct TargetDefault {
    unsigned controller;
    u8 address;
    const char* kind;
};
constexpr TargetDefault TARGETS[] = {
    {0, 0x92, "pmic"}, {0, 0x96, "pmic"}, {0, 0x90, "pmic"}, {0, 0x94, "pmic"},
    {0, 0x26, "regulator"}, {1, 0x26, "step-regulator"},
};

// DDR5 PMIC registers at power-on: rails at 1.1 V (VDD, VDDQ) and 1.8 V
// (VPP), SPD hub supplies 1.8 V and 1.0 V, switching at 750 kHz.
struct PmicRegister {
    u8 reg, value;
};
constexpr PmicRegister PMIC_DEFAULTS[] = {
    {0x1C, 0x20}, {0x1E, 0x20}, {0x1F, 0x20}, {0x21, 0x78}, {0x25, 0x78},
    {0x27, 0x78}, {0x29, 0x10}, {0x2A, 0x11}, {0x2B, 0x42},
};


// Reads a fault value in its three forms: true matches every address, a number matches that
// address, and a list matches if one of its numbers does. Null, text and other forms match
// nothing.
bool JsonListHas(const json& value, u8 address) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<unsigned>() == address;
    if (value.is_array())
        for (auto& v : value)
            if (v.is_number() && v.get<unsigned>() == address) return true;
    return false;
}

}  // namespace

// --- register-file targets -----------------------------------------------------

bool SmbusRegisterFile::Read(u8 command, u8* data, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        // The cast wraps the register number at 256, so two bytes from command 0xFF come from
        // registers 0xFF and 0x00.
        u8 reg = static_cast<u8>(command + i);
        u8 v = regs_[reg];
        auto h = hooks_.find(reg);
        // The hook gets the stored byte and its result goes to the host only; the register keeps
        // its old content.
        if (h != hooks_.end() && h->second.first) v = h->second.first(v);
        data[i] = v;
    }
    return true;
}

bool SmbusRegisterFile::Write(u8 command, const u8* data, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        u8 reg = static_cast<u8>(command + i);
        regs_[reg] = data[i];
        writes_.push_back({reg, data[i]});
        // Drops the oldest entry, so the log holds the latest 512 writes.
        if (writes_.size() > WRITE_LOG_LIMIT) writes_.erase(writes_.begin());
        auto h = hooks_.find(reg);
        if (h != hooks_.end() && h->second.second) h->second.second(data[i]);
    }
    return true;
}

// Replaces both directions of an earlier hook on the register. An empty function leaves that
// direction as plain storage.
void SmbusRegisterFile::Hook(u8 reg, RegisterRead read, RegisterWrite write) {
    hooks_[reg] = {std::move(read), std::move(write)};
}

json SmbusRegisterFile::Show() const {
    json r = json::object();
    for (unsigned i = 0; i < 256; ++i)
        if (regs_[i]) r[HexText(i)] = HexText(regs_[i]);
    json w = json::array();
    for (auto& [reg, value] : writes_) w.push_back({HexText(reg), HexText(value)});
    return {{"kind", Kind()}, {"registers", r}, {"writes", w}};
}

void SmbusRegisterFile::Save(json& state) const {
    json r = json::object();
    // Zero registers are left out, which is why Load clears the whole file before it fills in the
    // saved ones.
    for (unsigned i = 0; i < 256; ++i)
        if (regs_[i]) r[HexText(i)] = regs_[i];
    state["registers"] = r;
}

void SmbusRegisterFile::Load(const json& state) {
    // A state without registers leaves the present contents, such as the PMIC defaults, in place.
    if (!state.contains("registers")) return;
    regs_ = {};
    for (auto it = state["registers"].begin(); it != state["registers"].end(); ++it)
        regs_[std::stoul(it.key(), nullptr, 0) & 0xFF] = it->get<u8>();
}

// Registers outside the table stay zero. The defaults go straight into the array, so they do not
// show up in the write log.
Pmic::Pmic() {
    for (const PmicRegister& r : PMIC_DEFAULTS) regs_[r.reg] = r.value;
}

// --- hosts ---------------------------------------------------------------------------

SmbusHosts::SmbusHosts(const json& profile) {
    const json& p = profile.value("smbus", json::object());
    // "pmics": the PMIC addresses present (any subset of the four slots).
    std::vector<unsigned> pmics = {0x92, 0x96, 0x90, 0x94};
    // The profile's list replaces the default one. Entries are compared with the 8-bit addresses
    // in TARGETS, so 0x92 is given as 146, and an address outside the four slots adds nothing.
    if (p.contains("pmics")) pmics = p["pmics"].get<std::vector<unsigned>>();
    for (const TargetDefault& t : TARGETS) {
        std::string kind = t.kind;
        if (kind == "pmic") {
            if (std::find(pmics.begin(), pmics.end(), t.address) == pmics.end()) continue;
            Attach(t.controller, t.address, std::make_unique<Pmic>());
        } else {
            // The regulator keeps this pointer instead of a copy, so it is given the literal from
            // the table and not the local string, which ends with the loop pass.
            Attach(t.controller, t.address, std::make_unique<SmbusRegulator>(t.kind));
        }
    }
}

void SmbusHosts::Attach(Machine& machine) {
    machine_ = &machine;
    for (u16 base : BASES) machine.ClaimPorts(base, 0x20, this);
}

// Takes ownership. The read bit is masked off, so 0x93 and 0x92 name the same target. A target
// already at that address is destroyed, and pointers earlier obtained from Target become invalid.
void SmbusHosts::Attach(unsigned controller, u8 address, std::unique_ptr<SmbusTarget> target) {
    targets_[{controller, u8(address & 0xFE)}] = std::move(target);
}

void SmbusHosts::Detach(unsigned controller, u8 address) { targets_.erase({controller, u8(address & 0xFE)}); }

// The pointer stays owned by the map; null means that no device sits at the address.
SmbusTarget* SmbusHosts::Target(unsigned controller, u8 address) const {
    auto it = targets_.find({controller, u8(address & 0xFE)});
    return it == targets_.end() ? nullptr : it->second.get();
}

void SmbusHosts::StickSlave(unsigned controller) {
    Host& h = hosts_[controller % SMBUS_CONTROLLERS];
    h.slaveStuck = true;
    h.regs[SLAVE_STATUS] |= SLAVE_BUSY;
    h.regs[HOST_STATUS] |= STATUS_BUSY;
}

// The address is compared without its read bit, so a fault value has to be the even form: 0x92
// covers both reads and writes of that device.
bool SmbusHosts::Nack(unsigned controller, u8 address) const {
    json fault = machine_->FaultValue(SMBUS_NACK[controller]);
    return !fault.is_null() && JsonListHas(fault, address & 0xFE);
}

// Carries out the transfer described by the host's registers and logs it. Data moves here at once,
// while the status stays busy until Finish finds the time has passed. PortWrite calls this only
// when no transfer is running.
void SmbusHosts::Start(unsigned c) {
    Host& h = hosts_[c];
    auto& r = h.regs;
    const u8 protocol = r[CONTROL] & PROTOCOL_MASK;
    const u8 address = r[ADDRESS];
    const bool read = address & 1;
    SmbusTarget* target = Target(c, address);
    Transfer t{c, address, r[HOST_COMMAND], protocol, (r[CONTROL] & CONTROL_PEC) != 0, {}, false};

    // A missing device and a faulted one take the same path: nothing is moved, the host is still
    // busy for the usual time, and the end is a device error.
    bool ack = target && !Nack(c, address);
    if (ack) {
        switch (protocol) {
        case PROTOCOL_BYTE:  // send byte: the command; receive byte: into data 0
            if (read) {
                ack = target->Read(r[HOST_COMMAND], &r[DATA0], 1);
                t.data = {r[DATA0]};
            } else {
                // A send byte carries its value in the command, so the target gets a count of zero
                // and no data pointer.
                ack = target->Write(r[HOST_COMMAND], nullptr, 0);
            }
            break;
        case PROTOCOL_BYTE_DATA:
        case PROTOCOL_WORD_DATA: {
            unsigned n = protocol == PROTOCOL_BYTE_DATA ? 1 : 2;
            // Starting from the data registers serves writes directly, and on a read leaves the
            // old values in place if the target fills nothing in.
            u8 bytes[2] = {r[DATA0], r[DATA1]};
            ack = read ? target->Read(r[HOST_COMMAND], bytes, n) : target->Write(r[HOST_COMMAND], bytes, n);
            if (read) {
                r[DATA0] = bytes[0];
                if (n == 2) r[DATA1] = bytes[1];
            }
            t.data.assign(bytes, bytes + n);
            break;
        }
        case PROTOCOL_BLOCK: {
            // Data 0 holds the block length: 5 gives 5 bytes, 40 is cut to 32, and 0 counts as 32.
            unsigned n = r[DATA0] ? std::min<unsigned>(r[DATA0], 32) : 32;
            if (read) {
                std::vector<u8> bytes(n);
                ack = target->Read(r[HOST_COMMAND], bytes.data(), n);
                h.block = bytes;
                // Reports the length used, so software knows how many bytes to fetch from the
                // block-data register.
                r[DATA0] = static_cast<u8>(n);
            } else {
                // Sends no more than the bytes software supplied: with a length of 8 and 3 bytes
                // in the buffer, 3 are written.
                h.block.resize(std::min<size_t>(h.block.size(), n));
                ack = target->Write(r[HOST_COMMAND], h.block.data(), static_cast<unsigned>(h.block.size()));
            }
            t.data = h.block;
            // Puts the index back to the start, so the first block-data read returns byte 0 and
            // the first block-data write begins a new buffer.
            h.blockIndex = 0;
            break;
        }
        default:
            // Other protocol values end as not acknowledged, even when a target is present.
            ack = false;
            break;
        }
    }
    t.acknowledged = ack;
    transfers_.push_back(t);
    if (transfers_.size() > TRANSFER_LOG_LIMIT) transfers_.erase(transfers_.begin());
    h.running = true;
    h.hung = machine_->Fault(SMBUS_HANG[c]);
    h.pendingOk = ack;
    // The same span is used for each protocol, blocks included. A transfer started at 1000 can end
    // at 1040 at the earliest.
    h.busyUntil = machine_->NowUs() + TRANSFER_US;
    // Clears the flags of the previous transfer, so an old done bit cannot be taken for the end of
    // this one.
    r[HOST_STATUS] = (r[HOST_STATUS] & ~STATUS_CLEARABLE) | STATUS_BUSY;
    machine_->Touch();
}

// Publishes the outcome kept in pendingOk once the transfer's time is over, and does nothing
// before that or when no transfer runs. A hung transfer never passes the check; it ends by a kill.
void SmbusHosts::Finish(unsigned c) {
    Host& h = hosts_[c];
    if (!h.running || h.hung || machine_->NowUs() < h.busyUntil) return;
    h.running = false;
    h.regs[HOST_STATUS] = static_cast<u8>((h.regs[HOST_STATUS] & ~STATUS_BUSY) |
                                          (h.pendingOk ? STATUS_DONE : STATUS_DEVICE_ERROR));
}

u32 SmbusHosts::PortRead(u16 port, u8) {
    unsigned c = port >= BASES[1] ? 1 : 0;
    u8 offset = static_cast<u8>(port - BASES[c]);
    Host& h = hosts_[c];
    Finish(c);
    switch (offset) {
    case CONTROL:
        h.blockIndex = 0;  // reading control restarts the block-data index
        return h.regs[CONTROL];
    case BLOCK_DATA:
        // Each read takes one byte and moves the index on. Past the end it returns 0 and the index
        // stays.
        return h.blockIndex < h.block.size() ? h.block[h.blockIndex++] : 0;
    case SEMAPHORE:
        // The host bit comes from semaphoreOwned and not from the stored register, so a denied
        // request reads back as not granted.
        return (h.regs[SEMAPHORE] & ~SEMAPHORE_HOST) | (h.semaphoreOwned ? SEMAPHORE_HOST : 0);
    default:
        return h.regs[offset];
    }
}

void SmbusHosts::PortWrite(u16 port, u32 value, u8, const Registers&) {
    unsigned c = port >= BASES[1] ? 1 : 0;
    u8 offset = static_cast<u8>(port - BASES[c]);
    u8 v = static_cast<u8>(value);
    Host& h = hosts_[c];
    Finish(c);
    switch (offset) {
    case HOST_STATUS:
        // Writing ones clears flags: with done set, writing 0x02 removes it. Busy is outside the
        // mask and cannot be cleared this way.
        h.regs[HOST_STATUS] &= static_cast<u8>(~(v & STATUS_CLEARABLE));
        break;
    case SLAVE_STATUS:
        h.regs[SLAVE_STATUS] &= static_cast<u8>(~(v & 0x3E));
        // Only a value of exactly 2 frees a stuck slave; it lowers the busy bits of both the slave
        // and the host status.
        if (v == SLAVE_RESET && h.slaveStuck) {
            h.slaveStuck = false;
            h.regs[SLAVE_STATUS] &= static_cast<u8>(~SLAVE_BUSY);
            h.regs[HOST_STATUS] &= static_cast<u8>(~STATUS_BUSY);
        }
        break;
    case CONTROL:
        // A kill is the control value 0x02 exactly, and it counts only while a transfer runs. It
        // also ends a hung one, because hung is not looked at here.
        if (v == CONTROL_KILL && h.running) {
            h.running = false;
            h.regs[HOST_STATUS] = static_cast<u8>((h.regs[HOST_STATUS] & ~STATUS_BUSY) | STATUS_FAILED);
        }
        // The start bit is not stored, so control never reads back with it set. The store comes
        // before Start, which takes the protocol and the error-checking flag from this register.
        h.regs[CONTROL] = v & ~CONTROL_START;
        if ((v & CONTROL_START) && !h.running) Start(c);
        break;
    case BLOCK_DATA:
        // Index 0 marks the first byte of a new block, so what an earlier transfer left in the
        // buffer is dropped.
        if (h.blockIndex == 0) h.block.clear();
        h.block.push_back(v);
        ++h.blockIndex;
        break;
    case SEMAPHORE:
        // Release is tested first and wins when both bits are written.
        if (v & SEMAPHORE_RELEASE)
            h.semaphoreOwned = false;
        else if ((v & SEMAPHORE_HOST) && !machine_->Fault(SMBUS_SEMAPHORE_DENIED[c]))
            h.semaphoreOwned = true;
        h.regs[SEMAPHORE] = v & ~(SEMAPHORE_HOST | SEMAPHORE_RELEASE);
        break;
    default:
        h.regs[offset] = v;
        break;
    }
}

void SmbusHosts::Save(json& state) const {
    json targets = json::object();
    for (auto& [key, target] : targets_) {
        json s = json::object();
        target->Save(s);
        // Load builds the same controller-and-address key, so both places must change together.
        targets[std::to_string(key.first) + ":" + HexText(key.second)] = s;
    }
    state["targets"] = targets;
    json log = json::array();
    for (auto& t : transfers_)
        log.push_back({{"c", t.controller}, {"a", t.address}, {"cmd", t.command}, {"p", t.protocol}, {"pec", t.pec},
                       {"d", t.data}, {"ack", t.acknowledged}});
    state["transfers"] = log;
}

void SmbusHosts::Load(const json& state) {
    transfers_ = LoadLog<Transfer>(state, "transfers", TRANSFER_LOG_LIMIT, [](const json& t) {
        return Transfer{t.at("c").get<unsigned>(), t.at("a").get<u8>(),  t.at("cmd").get<u8>(),
                        t.at("p").get<u8>(),       t.at("pec").get<bool>(), t.at("d").get<std::vector<u8>>(),
                        t.at("ack").get<bool>()};
    });
    if (!state.contains("targets")) return;
    // Walks the attached targets, not the saved ones: a saved device the board lacks is ignored,
    // and an attached one missing from the state keeps its contents.
    for (auto& [key, target] : targets_) {
        std::string name = std::to_string(key.first) + ":" + HexText(key.second);
        if (state["targets"].contains(name)) target->Load(state["targets"][name]);
    }
}

json SmbusHosts::Show() const {
    json out;
    for (unsigned c = 0; c < SMBUS_CONTROLLERS; ++c) {
        json regs = json::object();
        for (unsigned i = 0; i < 0x20; ++i)
            if (hosts_[c].regs[i]) regs[HexText(i)] = HexText(hosts_[c].regs[i]);
        json targets = json::object();
        for (auto& [key, target] : targets_)
            if (key.first == c) targets[HexText(key.second)] = target->Show();
        out["controller" + std::to_string(c)] = {{"registers", regs}, {"targets", targets}};
    }
    json transfers = json::array();
    for (auto& t : transfers_) {
        json data = json::array();
        for (u8 b : t.data) data.push_back(HexText(b));
        transfers.push_back({{"controller", t.controller}, {"address", HexText(t.address)}, {"command", HexText(t.command)},
                             {"protocol", HexText(t.protocol)}, {"pec", t.pec}, {"data", data},
                             {"ack", t.acknowledged}});
    }
    out["transfers"] = transfers;
    return out;
}

namespace {
std::unique_ptr<Device> MakeSmbus(const json& profile) { return std::make_unique<SmbusHosts>(profile); }
}  // namespace
VBOARD_DEVICE("smbus", MakeSmbus);

}  // namespace vboard
