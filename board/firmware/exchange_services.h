// The firmware's software-SMI services that the tuning plug-in uses:
//   0x90 on the FADT's SMI command port: the variable-field exchange. The
//        firmware reads the 272-byte request block at the start of the "RAMB"
//        region and reads (0x80000006) or writes (0x80000007) one field of a
//        stored variable; a read leaves the field's value at offset 8. The
//        block's command word is left as it was.
//   0x99 on port 0xB2: the access-token check. Register word 4 carries a
//        buffer whose first word must be 0x9999; the firmware compares the
//        token in the "AAKP" region (length at 4, bytes at 6) with the board's
//        accepted token in constant time and writes the verdict at offset 0
//        (0 accepted, 1 rejected).
//
// The accepted token is a 260-byte secret of the board state, made at random
// when a state is created. It is never shown; boardctl can export it to a
// file that only its owner may read.
//
// Faults: "variables.unavailable" and "token.unavailable" make the firmware
// return from the SMI without doing anything; "variables.unreadable" (true, or
// a variable name) makes field reads of all variables (or of that one) fail.
#pragma once

#include <string>
#include <vector>

#include "machine/machine.h"

namespace vboard {

constexpr unsigned ACCESS_TOKEN_LENGTH = 260;

class ExchangeServices : public Device {
public:
    // A variable-field request as the firmware served it.
    struct FieldRequest {
        u32 command;
        std::string guid;
        std::string name;
        u32 offset;
        u32 width;
        u32 value;     // the value read or written
        bool done;     // the variable and field exist
    };
    struct TokenCheck {
        u32 length;    // the length word the firmware found
        bool accepted;
    };

    explicit ExchangeServices(const json& profile);
    const char* Name() const override { return "exchange"; }
    VBOARD_DEVICE_STATE;

    // The accepted token (exactly 260 bytes).
    void SetAccessToken(std::vector<u8> token);
    const std::vector<u8>& AccessToken() const { return token_; }
    void NewAccessToken();

    const std::vector<FieldRequest>& FieldRequests() const { return fieldRequests_; }
    const std::vector<TokenCheck>& TokenChecks() const { return tokenChecks_; }

private:
    void VariableField(const Registers& regs);
    void Token(const Registers& regs);

    Machine* machine_ = nullptr;
    std::vector<u8> token_;
    std::vector<FieldRequest> fieldRequests_;
    std::vector<TokenCheck> tokenChecks_;
};

ExchangeServices* ExchangeOf(Machine& machine);

}  // namespace vboard
