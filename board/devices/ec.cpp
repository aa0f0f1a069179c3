#include "devices/ec.h"

#include <stdexcept>

#include "machine/hex_text.h"

namespace vboard {

namespace {

constexpr u8 CMD_READ = 0x90;
constexpr u8 CMD_WRITE = 0x91;
constexpr u8 BANK_REGISTER = 0xFF;
constexpr u8 STATUS_OBF = 0x01;
constexpr u8 STATUS_IBF = 0x02;
constexpr u8 STATUS_BUSY = 0x04;
constexpr std::size_t ACCESS_HISTORY = 10000;
constexpr u64 NOT_READY_STALL_US = 99;   // plus the 1 µs of every access
// A controller that will never be ready again (dead, or busy for ever) holds
// each status cycle for 10 ms: a 4000 ms wait then costs 400 polls, not
// 40000, and the virtual clock still runs the full timeout.
constexpr u64 STUCK_STALL_US = 9999;

// Bank 2, register 0x10 becomes 0x0210, so no two bank and register pairs share a key.
u16 Key(u8 bank, u8 reg) { return static_cast<u16>(bank << 8 | reg); }

}  // namespace

EmbeddedController::EmbeddedController(std::string name, u16 dataPort, u16 commandPort, const json& profile)
    : name_(std::move(name)),
      deadFault_(FaultName::Of(name_ + ".dead")),
      slowFault_(FaultName::Of(name_ + ".slow")),
      busyFault_(FaultName::Of(name_ + ".busy")),
      dataPort_(dataPort),
      commandPort_(commandPort) {
    // Profile presets: "ec": {"ec1": {"banks": {"2": {"0x10": 85}}}}
    const json all = profile.value("ec", json::object());
    const json mine = all.value(name_, json::object());
    const json banks = mine.value("banks", json::object());
    for (auto& [bank, regs] : banks.items())
        for (auto& [reg, value] : regs.items())
            Bank(static_cast<u8>(std::stoul(bank, nullptr, 0)))[static_cast<u8>(std::stoul(reg, nullptr, 0))] =
                value.get<u8>();
}

void EmbeddedController::Attach(Machine& machine) {
    machine_ = &machine;
    machine.ClaimPorts(dataPort_, 1, this);
    machine.ClaimPorts(commandPort_, 1, this);
}

void EmbeddedController::Save(json& state) const {
    // Only the bank selection and the register files are kept. A transaction under way, the
    // buffers and the access history are not part of the saved state.
    state["selectedBank"] = selectedBank_;
    json banks = json::object();
    for (auto& [bank, bytes] : banks_) banks[std::to_string(bank)] = HexString(bytes.data(), bytes.size());
    state["banks"] = banks;
}

void EmbeddedController::Load(const json& state) {
    selectedBank_ = state.value("selectedBank", u8{0});
    const json banks = state.value("banks", json::object());
    for (auto& [bank, bytes] : banks.items()) {
        std::vector<u8> data = ParseHexString(bytes.get<std::string>());
        // The size is checked before the copy because the target is a fixed 256-byte array. Banks
        // that the state does not name keep their present contents.
        if (data.size() != 256) throw std::runtime_error("an EC bank is 256 bytes");
        std::copy(data.begin(), data.end(), Bank(static_cast<u8>(std::stoul(bank))).begin());
    }
}

json EmbeddedController::Show() const {
    json out;
    out["ports"] = {{"data", dataPort_}, {"command", commandPort_}};
    out["selectedBank"] = selectedBank_;
    json banks = json::object();
    for (auto& [bank, bytes] : banks_) banks[std::to_string(bank)] = HexRows(bytes.data(), bytes.size());
    out["banks"] = banks;
    return out;
}

u8 EmbeddedController::Read(u8 bank, u8 reg) const {
    auto it = banks_.find(bank);
    // A bank that was never written reads as zero and is not created, so reading adds nothing to
    // the saved state.
    return it == banks_.end() ? 0 : it->second[reg];
}

void EmbeddedController::Write(u8 bank, u8 reg, u8 value) {
    Bank(bank)[reg] = value;
    if (machine_) machine_->Touch();
}

// Creates a missing bank filled with zeros. The reference stays valid when further banks are
// added, because a std::map does not move its elements.
std::array<u8, 256>& EmbeddedController::Bank(u8 bank) {
    auto it = banks_.find(bank);
    if (it == banks_.end()) it = banks_.emplace(bank, std::array<u8, 256>{}).first;
    return it->second;
}

void EmbeddedController::OnRead(u8 bank, u8 first, u8 last, ReadHook hook) {
    // The counter is wider than u8 on purpose: with last at 0xFF a u8 would wrap to 0 and the loop
    // would not end.
    for (unsigned r = first; r <= last; ++r) readHooks_[Key(bank, static_cast<u8>(r))] = hook;
}

void EmbeddedController::OnWrite(u8 bank, u8 first, u8 last, WriteHook hook) {
    for (unsigned r = first; r <= last; ++r) writeHooks_[Key(bank, static_cast<u8>(r))] = hook;
}

// --- the mailbox ------------------------------------------------------------------------

bool EmbeddedController::FaultOn(FaultName fault) const { return machine_ && machine_->Fault(fault); }

u64 EmbeddedController::FaultNumber(FaultName fault) const {
    if (!machine_) return 0;
    const json v = machine_->FaultValue(fault);
    return v.is_number() ? v.get<u64>() : 0;
}

void EmbeddedController::Tick(u64 nowUs) { Take(nowUs); }

// The controller takes a byte from its input buffer once it has had the time
// it needs, and its answer appears in the output buffer after the same time.
void EmbeddedController::Take(u64 nowUs) {
    const bool faults = !machine_->Faults().empty();   // the common case costs one test
    if (faults && FaultOn(deadFault_)) return;
    const u64 latency = faults ? FaultNumber(slowFault_) : 0;
    // With slow at 500, a byte written at 1000 µs is taken by the first call at or after 1500 µs.
    // An answer it produces is stamped with the time of taking and shows up no sooner than 500 µs
    // after that.
    if (inputFull_ && nowUs >= inputAtUs_ + latency) {
        inputFull_ = false;
        if (faults) {
            // The busy period is counted from the moment the byte is taken, not from when the host
            // wrote it.
            if (u64 busyUs = FaultNumber(busyFault_)) busyUntilUs_ = nowUs + busyUs;
        }
        Accept(inputIsCommand_, input_);
    }
    // This test comes after the input step so that, with no latency, one call can take the
    // register byte and deliver its answer. The host then finds the output-full bit set on its
    // first status read, unless a hook moved the clock on.
    if (answerPending_ && nowUs >= outputAtUs_ + latency) {
        // The answer reaches the data port and the output-full bit together:
        // until then the port still holds the byte it held before.
        answerPending_ = false;
        output_ = answer_;
        outputFull_ = true;
    }
}

void EmbeddedController::Accept(bool command, u8 byte) {
    if (command) {
        // A new command abandons whatever transaction was under way.
        phase_ = byte == CMD_READ ? Phase::ReadRegister : byte == CMD_WRITE ? Phase::WriteRegister : Phase::Idle;
        return;
    }
    // A read is command 0x90 and then the register; a write is 0x91, the register, then the value.
    // For example 0x91, 0xFF, 2 selects bank 2, and 0x90, 0x10 then reads register 0x10 of that
    // bank.
    switch (phase_) {
        case Phase::ReadRegister:
            answer_ = HostRead(byte);
            outputAtUs_ = machine_->NowUs();
            answerPending_ = true;
            phase_ = Phase::Idle;
            break;
        case Phase::WriteRegister:
            pendingRegister_ = byte;
            phase_ = Phase::WriteValue;
            break;
        case Phase::WriteValue:
            HostWrite(pendingRegister_, byte);
            phase_ = Phase::Idle;
            break;
        case Phase::Idle:
            break;   // a data byte nobody asked for is dropped
    }
}

u8 EmbeddedController::HostRead(u8 reg) {
    u8 value;
    // Register 0xFF is the bank selection in every bank, so a host access to it does not reach a
    // register file or a hook.
    if (reg == BANK_REGISTER) {
        value = selectedBank_;
    } else {
        value = Read(selectedBank_, reg);
        auto hook = readHooks_.find(Key(selectedBank_, reg));
        // The hook's result goes to the host and into the history, but the stored byte stays as it
        // was.
        if (hook != readHooks_.end()) value = hook->second(selectedBank_, reg, value);
    }
    Record(false, reg, value);
    return value;
}

void EmbeddedController::HostWrite(u8 reg, u8 value) {
    // Recording comes first, so the entry carries the bank in force before the write and precedes
    // any accesses a hook causes.
    Record(true, reg, value);
    if (reg == BANK_REGISTER) {
        selectedBank_ = value;
        machine_->Touch();
        return;
    }
    Write(selectedBank_, reg, value);
    auto hook = writeHooks_.find(Key(selectedBank_, reg));
    if (hook != writeHooks_.end()) hook->second(selectedBank_, reg, value);
}

void EmbeddedController::Record(bool write, u8 reg, u8 value) {
    // Bank selections are listed under bank 0 whatever bank was active. Beyond the limit the
    // oldest entry is dropped, which keeps long runs from growing without bound.
    accesses_.push_back({write, reg == BANK_REGISTER ? u8(0) : selectedBank_, reg, value});
    if (accesses_.size() > ACCESS_HISTORY) accesses_.pop_front();
}

u32 EmbeddedController::PortRead(u16 port, u8) {
    const u64 now = machine_->NowUs();
    // Bytes that have become due are processed first, so the status reflects the present time and
    // not the previous access.
    Take(now);
    if (port == commandPort_) {
        u8 status = 0;
        if (outputFull_) status |= STATUS_OBF;
        if (inputFull_) status |= STATUS_IBF;
        if (!machine_->Faults().empty() &&
            (now < busyUntilUs_ || (FaultOn(busyFault_) && FaultNumber(busyFault_) == 0)))
            status |= STATUS_BUSY;
        // A controller that is not ready stretches the cycle (long-wait syncs
        // on the bus), so a poll of a stuck controller costs 100 µs.
        bool stuck = !machine_->Faults().empty() &&
                     (FaultOn(deadFault_) || (FaultOn(busyFault_) && FaultNumber(busyFault_) == 0));
        // The status was worked out before the stall, so the host sees the effect of the time
        // spent here on a later poll.
        if (stuck)
            machine_->Advance(STUCK_STALL_US);
        else if ((status & (STATUS_IBF | STATUS_BUSY)) || (answerPending_ && !outputFull_))
            machine_->Advance(NOT_READY_STALL_US);
        return status;
    }
    // Reading clears the output-full bit but keeps the byte, so a second read with no new answer
    // returns the same value.
    outputFull_ = false;
    return output_;
}

void EmbeddedController::PortWrite(u16 port, u32 value, u8, const Registers&) {
    input_ = static_cast<u8>(value);
    inputIsCommand_ = port == commandPort_;
    // The buffer holds a single byte. Writing again before it is taken replaces it and starts its
    // waiting time afresh, which is why the host should wait for the input-full bit to clear.
    inputFull_ = true;
    inputAtUs_ = machine_->NowUs();
    // Without a slow or dead fault the byte is taken at once, so the input-full bit is already
    // clear when the write returns.
    Take(inputAtUs_);
}

EmbeddedController* Ec1(Machine& machine) { return machine.Get<EmbeddedController>("ec1"); }
EmbeddedController* Ec2(Machine& machine) { return machine.Get<EmbeddedController>("ec2"); }

namespace {

std::unique_ptr<Device> MakeEc1(const json& profile) {
    return std::make_unique<EmbeddedController>("ec1", 0x62, 0x66, profile);
}
std::unique_ptr<Device> MakeEc2(const json& profile) {
    return std::make_unique<EmbeddedController>("ec2", 0x68, 0x6C, profile);
}

}  // namespace

VBOARD_DEVICE_ORDERED("ec1", MakeEc1, EC_DEVICE_ORDER);
VBOARD_DEVICE_ORDERED("ec2", MakeEc2, EC_DEVICE_ORDER);

}  // namespace vboard
