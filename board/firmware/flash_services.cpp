// The firmware's secure-flash, variable and flash services.
#include "firmware/flash_services.h"

#include <algorithm>
#include <cstring>

#include "devices/spi_flash.h"
#include "firmware/capsule_image.h"
#include "firmware/firmware_map.h"
#include "machine/bounded_log.h"
#include "machine/hex_text.h"
#include "nvram/variable_store.h"

namespace vboard {

namespace {

constexpr u16 PORT_POST = 0x80;
constexpr u16 PORT_FLASH_ACTIVITY = 0xE0;
// Save applies these two limits separately, so thousands of 0xE0 markers cannot push the POST
// codes out of the saved state.
constexpr size_t SAVED_POST_CODES = 4096;
constexpr size_t SAVED_MARKERS = 512;

// FlashService cuts the data it copies for a write to this size, which is the size the firmware
// map gives FLASH_DATA_BUFFER.
constexpr u32 FLASH_DATA_SIZE = 0x20000;
constexpr u32 VARIABLE_DATA_SIZE = 0x20000;
// In bytes, not characters: 512 bytes hold at most 256 UTF-16 units, including the terminator if
// there is one.
constexpr u32 VARIABLE_NAME_SIZE = 512;

// Firmware error codes of the variable service.
constexpr u8 VAR_ERR_INVALID_PARAMETER = 0x82;
constexpr u8 VAR_ERR_BUFFER_TOO_SMALL = 0x85;
constexpr u8 VAR_ERR_UNSUPPORTED = 0x86;
constexpr u8 VAR_ERR_DEVICE = 0x87;
constexpr u8 VAR_ERR_NOT_FOUND = 0x8E;
constexpr u8 VAR_SUB_GET = 1;
constexpr u8 VAR_SUB_SET = 3;
constexpr u8 VAR_TAKEN = 0x00;   // what the low byte of the command word becomes

// Copies instead of casting the pointer, because the packed records put words at odd offsets such
// as 1 and 21. The bytes are taken in host order.
u32 Word(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
void PutWord(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Register word 1 is the low half and word 2 the high half, so words 0x7F041000 and 0 give
// 0x7F041000. The three secure-flash services find their record this way; the flash service uses
// word 1 alone and the variable service word 4.
u64 RecordAddress(const Registers& regs) { return u64(regs.word[1]) | u64(regs.word[2]) << 32; }

// Mailbox records: bytes 0..7 a tag of the firmware's own, then the addresses.
struct MailboxEntry {
    u64 record;
    u32 offset;
    u64 address;
};
// Offsets start at 8, behind the tag, and step by 4. The ASFH entries end at byte 32 and the ANVM
// entries at byte 24, the record sizes in the firmware map. Each address is published as 32 bits,
// so a buffer added here must lie below 4 GiB.
constexpr MailboxEntry MAILBOX_ENTRIES[] = {
    {fwmap::ASFH_RECORD, 8, fwmap::FLASH_DATA_BUFFER},
    {fwmap::ASFH_RECORD, 12, fwmap::FLASH_REQUEST},
    {fwmap::ASFH_RECORD, 16, fwmap::SECURE_POLICY_BUFFER},
    {fwmap::ASFH_RECORD, 20, fwmap::SECURE_LOAD_RECORD},
    {fwmap::ASFH_RECORD, 24, fwmap::SECURE_DATA_BUFFER},
    {fwmap::ASFH_RECORD, 28, fwmap::SECURE_METHOD_RECORD},
    {fwmap::ANVM_RECORD, 8, fwmap::VARIABLE_REQUEST},
    {fwmap::ANVM_RECORD, 12, fwmap::VARIABLE_DESCRIPTOR},
    {fwmap::ANVM_RECORD, 16, fwmap::VARIABLE_NAME_BUFFER},
    {fwmap::ANVM_RECORD, 20, fwmap::VARIABLE_DATA_BUFFER},
};

// Whether a piece-refusal fault names this piece.
bool RefusesPiece(const json& fault, u32 offset) {
    if (fault.is_boolean()) return fault.get<bool>();
    // A number counts pieces, not bytes: 2 refuses the piece at 0x20000. A value that is neither a
    // boolean nor an unsigned number refuses nothing.
    if (fault.is_number_unsigned()) return fault.get<u64>() * FlashServices::SECURE_PIECE == offset;
    return false;
}

}  // namespace

// A board whose profile says "capsuleSignatures": false is made without a
// signing key, so its firmware takes unsigned capsules, as boards made before
// capsules were signed do (and as the Windows board must, which has no
// signature library to check with).
FlashServices::FlashServices(const json& profile)
    : provisionKey_(profile.value("firmware", json::object()).value("capsuleSignatures", true)) {}

void FlashServices::Attach(Machine& machine) {
    machine_ = &machine;
    machine.ClaimPorts(PORT_POST, 1, this);
    machine.ClaimPorts(PORT_FLASH_ACTIVITY, 1, this);
    // The stored handler outlives this helper, so it captures the device pointer and the member
    // pointer by value.
    auto on = [this](u8 command, void (FlashServices::*fn)(const Registers&)) {
        machine_->AddSmiHandler(command, [this, fn](u8, const Registers& regs) { (this->*fn)(regs); });
    };
    on(SMI_SECURE_POLICY, &FlashServices::SecurePolicy);
    on(SMI_SECURE_LOAD, &FlashServices::SecureLoad);
    on(SMI_SECURE_METHOD, &FlashServices::SecureMethod);
    on(SMI_VARIABLE, &FlashServices::VariableService);
    // The five flash commands share one handler, which needs the command number to tell them
    // apart; the other services have a handler each.
    for (u8 command = SMI_FLASH_BEGIN; command <= SMI_FLASH_END; ++command)
        machine.AddSmiHandler(command, [this](u8 c, const Registers& regs) { FlashService(c, regs); });
    PublishMailboxes();
}

// Lays down the two tagged records and fills in the buffer addresses from MAILBOX_ENTRIES. The
// memory has to exist before the first write, and is added here only if the range is not mapped
// yet.
void FlashServices::PublishMailboxes() {
    // The records and their buffers live in firmware-reserved memory.
    if (!machine_->Direct(fwmap::RESERVED_BASE, fwmap::RESERVED_SIZE))
        machine_->AddRam(fwmap::RESERVED_BASE, fwmap::RESERVED_SIZE);
    // The tag is five characters padded with zeros to 8 bytes, which keeps it clear of the first
    // address at offset 8.
    machine_->WritePhys(fwmap::ASFH_RECORD, "$ASFH\0\0\0", 8);
    machine_->WritePhys(fwmap::ANVM_RECORD, "$ANVM\0\0\0", 8);
    for (const MailboxEntry& e : MAILBOX_ENTRIES) {
        u32 address = static_cast<u32>(e.address);
        machine_->WritePhys(e.record + e.offset, &address, 4);
    }
}

// --- ports -----------------------------------------------------------------------------

u32 FlashServices::PortRead(u16 port, u8) {
    // Searches from the newest record back, so a read returns the last byte written to that port.
    // Loaded records count too, which is why Save must keep them in order.
    for (auto it = ports_.rbegin(); it != ports_.rend(); ++it)
        if (it->port == port) return it->value;
    // Also the answer after ClearPortLog, since the log is the only place the port's value is
    // held.
    return 0xFF;
}

void FlashServices::PortWrite(u16 port, u32 value, u8, const Registers&) {
    // A full update writes some 16000 port markers, and a long-running host
    // makes update after update.
    AppendBounded(ports_, PortRecord{port, static_cast<u8>(value), machine_->NowUs()});
}

std::vector<u8> FlashServices::PostCodes() const {
    std::vector<u8> codes;
    for (const PortRecord& w : ports_)
        if (w.port == PORT_POST) codes.push_back(w.value);
    return codes;
}

// --- secure flash -------------------------------------------------------------------------

void FlashServices::SecurePolicy(const Registers& regs) {
    // Bytes 0 and 1: the service is present and the capsule path is enabled.
    u8 answer[2] = {1, 1};
    // The first fault clears both bytes; the second leaves byte 0 at 1, so a caller can tell a
    // missing service from a disabled capsule path.
    if (machine_->Fault("secureFlash.unavailable")) answer[0] = answer[1] = 0;
    if (machine_->Fault("secureFlash.capsulePathOff")) answer[1] = 0;
    machine_->WritePhys(RecordAddress(regs), answer, sizeof answer);
}

// Appends one piece to secureCopy_. The record holds the data address at 0, the flash-copy offset
// at 8, the length at 12 and the busy byte at 16. SecureMethod later judges the assembled copy as
// a whole.
void FlashServices::SecureLoad(const Registers& regs) {
    u64 at = RecordAddress(regs);
    u8 record[17];
    if (!machine_->ReadPhys(at, record, sizeof record)) return;
    u64 dataAddress;
    std::memcpy(&dataAddress, record, 8);
    u32 offset = Word(record + 8), length = Word(record + 12);
    // A load starts over with the piece at offset 0; the others must follow
    // in order, each at most one buffer long, within one capsule's size.
    if (offset == 0) {
        // The reset comes before the acceptance check, so even a refused piece at offset 0 drops
        // the old copy. The method's acceptance must go with it, because WriteOfAcceptedCapsule
        // indexes the copy on the strength of that flag.
        secureCopy_.clear();
        piecesAccepted_ = 0;
        methodAccepted_ = false;
    }
    // Requiring the offset to equal the current size rules out gaps, repeats and overlaps: after
    // one piece of 0x10000 bytes only offset 0x10000 fits. The sum is taken in 64 bits so that a
    // huge offset cannot wrap past the limit. A complete copy takes no further piece, so an
    // accepted capsule cannot grow.
    bool accept = length > 0 && length <= SECURE_PIECE && offset == secureCopy_.size() &&
                  u64(offset) + length <= capsule::CAPSULE_SIZE && !RefusesPiece(machine_->FaultValue("secureFlash.refusePiece"), offset);
    if (accept) {
        // The piece is read into a buffer of its own first; if the read fails the copy is
        // unchanged and the same offset can be sent again.
        std::vector<u8> piece(length);
        accept = machine_->ReadPhys(dataAddress, piece.data(), length);
        if (accept) secureCopy_.insert(secureCopy_.end(), piece.begin(), piece.end());
    }
    if (!accept) return;   // the busy byte stays 1: refused
    ++piecesAccepted_;
    u8 done = 0;
    machine_->WritePhys(at + 16, &done, 1);
}

// The size test must stay first: it guarantees that the header reads below stay inside the copy.
// The length stated in the method record, the copy's size and the header's own image size all have
// to agree.
bool FlashServices::CapsuleWellFormed(u32 statedLength) const {
    if (statedLength != capsule::CAPSULE_SIZE || secureCopy_.size() != statedLength) return false;
    const u8* c = secureCopy_.data();
    // The image must lie whole inside the copy.
    return std::memcmp(c, capsule::CAPSULE_GUID, 16) == 0 &&
           Word(c + capsule::CAPSULE_HEADER_SIZE_FIELD) == capsule::CAPSULE_HEADER_SIZE &&
           Word(c + capsule::CAPSULE_IMAGE_SIZE_FIELD) == statedLength && ImageOffset() <= capsule::CAPSULE_HEADER_SIZE;
}

// Returns 0 when the copy is too short to contain the two-byte offset field, so callers need a
// complete copy before they rely on the result.
u32 FlashServices::ImageOffset() const {
    return secureCopy_.size() < capsule::CAPSULE_IMAGE_OFFSET_FIELD + 2 ? 0 : capsule::ImageOffsetOf(secureCopy_);
}

// Compares the data byte by byte with the accepted image, where image position equals flash
// offset. One differing byte outside the exceptions refuses the whole write. The acceptance flag
// is tested first because it implies a complete, well-formed copy, and the range test keeps the
// index inside the image.
bool FlashServices::WriteOfAcceptedCapsule(u32 offset, const std::vector<u8>& data) const {
    if (!methodAccepted_ || u64(offset) + data.size() > flashmap::FLASH_SIZE) return false;
    const u8* image = secureCopy_.data() + ImageOffset();
    for (u32 i = 0; i < data.size(); ++i) {
        const u32 at = offset + i;
        if (data[i] == image[at] || data[i] == 0xFF) continue;
        if (at >= flashmap::SICF_STORE_OFFSET && at < flashmap::SICF_STORE_OFFSET + flashmap::SICF_STORE_SIZE) continue;
        // The range is half open, and 0 to 0 when the image has no "BSA_" data, which then exempts
        // nothing.
        if (at >= bsaFrom_ && at < bsaTo_) continue;
        return false;
    }
    return true;
}

// Decides whether the assembled capsule may be flashed. The record is packed: method at 0, a fixed
// word at 1, the capsule length at 21 and the answer byte at 29. An unreadable record leaves the
// earlier decision standing.
void FlashServices::SecureMethod(const Registers& regs) {
    u64 at = RecordAddress(regs);
    u8 record[34];
    if (!machine_->ReadPhys(at, record, sizeof record)) return;
    u8 method = record[0];
    u32 fixed = Word(record + 1), length = Word(record + 21);
    // The fault is consulted last, so it can turn an acceptable request into a refusal but never
    // the reverse.
    bool accept = (method == 2 || method == 4) && fixed == 7 && CapsuleWellFormed(length) &&
                  !machine_->Fault("secureFlash.refuseMethod");
    refusal_.clear();
    // The signature is checked only once the capsule is known to be well formed. Only this step
    // fills refusal_; a request refused for its method, header or length leaves the text empty.
    if (accept && hasKey_) {
        auto verdict = capsule::VerifyCapsule(secureCopy_.data(), secureCopy_.size(), key_.publicKey);
        if (verdict != capsule::SignatureVerdict::Good) {
            accept = false;
            refusal_ = capsule::VerdictText(verdict);
        }
    }
    // A refused request also withdraws an earlier acceptance, so flash writes are refused again
    // until a method command succeeds.
    methodAccepted_ = accept;
    method_ = method;
    // Cleared on each decision, so that a range found in an earlier capsule does not exempt bytes
    // of this one.
    bsaFrom_ = bsaTo_ = 0;
    if (accept) {
        // The updater carries the installed "BSA_" data into the first block
        // of that tag in FV_US_MAIN, when its length matches.
        const flashmap::FlashArea* area = flashmap::FindArea("FV_US_MAIN");
        const u8* fv = secureCopy_.data() + ImageOffset() + area->offset;
        // The bound leaves room for the 4-byte tag and the 4-byte length after it.
        for (u32 i = 0; i + 8 <= area->size; ++i) {
            if (std::memcmp(fv + i, "BSA_", 4) != 0) continue;
            // The length comes from the image, so it is cut to what remains of the area. With the
            // tag at 0x100 and a length of 0x800, the exempt range runs from 0x108 up to, but not
            // including, 0x908 within the area.
            const u32 length = std::min(Word(fv + i + 4), area->size - i - 8);
            bsaFrom_ = area->offset + i + 8;
            bsaTo_ = bsaFrom_ + length;
            break;
        }
    }
    u8 answer = accept ? 0 : 1;
    machine_->WritePhys(at + 29, &answer, 1);
}

// --- variable service ------------------------------------------------------------------------

namespace {

// "variables.oversizeAnswer": true for every variable, or one variable's name.
bool OversizeAnswer(const json& fault, const std::u16string& name) {
    return (fault.is_boolean() && fault.get<bool>()) ||
           (fault.is_string() && fault.get<std::string>() == FromUtf16(name));
}

}  // namespace

// Serves one get or set. The request block points to a 32-byte descriptor: GUID at 0, name address
// at 16, attributes at 20, size at 24, data address at 28. Attributes and size are answered in the
// descriptor, the outcome in the request block. The early returns write nothing, so the command
// byte stays as sent and shows that the request was not taken.
void FlashServices::VariableService(const Registers& regs) {
    if (machine_->Fault("variables.unavailable")) return;
    u64 requestAt = regs.word[4];
    u8 request[48];
    if (!machine_->ReadPhys(requestAt, request, sizeof request)) return;
    if (request[0] != SMI_VARIABLE) return;
    u8 sub = request[1];
    u64 descriptorAt = Word(request + 4);
    u8 d[32];
    if (!machine_->ReadPhys(descriptorAt, d, sizeof d)) return;
    Guid guid = Guid::FromBytes(d);
    u32 nameAt = Word(d + 16), attributes = Word(d + 20), size = Word(d + 24), dataAt = Word(d + 28);

    u8 nameBytes[VARIABLE_NAME_SIZE] = {};
    u8 error = 0;
    std::u16string name;
    // The full 512 bytes must be readable even for a short name. The name ends at the first zero
    // unit, or at the end of the buffer.
    if (machine_->ReadPhys(nameAt, nameBytes, sizeof nameBytes)) {
        for (u32 i = 0; i + 1 < sizeof nameBytes; i += 2) {
            char16_t unit = char16_t(nameBytes[i] | nameBytes[i + 1] << 8);
            if (!unit) break;
            name.push_back(unit);
        }
    } else {
        error = VAR_ERR_INVALID_PARAMETER;
    }

    VariableStore* store = VariablesOf(*machine_);
    u32 answeredSize = size;
    json forced = machine_->FaultValue("variables.error");
    // Cut to one byte; a result of 0 forces nothing.
    u8 forcedError = forced.is_number_unsigned() ? static_cast<u8>(forced.get<u32>()) : 0;
    if (!store) {
        error = VAR_ERR_DEVICE;
    } else if (error) {
        // name unreadable
    } else if (forcedError) {
        // The firmware fails the request before it touches the store.
        error = forcedError;
    } else if (sub == VAR_SUB_GET) {
        // The lookup comes before the fault is weighed, so an absent variable answers "not found"
        // even while reads are made to fail.
        const Variable* v = store->Find(guid, name);
        json unreadable = machine_->FaultValue("variables.unreadable");
        bool refused = (unreadable.is_boolean() && unreadable.get<bool>()) ||
                       (unreadable.is_string() && unreadable.get<std::string>() == FromUtf16(name));
        if (!v) {
            error = VAR_ERR_NOT_FOUND;
        } else if (refused) {
            error = VAR_ERR_DEVICE;
        } else if (v->data.size() > size && OversizeAnswer(machine_->FaultValue("variables.oversizeAnswer"), name)) {
            // A firmware that fills the buffer it got and answers success
            // with the variable's whole size.
            if (size && !machine_->WritePhys(dataAt, v->data.data(), size)) error = VAR_ERR_INVALID_PARAMETER;
            answeredSize = u32(v->data.size());
            attributes = v->attributes;
        } else if (v->data.size() > size) {
            // No data are copied. The size needed goes back in the descriptor so that the caller
            // can retry: a 300-byte variable asked for with 100 bytes answers 0x85 and size 300,
            // with the attributes as sent.
            error = VAR_ERR_BUFFER_TOO_SMALL;
            answeredSize = u32(v->data.size());
        } else if (!v->data.empty() && !machine_->WritePhys(dataAt, v->data.data(), u32(v->data.size()))) {
            error = VAR_ERR_INVALID_PARAMETER;
        } else {
            answeredSize = u32(v->data.size());
            attributes = v->attributes;
        }
    } else if (sub == VAR_SUB_SET) {
        // Checked before the vector is allocated, since the size is whatever the caller put in the
        // descriptor.
        if (size > VARIABLE_DATA_SIZE) {
            error = VAR_ERR_INVALID_PARAMETER;
        } else if (size == 0 || attributes == 0) {
            // A set without data or attributes deletes the variable.
            if (!store->Erase(guid, name)) error = VAR_ERR_NOT_FOUND;
        } else {
            // The data are read completely before Set is called, so an unreadable buffer leaves
            // the stored variable as it was.
            std::vector<u8> data(size);
            if (!machine_->ReadPhys(dataAt, data.data(), size))
                error = VAR_ERR_INVALID_PARAMETER;
            else
                store->Set(guid, name, attributes, std::move(data));
        }
    } else {
        error = VAR_ERR_UNSUPPORTED;
    }
    // Logs the size as sent, not the answered one, and includes failed requests.
    AppendBounded(variableCalls_, VariableCall{sub, FromUtf16(name), size, error});

    // The descriptor is written before the request block, so the answers are in place when the
    // command byte reads as taken.
    PutWord(d + 20, attributes);
    PutWord(d + 24, answeredSize);
    machine_->WritePhys(descriptorAt, d, sizeof d);
    request[0] = VAR_TAKEN;
    // On success, byte 1 keeps the sub-function and bit 0 of the word at 24 stays as the caller
    // sent it; only an error sets them.
    if (error) {
        request[1] = error;
        PutWord(request + 24, Word(request + 24) | 1);
    }
    machine_->WritePhys(requestAt, request, sizeof request);
}

// --- flash service -----------------------------------------------------------------------------

void FlashServices::FlashService(u8 command, const Registers& regs) {
    if (machine_->Fault("flashService.unavailable")) return;
    SpiFlash* flash = machine_->Get<SpiFlash>("spi_flash");
    if (!flash) return;
    u8 request[16];
    // The request holds the buffer address at 0, the flash offset at 8 and the length at 12. An
    // unreadable request is dropped without a trace in the command log.
    if (!machine_->ReadPhys(regs.word[1], request, sizeof request)) return;
    SpiFlash::Command c;
    c.command = command;
    u32 buffer = Word(request);
    c.offset = Word(request + 8);
    c.length = Word(request + 12);
    if (command == SMI_FLASH_WRITE) {
        // Limits the copied data, not the stated length: a length of 0x30000 brings 0x20000 bytes
        // of data, and c.length still says 0x30000.
        u32 n = std::min(c.length, FLASH_DATA_SIZE);
        c.data.resize(n);
        if (!machine_->ReadPhys(buffer, c.data.data(), n)) return;
        // Must come before Execute, as nothing here can undo a programmed block. A refused write
        // is still handed to the chip object, which keeps a record of it.
        if (!WriteOfAcceptedCapsule(c.offset, c.data)) {
            ++writesRefused_;
            flash->Refuse(std::move(c));
            return;
        }
    }
    if (command == SMI_FLASH_CLEAR_NV) {
        char text[8] = {};
        // The buffer starts as zeros and the read's result is not needed: if nothing arrives, the
        // comparison below fails.
        machine_->ReadPhys(buffer, text, sizeof text);
        // Eight bytes include the terminating zero, so a longer word that merely starts with
        // "ClearNV" does not match.
        if (std::memcmp(text, "ClearNV", 8) != 0) return;   // not the clear-NV request
        clearNv_ = true;
        machine_->Touch();
    }
    flash->Execute(std::move(c));
}

// --- state -----------------------------------------------------------------------------------------

void FlashServices::Save(json& state) const {
    // The most recent writes of each port survive (an update makes thousands
    // of 0xE0 markers but only a few dozen POST codes).
    std::vector<const PortRecord*> kept;
    size_t posts = 0, markers = 0;
    // Walks from the newest record back so that the limits drop the oldest ones. The kept pointers
    // stay valid because the log does not change during the save.
    for (auto it = ports_.rbegin(); it != ports_.rend(); ++it) {
        size_t& count = it->port == PORT_POST ? posts : markers;
        if (count < (it->port == PORT_POST ? SAVED_POST_CODES : SAVED_MARKERS)) {
            ++count;
            kept.push_back(&*it);
        }
    }
    json writes = json::array();
    // Turns the order round again, oldest first, which is the order PortRead and PostCodes expect
    // after a load.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        writes.push_back({{"port", (*it)->port}, {"value", (*it)->value}, {"us", (*it)->timeUs}});
    if (!writes.empty()) state["ports"] = writes;
    if (clearNv_) state["clearNvRequested"] = true;
    // The key is kept with the rest of the state, which only its owner may read.
    if (!keyText_.empty()) state["signingKey"] = keyText_;
}

void FlashServices::Provision() {
    // Without a key the board accepts unsigned capsules, so hasKey_ is set only after a key has
    // really been made.
    if (!provisionKey_ || !capsule::SigningAvailable()) return;
    key_ = capsule::GenerateSigningKey();
    hasKey_ = true;
    // The text form is what Save writes; key_ itself is not saved.
    keyText_ = HexString(key_.secretKey.data(), key_.secretKey.size());
}

// Restores the port log, the clear-NV flag and the key. The secure copy and the method decision
// are not part of the state, so an update interrupted by a reload into a new device starts again
// from the first piece.
void FlashServices::Load(const json& state) {
    ports_.clear();
    for (const json& w : state.value("ports", json::array()))
        ports_.push_back({w.value("port", u16{0}), w.value("value", u8{0}), w.value("us", u64{0})});
    clearNv_ = state.value("clearNvRequested", false);
    hasKey_ = false;
    keyText_.clear();
    if (state.contains("signingKey")) {
        std::optional<std::vector<u8>> secret;
        if (state["signingKey"].is_string()) secret = HexBytes(state["signingKey"].get<std::string>());
        // Stops the load rather than going on without a key, which would turn the signature check
        // off. 64 bytes are 128 hex digits.
        if (!secret || secret->size() != 64) throw std::runtime_error("the firmware's signing key is damaged");
        keyText_ = state["signingKey"].get<std::string>();
        hasKey_ = true;
        // A build without the signature library keeps the key as it is and
        // refuses what it cannot check.
        if (capsule::SigningAvailable()) key_ = capsule::SigningKeyFromSecret(*secret);
    }
}

// Reports whether a key exists but not the key itself, and gives sizes and counts in place of the
// capsule bytes and the call log.
json FlashServices::Show() const {
    json out;
    out["postCodes"] = PostCodes();
    out["secureCopyBytes"] = secureCopy_.size();
    out["piecesAccepted"] = piecesAccepted_;
    out["methodAccepted"] = methodAccepted_;
    out["method"] = method_;
    out["clearNvRequested"] = clearNv_;
    out["signatureRequired"] = hasKey_;
    out["lastRefusal"] = refusal_;
    out["writesRefused"] = writesRefused_;
    out["variableCalls"] = variableCalls_.size();
    return out;
}

FlashServices* FlashServicesOf(Machine& machine) { return machine.Get<FlashServices>("flash_services"); }

namespace {
std::unique_ptr<Device> MakeFlashServices(const json& profile) { return std::make_unique<FlashServices>(profile); }
}  // namespace

// The name given here is the one FlashServicesOf looks the device up by, so the two must change
// together.
VBOARD_DEVICE_ORDERED("flash_services", MakeFlashServices, FLASH_SERVICES_ORDER);

}  // namespace vboard
