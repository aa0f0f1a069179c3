// The FCH's two SMBus host controllers (I/O 0x0B00 and 0x0B20) as state
// machines: semaphore, host and slave status, the protocols byte, word and
// block with packet error checking, and the devices behind each host.
//
// A device behind a host implements SmbusTarget; register-file devices (the
// DDR5 PMICs, the regulators) derive from SmbusRegisterFile and may hook
// single registers. Other units attach their own targets with
// SmbusHosts::Attach.
//
// Faults: "smbus.<c>.nack" (true, or an address byte / list of them: no
// acknowledge), "smbus.<c>.hang" (the host never reports an end),
// "smbus.<c>.semaphoreDenied" (the semaphore is never granted); <c> is 0 or 1.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "machine/machine.h"

namespace vboard {

class SmbusTarget {
public:
    virtual ~SmbusTarget() = default;
    virtual const char* Kind() const = 0;
    // `count` bytes starting at register `command`; false: no acknowledge.
    virtual bool Read(u8 command, u8* data, unsigned count) = 0;
    virtual bool Write(u8 command, const u8* data, unsigned count) = 0;
    virtual json Show() const { return json::object(); }
    virtual void Save(json& /*state*/) const {}
    virtual void Load(const json& /*state*/) {}
};

// 256 byte registers, auto-incrementing on multi-byte transfers.
class SmbusRegisterFile : public SmbusTarget {
public:
    using RegisterRead = std::function<u8(u8 stored)>;
    using RegisterWrite = std::function<void(u8 value)>;  // after the store is updated
    bool Read(u8 command, u8* data, unsigned count) override;
    bool Write(u8 command, const u8* data, unsigned count) override;
    json Show() const override;
    void Save(json& state) const override;
    void Load(const json& state) override;

    u8 Reg(u8 reg) const { return regs_[reg]; }
    void SetReg(u8 reg, u8 value) { regs_[reg] = value; }
    void Hook(u8 reg, RegisterRead read, RegisterWrite write);
    // Registers written by a host, in order.
    const std::vector<std::pair<u8, u8>>& Writes() const { return writes_; }

protected:
    std::array<u8, 256> regs_{};
    std::map<u8, std::pair<RegisterRead, RegisterWrite>> hooks_;
    std::vector<std::pair<u8, u8>> writes_;
};

// DDR5 PMIC of a memory module. Register 0x29 (vendor) reads non-zero.
class Pmic : public SmbusRegisterFile {
public:
    Pmic();
    const char* Kind() const override { return "pmic"; }
};

// Voltage regulator with a register file; register 1 holds the output code.
class SmbusRegulator : public SmbusRegisterFile {
public:
    explicit SmbusRegulator(const char* kind) : kind_(kind) {}
    const char* Kind() const override { return kind_; }

private:
    const char* kind_;
};

constexpr unsigned SMBUS_CONTROLLERS = 2;

class SmbusHosts : public Device, public PortDevice {
public:
    static constexpr const char* NAME = "smbus";
    explicit SmbusHosts(const json& profile);
    const char* Name() const override { return NAME; }
    VBOARD_DEVICE_STATE;
    u32 PortRead(u16 port, u8 size) override;
    void PortWrite(u16 port, u32 value, u8 size, const Registers& regs) override;

    // `address` is the 8-bit form (7-bit address shifted left by one).
    void Attach(unsigned controller, u8 address, std::unique_ptr<SmbusTarget> target);
    void Detach(unsigned controller, u8 address);
    SmbusTarget* Target(unsigned controller, u8 address) const;
    // The caller knows the kind of device it put there (see Kind()).
    template <class T>
    T* TargetAs(unsigned controller, u8 address) const { return static_cast<T*>(Target(controller, address)); }

    // Every transfer a host started, in order.
    struct Transfer {
        unsigned controller;
        u8 address;            // with the read bit
        u8 command;
        u8 protocol;           // control bits 4-2 as a byte
        bool pec;
        std::vector<u8> data;  // written, or read back
        bool acknowledged;
    };
    const std::vector<Transfer>& Transfers() const { return transfers_; }
    void ClearTransfers() { transfers_.clear(); }
    // Leaves a host's slave part stuck: slave status and host status read
    // busy, which no clearing of the host status and no kill ends, until 2 is
    // written to the slave status.
    void StickSlave(unsigned controller);
    // Raw register bytes of a host (offsets 0..0x1F).
    u8 HostRegister(unsigned controller, u8 offset) const { return hosts_[controller].regs[offset & 0x1F]; }

private:
    struct Host {
        std::array<u8, 32> regs{};
        std::vector<u8> block;     // block-data buffer
        unsigned blockIndex = 0;
        bool semaphoreOwned = false;
        u64 busyUntil = 0;         // virtual time the running transfer ends
        bool running = false;
        bool hung = false;
        bool pendingOk = false;
        bool slaveStuck = false;
    };
    void Start(unsigned controller);
    void Finish(unsigned controller);
    bool Nack(unsigned controller, u8 address) const;

    Machine* machine_ = nullptr;
    std::array<Host, SMBUS_CONTROLLERS> hosts_;
    std::map<std::pair<unsigned, u8>, std::unique_ptr<SmbusTarget>> targets_;
    std::vector<Transfer> transfers_;
};

}  // namespace vboard
