// The firmware's services for the update library, reached by software SMI on
// the command port: secure flash (0x1E policy, 0x1D load a piece of the
// capsule into the secure copy, 0x1F choose the flash method), the variable
// service (0xEF, get and set on the variable store) and the flash service
// (0x20 begin, 0x21 clear NV, 0x22 erase, 0x23 write, 0x24 end, carried out on
// the SPI flash). The records the services use are published through the
// DSDT's "ASFH" and "ANVM" objects, unless the profile leaves those names out
// ("acpi": {"omitNames": ["ASFH", "ANVM"]}); the library then brings its own.
// The services work on whatever records the registers point to.
// Writes to port 0x80 (POST codes) and 0xE0 (the flash command about to be
// raised) are logged here.
//
// Faults (boardctl fault NAME [VALUE]):
//   secureFlash.unavailable   the policy query answers "not available"
//   secureFlash.capsulePathOff  the policy query answers the service present, its capsule path off
//   secureFlash.refusePiece   true: every piece refused; N: the piece at offset N * 0x10000
//   secureFlash.refuseMethod  the method command is refused
//   variables.unavailable     the variable service does not take requests
//   variables.unreadable      true: every get fails with a device error; "Name": only that one
//   variables.error           N: every request fails with the firmware error byte N, store untouched
//   variables.oversizeAnswer  true, or "Name": a get whose buffer is too small answers success with
//                             the variable's whole size and fills only the buffer it was given
//   flashService.unavailable  flash commands are ignored
//
// A board with a signing key (see Provision) refuses the method command for
// a capsule that is not signed with it. Whatever the key, the flash service
// programs only the capsule the method command accepted: a write whose data
// are not that capsule's bytes at their flash offset is refused (logged as a
// command not carried out). Three things the updater rightly writes
// differently are let through: the configuration record store in FV_BACKUP
// (merged with the installed records), the "BSA_" data in FV_US_MAIN (carried
// over from the installed flash), and bytes of 0xFF, which program nothing.
#pragma once

#include <string>
#include <vector>

#include "firmware/capsule_signature.h"
#include "machine/machine.h"

namespace vboard {

constexpr int FLASH_SERVICES_ORDER = 50;   // after the firmware tables, the store and the chip

class FlashServices : public Device, public PortDevice {
public:
    static constexpr u8 SMI_SECURE_LOAD = 0x1D;
    static constexpr u8 SMI_SECURE_POLICY = 0x1E;
    static constexpr u8 SMI_SECURE_METHOD = 0x1F;
    static constexpr u8 SMI_VARIABLE = 0xEF;
    static constexpr u8 SMI_FLASH_BEGIN = 0x20;
    static constexpr u8 SMI_FLASH_CLEAR_NV = 0x21;
    static constexpr u8 SMI_FLASH_ERASE = 0x22;
    static constexpr u8 SMI_FLASH_WRITE = 0x23;
    static constexpr u8 SMI_FLASH_END = 0x24;
    static constexpr u32 SECURE_PIECE = 0x10000;

    struct PortRecord {
        u16 port;
        u8 value;
        u64 timeUs;
    };
    struct VariableCall {
        u8 subFunction;          // 1 get, 3 set
        std::string name;        // as the name buffer held it (ASCII view)
        u32 size;                // descriptor size as sent
        u8 error;                // 0, or the firmware error code answered
    };

    explicit FlashServices(const json& profile);
    const char* Name() const override { return "flash_services"; }
    VBOARD_DEVICE_STATE;

    u32 PortRead(u16 port, u8 size) override;
    void PortWrite(u16 port, u32 value, u8 size, const Registers& regs) override;

    // Port 0x80 and 0xE0 writes, in order (at least the last 65536 in memory;
    // the last few thousand POST codes and few hundred 0xE0 writes survive in
    // the state).
    const std::vector<PortRecord>& PortLog() const { return ports_; }
    std::vector<u8> PostCodes() const;       // the 0x80 values alone
    void ClearPortLog() { ports_.clear(); }

    // The secure copy assembled from the pieces, and what the service decided.
    const std::vector<u8>& SecureCopy() const { return secureCopy_; }
    u32 PiecesAccepted() const { return piecesAccepted_; }
    bool MethodAccepted() const { return methodAccepted_; }
    u8 Method() const { return method_; }
    bool ClearNvRequested() const { return clearNv_; }

    const std::vector<VariableCall>& VariableCalls() const { return variableCalls_; }

    // The maker's signing key of this board: made when its state is created
    // (init, reset). With a key, only capsules signed with it are taken into
    // the secure store; a board without one (an older state) takes any.
    void Provision() override;
    bool HasSigningKey() const { return hasKey_; }
    const capsule::SigningKey& SigningKey() const { return key_; }
    // Why the last method command refused the capsule ("" when it did not).
    const std::string& Refusal() const { return refusal_; }
    // Write commands refused because their data were not the accepted capsule's.
    u32 WritesRefused() const { return writesRefused_; }

private:
    void SecurePolicy(const Registers& regs);
    void SecureLoad(const Registers& regs);
    void SecureMethod(const Registers& regs);
    void VariableService(const Registers& regs);
    void FlashService(u8 command, const Registers& regs);
    bool CapsuleWellFormed(u32 statedLength) const;
    bool WriteOfAcceptedCapsule(u32 offset, const std::vector<u8>& data) const;
    u32 ImageOffset() const;   // of the secure copy
    void PublishMailboxes();

    Machine* machine_ = nullptr;
    std::vector<PortRecord> ports_;
    std::vector<u8> secureCopy_;
    u32 piecesAccepted_ = 0;
    bool methodAccepted_ = false;
    u8 method_ = 0;
    bool clearNv_ = false;
    std::vector<VariableCall> variableCalls_;
    bool provisionKey_ = true;  // a new board gets a signing key
    bool hasKey_ = false;
    capsule::SigningKey key_;
    std::string keyText_;
    std::string refusal_;
    u32 writesRefused_ = 0;
    u32 bsaFrom_ = 0, bsaTo_ = 0;   // the accepted image's "BSA_" data (flash offsets)
};

FlashServices* FlashServicesOf(Machine& machine);

}  // namespace vboard
