// The board's two embedded controllers ("ec1" at 0x62/0x66, "ec2" at
// 0x68/0x6C). Each is an ACPI-style mailbox driven by its status/command and
// data ports in front of banked register files: register 0xFF selects the bank
// of the registers that follow.
//
// Other board parts give registers their behaviour from their own files: they
// build after the controllers (VBOARD_DEVICE_ORDERED with an order above
// EC_DEVICE_ORDER), find a controller with Ec1()/Ec2() in Attach, set defaults
// with Write() and add hooks for (bank, register) ranges:
//
//   ec->OnRead(2, 0x10, 0x1F, [](u8 bank, u8 reg, u8 stored) { return live value; });
//   ec->OnWrite(2, 0x20, 0x20, [](u8 bank, u8 reg, u8 value) { react; });
//
// Register files are saved with the board state. A status read that finds the
// controller not ready (input not taken, busy, answer not there yet) takes
// 100 µs of board time, so that polling a stuck controller for seconds costs
// tens of thousands of accesses, not millions.
//
// Faults (board state, "ec1.<name>" or "ec2.<name>"):
//   dead  the controller never takes a byte: IBF stays set once written and
//         no answer ever appears
//   slow  µs the controller needs to take each byte and to answer; the
//         answer appears in the data port when the output-full bit rises
//   busy  true: status bit 2 stays set for ever; a number: it stays set for
//         that many µs after each byte the controller took
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace vboard {

constexpr int EC_DEVICE_ORDER = 0;

class EmbeddedController : public Device, public PortDevice {
public:
    using ReadHook = std::function<u8(u8 bank, u8 reg, u8 stored)>;
    using WriteHook = std::function<void(u8 bank, u8 reg, u8 value)>;

    // A mailbox transaction as the controller completed it.
    struct Access {
        bool write;
        u8 bank;
        u8 reg;
        u8 value;
    };

    EmbeddedController(std::string name, u16 dataPort, u16 commandPort, const json& profile);

    const char* Name() const override { return name_.c_str(); }
    void Attach(Machine& machine) override;
    void Save(json& state) const override;
    void Load(const json& state) override;
    void Tick(u64 nowUs) override;
    json Show() const override;

    u32 PortRead(u16 port, u8 size) override;
    void PortWrite(u16 port, u32 value, u8 size, const Registers& regs) override;

    // Stored bytes, without hooks (a write marks the board state changed).
    u8 Read(u8 bank, u8 reg) const;
    void Write(u8 bank, u8 reg, u8 value);
    std::array<u8, 256>& Bank(u8 bank);
    u8 SelectedBank() const { return selectedBank_; }

    // A read hook decides what the host reads (it gets the stored byte); a write
    // hook runs after the host's byte was stored. Later hooks on the same
    // register replace earlier ones.
    void OnRead(u8 bank, u8 first, u8 last, ReadHook hook);
    void OnWrite(u8 bank, u8 first, u8 last, WriteHook hook);

    // The most recent transactions (bank selections included), oldest first.
    const std::deque<Access>& Accesses() const { return accesses_; }
    void ClearAccesses() { accesses_.clear(); }

    u16 DataPort() const { return dataPort_; }
    u16 CommandPort() const { return commandPort_; }

private:
    enum class Phase { Idle, ReadRegister, WriteRegister, WriteValue };
    bool FaultOn(FaultName fault) const;
    u64 FaultNumber(FaultName fault) const;
    void Take(u64 nowUs);
    void Accept(bool command, u8 byte);
    u8 HostRead(u8 reg);
    void HostWrite(u8 reg, u8 value);
    void Record(bool write, u8 reg, u8 value);

    std::string name_;
    FaultName deadFault_, slowFault_, busyFault_;   // this controller's rows of the catalogue
    u16 dataPort_, commandPort_;
    Machine* machine_ = nullptr;
    std::map<u8, std::array<u8, 256>> banks_;
    u8 selectedBank_ = 0;
    std::map<u16, ReadHook> readHooks_;    // key bank << 8 | register
    std::map<u16, WriteHook> writeHooks_;
    // Mailbox state.
    Phase phase_ = Phase::Idle;
    u8 pendingRegister_ = 0;
    bool inputFull_ = false;
    bool inputIsCommand_ = false;
    u8 input_ = 0;
    u64 inputAtUs_ = 0;
    bool outputFull_ = false;
    u8 output_ = 0;              // what the data port holds
    u8 answer_ = 0;              // a read's answer, not yet in the data port
    u64 outputAtUs_ = 0;         // when a pending answer becomes visible
    bool answerPending_ = false;
    u64 busyUntilUs_ = 0;
    std::deque<Access> accesses_;
};

EmbeddedController* Ec1(Machine& machine);
EmbeddedController* Ec2(Machine& machine);

}  // namespace vboard
