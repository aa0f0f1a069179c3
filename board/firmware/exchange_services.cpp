/*
 * Serves two software SMIs whose requests and answers pass through fixed memory regions: one reads
 * or writes a field in the variable store, the other checks a presented token against the accepted
 * one. The constructor makes a random token at once, and a saved state may replace it later.
 * Attach stores the machine pointer both handlers go through, so it has to run before either can
 * be called. A request dropped by an early return leaves memory and history untouched; the others
 * end in a bounded history that Show summarises.
 */
#include "firmware/exchange_services.h"

#include <cstring>
#include <random>
#include <stdexcept>

#include "firmware/firmware_map.h"
#include "machine/hex_text.h"
#include "nvram/variable_store.h"

namespace vboard {

namespace {

constexpr u8 SMI_VARIABLE_FIELD = 0x90;
constexpr u8 SMI_TOKEN = 0x99;
constexpr u32 FIELD_READ = 0x80000006;
constexpr u32 FIELD_WRITE = 0x80000007;
constexpr u32 BLOCK_SIZE = 272;
constexpr u32 NAME_OFFSET = 32;
// (272 - 32) / 2 gives 120 UTF-16 units, the most a name can hold. A name that fills all of them
// needs no terminator.
constexpr u32 NAME_CHARS = (BLOCK_SIZE - NAME_OFFSET) / 2;
constexpr u32 TOKEN_BUFFER_SIGNATURE = 0x9999;
constexpr unsigned TOKEN_BUFFER_REGISTER = 4;
constexpr std::size_t HISTORY = 1000;

// Copied rather than cast, so the address need not be aligned; the value takes the host's byte
// order.
u32 Word(const u8* at) {
    u32 v;
    std::memcpy(&v, at, 4);
    return v;
}

// Every byte is compared whatever the earlier ones were, so the time taken
// says nothing about how much of a guess was right.
bool SameSecret(const u8* a, const u8* b, std::size_t n) {
    u8 difference = 0;
    for (std::size_t i = 0; i < n; ++i) difference = static_cast<u8>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

template <class T>
void Remember(std::vector<T>& history, T entry) {
    // The oldest entry goes before the new one is added, so a history stays at 1000 entries or
    // fewer and back() is the newest.
    if (history.size() >= HISTORY) history.erase(history.begin());
    history.push_back(std::move(entry));
}

}  // namespace

ExchangeServices::ExchangeServices(const json&) { NewAccessToken(); }

void ExchangeServices::Attach(Machine& machine) {
    machine_ = &machine;
    machine.AddSmiHandler(SMI_VARIABLE_FIELD, [this](u8, const Registers& regs) { VariableField(regs); });
    machine.AddSmiHandler(SMI_TOKEN, [this](u8, const Registers& regs) { Token(regs); });
}

void ExchangeServices::Save(json& state) const {
    state["accessToken"] = HexString(token_.data(), token_.size());
}

void ExchangeServices::Load(const json& state) {
    std::string hex = state.value("accessToken", std::string());
    // 260 bytes take 520 hex digits; a missing entry reads as an empty string and fails this test
    // too.
    if (hex.size() != 2 * ACCESS_TOKEN_LENGTH) return;   // keep the fresh one
    token_ = ParseHexString(hex);
}

json ExchangeServices::Show() const {
    // The token itself is never shown.
    json out;
    out["variableFieldRequests"] = fieldRequests_.size();
    out["tokenChecks"] = tokenChecks_.size();
    if (!tokenChecks_.empty()) out["lastTokenAccepted"] = tokenChecks_.back().accepted;
    return out;
}

void ExchangeServices::SetAccessToken(std::vector<u8> token) {
    // Token compares a fixed 260 bytes of token_, so a shorter one would be read past its end.
    if (token.size() != ACCESS_TOKEN_LENGTH) throw std::invalid_argument("an access token is 260 bytes");
    token_ = std::move(token);
    if (machine_) machine_->Touch();
}

void ExchangeServices::NewAccessToken() {
    std::random_device random;
    std::vector<u8> token(ACCESS_TOKEN_LENGTH);
    for (u8& b : token) b = static_cast<u8>(random());
    token_ = std::move(token);
    if (machine_) machine_->Touch();
}

void ExchangeServices::VariableField(const Registers&) {
    if (machine_->Fault("variables.unavailable")) return;
    u8 block[BLOCK_SIZE];
    if (!machine_->ReadPhys(fwmap::RAMB_REGION, block, BLOCK_SIZE)) return;
    const u32 offset = Word(block), width = Word(block + 4), command = Word(block + 12);
    if (command != FIELD_READ && command != FIELD_WRITE) return;
    std::u16string name;
    for (u32 i = 0; i < NAME_CHARS; ++i) {
        char16_t c;
        std::memcpy(&c, block + NAME_OFFSET + 2 * i, 2);
        if (!c) break;
        name += c;
    }
    const Guid guid = Guid::FromBytes(block + 16);
    VariableStore* store = VariablesOf(*machine_);
    // The word at offset 8 is the value to write. For a read it is only a placeholder, which stays
    // in the history if the read fails.
    FieldRequest request{command, guid.Text(), FromUtf16(name), offset, width, Word(block + 8), false};
    const json unreadable = machine_->FaultValue("variables.unreadable");
    const bool readFails = (unreadable.is_boolean() && unreadable.get<bool>()) ||
                           (unreadable.is_string() && unreadable.get<std::string>() == request.name);
    if (store && command == FIELD_READ) {
        u32 value = 0;
        request.done = !readFails && store->ReadField(guid, name, offset, width, value);
        if (request.done) {
            request.value = value;
            machine_->WritePhys(fwmap::RAMB_REGION + 8, &value, 4);
        }
    } else if (store) {
        request.done = store->WriteField(guid, name, offset, width, request.value);
    }
    Remember(fieldRequests_, std::move(request));
}

void ExchangeServices::Token(const Registers& regs) {
    if (machine_->Fault("token.unavailable")) return;
    u32 signature = 0;
    if (!machine_->ReadPhys(regs.word[TOKEN_BUFFER_REGISTER], &signature, 4) || signature != TOKEN_BUFFER_SIGNATURE)
        return;
    // 266 bytes: the verdict word at 0 to 3, the length at 4 and 5, the token from 6.
    u8 region[6 + ACCESS_TOKEN_LENGTH];
    if (!machine_->ReadPhys(fwmap::AAKP_REGION, region, sizeof region)) return;
    u16 length;
    std::memcpy(&length, region + 4, 2);
    const bool accepted = length == ACCESS_TOKEN_LENGTH && SameSecret(region + 6, token_.data(), ACCESS_TOKEN_LENGTH);
    const u32 verdict = accepted ? 0 : 1;
    // Only the first four bytes change, so the presented length and token stay in the region.
    machine_->WritePhys(fwmap::AAKP_REGION, &verdict, 4);
    Remember(tokenChecks_, TokenCheck{length, accepted});
}

ExchangeServices* ExchangeOf(Machine& machine) { return machine.Get<ExchangeServices>("exchange"); }

namespace {
std::unique_ptr<Device> MakeExchange(const json& profile) { return std::make_unique<ExchangeServices>(profile); }
}  // namespace
VBOARD_DEVICE_ORDERED("exchange", MakeExchange, 10);

}  // namespace vboard
