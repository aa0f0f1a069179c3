// Group 04 fan control: the header searches (the table is in fan_table.cpp),
// the mode and low-speed items, the temperature-source items, the EC fan-channel
// items, the host-supplied temperatures and the fan profiles, and the group's
// registration chain.
#include "items/fan_items.h"

#include "base/runtime.h"
#include "core/field_items.h"
#include "core/registration.h"
#include "hw/acpi.h"
#include "hw/driver.h"
#include "hw/ec.h"
#include "hw/firmware_vars.h"
#include "hw/superio.h"
#include "items/item_ids.h"
#include "items/token_block.h"

namespace tweaklink {

// --- fan-header table ----------------------------------------------------------------

u8 FindFanByHeader(u8 header, bool last) {
    // Starts at the not-found value, so an empty search returns FAN_INDEX_NONE without a separate
    // flag.
    u8 found = FAN_INDEX_NONE;
    for (u32 i = 0; i < FAN_HEADER_COUNT; ++i) {
        // The bank test matters because 0 is also a real header number, the one the CPU low-speed
        // item searches for. Without it, an entry for an absent header whose number field is 0
        // could answer for that item.
        if (FanHeaderTable[i].hwmBank == 0 || FanHeaderTable[i].header != header) continue;
        found = static_cast<u8>(i);
        // With `last` set the loop runs on and each later match overwrites the earlier one. If
        // entries 1 and 3 shared a header number, the plain search would give 1 and the `last`
        // search 3.
        if (!last) break;
    }
    return found;
}

// Unlike FindFanByHeader, this does not test hwmBank, so an entry without a fan controller can
// still be found by its NameId.
u8 FindFanByNameId(u8 nameId) {
    for (u32 i = 0; i < FAN_HEADER_COUNT; ++i)
        if (FanHeaderTable[i].nameId == nameId) return static_cast<u8>(i);
    // 0xFF is above every valid index, so callers can catch it with a plain `>= FAN_HEADER_COUNT`
    // test.
    return FAN_INDEX_NONE;
}

// --- fan-setting variables -----------------------------------------------------------------

namespace {

// The control modes a user can store for a header.
constexpr u8 FAN_CONTROL_DETECTED = 0;   // follow what the firmware detected
constexpr u8 FAN_MODE_FIRST = 1;
constexpr u8 FAN_MODE_SECOND = 2;

// A field of width 0 is not read and counts as 0. False when the exchange
// never reached the firmware: the byte is not the variable's.
bool ReadFanVariableByte(const char16_t* name, u32 offset, u32 width, u8* byte) {
    *byte = 0;
    if (!width) return true;
    u32 value = 0;
    if (!ReadVariableField(name, &SETUP_VARIABLE_GUID, offset, width, &value)) return false;
    *byte = static_cast<u8>(value);
    return true;
}

}  // namespace

bool GetFanModeFromNVRAM(u32 featureOffset, u32 featureWidth, u32 blockOffset, u32 blockWidth, u8* mode) {
    u8 detectMode = 0, control = 0;
    if (!ReadFanVariableByte(FAN_SETUP_FEATURES_VARIABLE, featureOffset, featureWidth, &detectMode)) return false;
    if (!ReadFanVariableByte(AERI_SETUP_VARIABLE, blockOffset, blockWidth, &control)) return false;
    Trace("Group04 GetFanModeFromNVRAM DetectMode = %x, Control = %x\n", detectMode, control);
    if (control == FAN_CONTROL_DETECTED) *mode = detectMode == FAN_MODE_FIRST ? FAN_MODE_FIRST : FAN_MODE_SECOND;
    else if (control == FAN_MODE_FIRST) *mode = FAN_MODE_FIRST;
    // The second fixed mode, and any byte outside the item's two values.
    else *mode = FAN_MODE_SECOND;
    return true;
}

namespace {
// A set bit of the first word marks a pin that cannot be read; the second word
// holds the pins' levels.
constexpr u32 FAN_MODE_GPIO_INVALID = 0xFEC40000;
constexpr u32 FAN_MODE_GPIO_LEVEL = 0xFEC40004;
}  // namespace

bool ReadFanModeGpio(u8 pin, u8* level) {
    if (pin > 31) return false;
    // A word the driver cannot map is no reading: taken as 0 it would pass
    // the pin as valid and report it low, a mode nobody read.
    u32 invalid = 0, levels = 0;
    if (PhysRead32(FAN_MODE_GPIO_INVALID, &invalid) != EFI_SUCCESS) return false;
    if (invalid & (1u << pin)) return false;
    if (PhysRead32(FAN_MODE_GPIO_LEVEL, &levels) != EFI_SUCCESS) return false;
    *level = (levels >> pin) & 1;
    return true;
}

// --- PWM/DC and low-speed items -----------------------------------------------------------

namespace {

constexpr u8 SIO_LDN_FAN_SWITCH = 0x0D;
constexpr u8 SIO_REG_FAN_SWITCH = 0xE1;
// The size reported back to the caller; the set itself reads bytes 0 and 1 only.
constexpr u32 LOW_SPEED_BLOCK_SIZE = 18;

}  // namespace

void FanPwmDcItem::get(ItemRequest* request) {
    Trace("Group04 Auto detect - GetItem 0x%x.\n", ownDescriptor.id);
    i32 value = FAN_MODE_SECOND;
    {
        GlobalLockScope lock(GLOBAL_LOCK_TRIES);
        if (!lock.held()) return;
        if (fan < FAN_HEADER_COUNT) {
            const FanHeaderEntry& entry = FanHeaderTable[fan];
            u8 mode = 0;
            // A mode the firmware was never asked for is not answered as read.
            if (!GetFanModeFromNVRAM(entry.header, 1, fan * FAN_BLOCK_SIZE + FAN_BLOCK_CONTROL, 1, &mode)) {
                request->status = STS_FAILED;
                return;
            }
            value = mode;
        }
    }
    if (minusOne) value -= 1;
    request->value = value;
    request->status = STS_OK;
}

void FanLowSpeedSwitchItem::get(ItemRequest* request) {
    Trace("Group04 EQ mode - GetItem 0x%x, ", ownDescriptor.id);
    // The lookup is by header number, not table index, and the range test on the result must come
    // before the table is indexed with it.
    u8 fan = FindFanByHeader(header);
    if (fan == FAN_INDEX_NONE || !FanHeaderTable[fan].hasModeInput) {
        request->status = STS_FAILED;
        return;
    }
    const FanHeaderEntry& entry = FanHeaderTable[fan];
    u8 level = 0;
    // The source is tested first, so the GPIO words are read only for a header whose mode input is
    // a GPIO pin. A pin marked unreadable fails the request in the same way.
    if (entry.modeSource != FAN_MODE_INPUT_GPIO || !ReadFanModeGpio(entry.modePin, &level)) {
        request->status = STS_FAILED;
        return;
    }
    request->value = level ? 1 : 0;
    Trace("Mode %d (PWM=1, DC=0).\n", request->value);
    request->status = STS_OK;
}

void FanLowSpeedSwitchItem::set(ItemRequest* request) {
    u32 given = request->blockSize;
    request->blockSize = LOW_SPEED_BLOCK_SIZE;
    Trace("Group04 EQ mode - SetItem 0x%x.\n", ownDescriptor.id);
    u8 fan = FindFanByHeader(header, true);
    if (fan == FAN_INDEX_NONE || !FanHeaderTable[fan].hasModeInput) {
        request->status = STS_FAILED;
        return;
    }
    // Byte 0 is the switch (1 on), byte 1 the drive (1 PWM, 0 DC).
    if (!request->block || given < 2) {
        request->status = STS_BAD_INPUT;
        return;
    }
    const FanHeaderEntry& entry = FanHeaderTable[fan];
    lastSwitch = request->block[0];
    lastMode = request->block[1];
    GlobalLockScope lock(GLOBAL_LOCK_TRIES);
    if (!lock.held()) return;
    if (entry.lowSpeedMethod == FAN_LOW_SPEED_SIO) {
        if (lastSwitch == 1) {
            SioSetBits(SIO_LDN_FAN_SWITCH, SIO_REG_FAN_SWITCH, switchMask);
        } else if (lastSwitch == 0) {
            SioClearBits(SIO_LDN_FAN_SWITCH, SIO_REG_FAN_SWITCH, switchMask);
            if (entry.lowSpeedGpioKind == FAN_LOW_SPEED_GPIO_PAIR) {
                if (lastMode == 0) {
                    Trace("DC Mode\n");
                    OemLib::ConfigSioGpio(entry.sioPinSecond, 0, 0);
                    OemLib::ConfigSioGpio(entry.sioPinFirst, 0, 0);
                } else if (lastMode == 1) {
                    Trace("PWM MODE\n");
                    OemLib::ConfigSioGpio(entry.sioPinSecond, 0, 1);
                    OemLib::ConfigSioGpio(entry.sioPinFirst, 1, 0);
                }
            }
        }
    }
    request->status = STS_OK;
}

// --- temperature sources ---------------------------------------------------------------------

namespace {

const SourceSelectorEntry UNMAPPED_SOURCE = {0, FAN_SOURCE_UNMAPPED, 0xFF};

// A linear search in which the first match wins; an id that is not in the map is not an error but
// yields the unmapped entry.
const SourceSelectorEntry& MapSource(u32 id) {
    for (const SourceSelectorEntry& e : SourceSelectorMap)
        if (e.sourceId == id) return e;
    return UNMAPPED_SOURCE;
}

// Fan-controller registers of a fan's hardware-monitor bank.
constexpr u8 HWM_FAN_SOURCE1 = 0x00;
constexpr u8 HWM_FAN_SOURCE2 = 0x1D;
constexpr u8 HWM_FAN_SOURCE3 = 0x1E;
constexpr u8 HWM_FAN_MULTI = 0x1F;        // bit 0: follow several sources
constexpr u8 HWM_SOURCE_MASK = 0x1F;

// Super I/O LDN 7 register 0x28 bit 4 is held clear while the sources change.
constexpr u8 SIO_LDN_FAN_SOURCES = 0x07;
constexpr u8 SIO_REG_FAN_SOURCES = 0x28;
constexpr u8 SIO_FAN_SOURCES_BIT = 0x10;

// Replaces the low five bits and keeps the upper three. A register holding 0xA3 given selector
// 0x0B becomes 0xA0 | 0x0B = 0xAB.
void HwmWriteSelector(u8 bank, u8 reg, u8 selector) {
    u8 v = HwmRead(bank, reg);
    HwmWrite(bank, reg, static_cast<u8>((v & ~HWM_SOURCE_MASK) | (selector & HWM_SOURCE_MASK)));
}

// Turns the "not in the map" mark 0xFF into 0x1F, the value for a slot without a source, before it
// reaches a register.
u8 SlotSelector(const SourceSelectorEntry& e) {
    return e.hwmSelector == FAN_SOURCE_UNMAPPED ? FAN_SOURCE_NONE : e.hwmSelector;
}

}  // namespace

FanSourcesResult ApplyFanSources(FanSourceMode mode, u8 fanIndex, u32 source1, u32 source2, u32 source3) {
    if (fanIndex >= FAN_HEADER_COUNT) return FAN_SOURCES_FAILED;
    GlobalLockScope lock(GLOBAL_LOCK_TRIES_FAN_SOURCES);
    if (!lock.held()) return FAN_SOURCES_NOT_LOCKED;
    SioClearBits(SIO_LDN_FAN_SOURCES, SIO_REG_FAN_SOURCES, SIO_FAN_SOURCES_BIT);
    const FanHeaderEntry& fan = FanHeaderTable[fanIndex];
    bool multi = mode == FAN_SOURCES_MULTI;
    const SourceSelectorEntry& s1 = MapSource(source1);
    const SourceSelectorEntry& s2 = multi ? MapSource(source2) : UNMAPPED_SOURCE;
    const SourceSelectorEntry& s3 = multi && source3 ? MapSource(source3) : UNMAPPED_SOURCE;
    bool ecSupplied =
        s1.hwmSelector == FAN_SOURCE_EC || s2.hwmSelector == FAN_SOURCE_EC || s3.hwmSelector == FAN_SOURCE_EC;

    u8 multiReg = HwmRead(fan.hwmBank, HWM_FAN_MULTI);
    HwmWrite(fan.hwmBank, HWM_FAN_MULTI, static_cast<u8>(multiReg & ~1u));
    HwmWriteSelector(fan.hwmBank, HWM_FAN_SOURCE1, SlotSelector(s1));
    if (multi) {
        HwmWriteSelector(fan.hwmBank, HWM_FAN_SOURCE1, SlotSelector(s1));
        HwmWriteSelector(fan.hwmBank, HWM_FAN_SOURCE2, SlotSelector(s2));
        HwmWriteSelector(fan.hwmBank, HWM_FAN_SOURCE3, SlotSelector(s3));
        multiReg = HwmRead(fan.hwmBank, HWM_FAN_MULTI);
        HwmWrite(fan.hwmBank, HWM_FAN_MULTI, static_cast<u8>(multiReg | 1u));
    }

    bool complete;
    {
        EcSession ec(lock, EC_FIRST, EC_BANK_RESTING);
        ec.Write(EC_FAN_CHANNEL, fan.header);
        ec.Write(EC_FAN_EC_MULTI, ecSupplied && multi ? 0x00 : 0xFF);
        ec.Write(EC_FAN_RESERVED1, 0);
        ec.Write(EC_FAN_RESERVED2, 0);
        ec.Write(EC_FAN_SOURCE1, ecSupplied ? s1.ecIndex : 0xFF);
        ec.Write(EC_FAN_SOURCE2, ecSupplied && multi ? s2.ecIndex : 0xFF);
        ec.Write(EC_FAN_SOURCE3, ecSupplied && multi ? s3.ecIndex : 0xFF);
        u8 follow = ec.Read(EC_FAN_FOLLOW);
        ec.Write(EC_FAN_FOLLOW, static_cast<u8>(ecSupplied ? follow | 1u : follow & ~1u));
        complete = ec.Close();
    }

    SioSetBits(SIO_LDN_FAN_SOURCES, SIO_REG_FAN_SOURCES, SIO_FAN_SOURCES_BIT);
    return complete ? FAN_SOURCES_APPLIED : FAN_SOURCES_FAILED;
}

// Ignores its argument and reports "no channel" for each fan.
u8 LookupEcFanChannel(u8) { return 0xFF; }

void FanMultiSourceItem::set(ItemRequest* request) {
    Trace("Group04 MultiSource Switch - SetItem 0x%x.\n", ownDescriptor.id);
    if (!request->block) {
        request->status = STS_BAD_INPUT;
        return;
    }
    // FanId, then source ids, up to the terminator or the end of the block.
    const u8* block = request->block;
    u32 count = 0;
    if (!CountListWords(block, request->blockSize / 4, &count)) {
        request->status = STS_BAD_INPUT;
        return;
    }
    Trace("bSourceCnt = %08X.\n", count);
    if (count < 2) {
        request->status = STS_OK;
        return;
    }
    u32 fan = BlockWord(block, 0) & 0xFF;
    if (fan >= FAN_HEADER_COUNT) {
        request->status = STS_BAD_INPUT;
        return;
    }
    u32 sources = count - 1;
    FanSourcesResult applied;
    if (sources == 3) {
        Trace("FanId = %d, Source1 = 0x%x, Source2 = 0x%x, Source3 = 0x%x.\n", fan, BlockWord(block, 1),
              BlockWord(block, 2), BlockWord(block, 3));
        applied = ApplyFanSources(FAN_SOURCES_MULTI, static_cast<u8>(fan), BlockWord(block, 1), BlockWord(block, 2),
                                  BlockWord(block, 3));
    } else if (sources == 2) {
        Trace("FanId = %d, Source1 = 0x%x, Source2 = 0x%x.\n", fan, BlockWord(block, 1), BlockWord(block, 2));
        applied = ApplyFanSources(FAN_SOURCES_MULTI, static_cast<u8>(fan), BlockWord(block, 1), BlockWord(block, 2), 0);
    } else {
        Trace("FanId = %d, Source1 = 0x%x.\n", fan, BlockWord(block, 1));
        applied = ApplyFanSources(FAN_SOURCES_SINGLE, static_cast<u8>(fan), BlockWord(block, 1));
    }
    // Without the lock nothing reached the fan: the request stays unanswered,
    // as every other fan item's does, rather than report a selection that
    // was never programmed.
    if (applied == FAN_SOURCES_NOT_LOCKED) return;
    request->status = applied == FAN_SOURCES_APPLIED ? STS_OK : STS_FAILED;
}

void HostTemperatureItem::get(ItemRequest* request) {
    // -1 marks "nothing supplied yet", so a host that sets -1 makes later reads fail again. The
    // answer comes from the remembered value, not from the EC.
    if (lastValue == -1) {
        request->status = STS_FAILED;
        return;
    }
    request->value = lastValue;
    request->status = STS_OK;
}

void HostTemperatureItem::set(ItemRequest* request) {
    lastValue = request->value;
    EcSession ec(EC_FIRST, EC_BANK_HOST_TEMPERATURES, GLOBAL_LOCK_TRIES);
    if (!ec.held()) return;
    ec.Write(ecRegister, static_cast<u8>(request->value));
    request->status = ec.Close() ? STS_OK : STS_FAILED;
}

void OtherTemperatureItem::get(ItemRequest* request) {
    if (!GlobalLockScope(GLOBAL_LOCK_TRIES).held()) return;
    ownDescriptor.flags |= ITEM_INTERNAL;
    request->value = 0;
    request->status = STS_OK;
}

// --- EC fan-channel tuning ---------------------------------------------------------------------

namespace {

// How one tuning item goes about a set before it looks up the EC fan channel,
// in EcFanTuning order.
struct EcFanChannelRow {
    u32 blockSizeBack;    // written back into the request; 0 leaves it
    u32 blockBytes;       // the words of the block the item reads
    u32 lockTries;
    bool bankResetFirst;  // bank 0 selected before the lookup
};
constexpr EcFanChannelRow EC_FAN_CHANNEL_ROWS[] = {
    {0, 8, GLOBAL_LOCK_TRIES_FAN_SOURCES, false},   // weighted curve: fan, number of points
    {8, 8, GLOBAL_LOCK_TRIES, true},                // step-up unit
    {8, 8, GLOBAL_LOCK_TRIES, true},                // step-down unit
    {8, 4, GLOBAL_LOCK_TRIES, true},                // RPM mode
    {12, 12, GLOBAL_LOCK_TRIES, true},              // RPM tolerance: words 1 and 2
    {0, 8, GLOBAL_LOCK_TRIES, false},               // fan-off: word 1
};
// Catches a missing or extra row, but not two rows in the wrong order; a new tuning must take the
// same place in the enum and in the table.
static_assert(sizeof EC_FAN_CHANNEL_ROWS / sizeof EC_FAN_CHANNEL_ROWS[0] == EC_FAN_OFF + 1, "one row per tuning");

}  // namespace

// This board's EC has no tunable fan channel, so every request ends as
// failed without a channel register written.
void EcFanChannelSet(EcFanTuning tuning, ItemRequest* request) {
    const EcFanChannelRow& row = EC_FAN_CHANNEL_ROWS[tuning];
    u32 given = request->blockSize;
    if (row.blockSizeBack) request->blockSize = row.blockSizeBack;
    if (!request->block || given < row.blockBytes) {
        request->status = STS_BAD_INPUT;
        return;
    }
    GlobalLockScope lock(row.lockTries);
    if (!lock.held()) return;
    if (row.bankResetFirst) {
        EcSession resting(lock, EC_FIRST, EC_BANK_RESTING);
    }
    // Every block names its fan in byte 0. A channel found here would be
    // tuned through registers this board's EC does not have; the request
    // cannot be served either way.
    LookupEcFanChannel(request->block[0]);
    request->status = STS_FAILED;
}

// --- fan profiles -----------------------------------------------------------------------------

namespace {

// Profile byte of a fan in "VornAeriSetupData", by the bank of its fan controller.
struct ProfileSlot {
    // The search key. For banks other than 0xFF it alone decides the match.
    u8 hwmBank;
    u8 header;      // only the slot of bank 0xFF also needs the header number
    u32 offset;
};
// Offsets are block start plus 8: bank 10 uses 2 * 48 + 8 = 104. The last slot's 200 fits the same
// pattern as a fifth block, 4 * 48 + 8.
constexpr ProfileSlot PROFILE_SLOTS[] = {
    {2, 0, 0 * FAN_BLOCK_SIZE + FAN_BLOCK_PROFILE},
    {1, 0, 1 * FAN_BLOCK_SIZE + FAN_BLOCK_PROFILE},
    {10, 0, 2 * FAN_BLOCK_SIZE + FAN_BLOCK_PROFILE},
    {11, 0, 3 * FAN_BLOCK_SIZE + FAN_BLOCK_PROFILE},
    {0xFF, 16, 200},
};

// Returns null for a bank not listed, including bank 0. Bank 2 matches with any header number, but
// bank 0xFF only together with header 16.
const ProfileSlot* FindProfileSlot(u8 bank, u8 header) {
    for (const ProfileSlot& s : PROFILE_SLOTS)
        if (s.hwmBank == bank && (bank != 0xFF || s.header == header)) return &s;
    return nullptr;
}

// A fan without a profile slot leaves `profile` as it was. False when the
// lock was not had or the exchange never reached the firmware: the byte was
// not read, and `profile` is not this fan's.
bool ReadFanProfile(u8 bank, u8 header, u8* profile) {
    const ProfileSlot* slot = FindProfileSlot(bank, header);
    if (!slot) return true;
    GlobalLockScope lock(GLOBAL_LOCK_TRIES);
    if (!lock.held()) return false;
    u32 value = 0;
    if (!ReadVariableField(AERI_SETUP_VARIABLE, &SETUP_VARIABLE_GUID, slot->offset, 1, &value)) return false;
    *profile = static_cast<u8>(value);
    return true;
}

// False when the lock was not had and nothing was written, or when the
// exchange never reached the firmware and nothing was stored.
bool WriteFanProfile(u8 bank, u8 header, u8 profile) {
    const ProfileSlot* slot = FindProfileSlot(bank, header);
    if (!slot) return true;
    GlobalLockScope lock(GLOBAL_LOCK_TRIES);
    if (!lock.held()) return false;
    return WriteVariableField(AERI_SETUP_VARIABLE, &SETUP_VARIABLE_GUID, slot->offset, 1, profile);
}

// A NameId and profile pair for each fan plus the closing marker: 2 * 4 + 1 = 9 words.
constexpr u32 PROFILE_GET_WORDS = 2 * FAN_HEADER_COUNT + 1;

// Sizes are checked before the token is handed to the firmware, so a short
// block touches no hardware; a rejected token is traced.
bool OpenProfileBlock(TokenBlock& block, ItemRequest* request, u32 payloadWords) {
    if (block.Open(request, payloadWords)) return true;
    if (request->status == STS_INVALID_API_TOKEN) Trace("pStatus->status = STS_INVALID_API_TOKEN.\n");
    return false;
}

}  // namespace

void AeriProfileItem::get(ItemRequest* request) {
    Trace("SW Call GetItem 0x040DF000.\n");
    TokenBlock block;
    if (!OpenProfileBlock(block, request, PROFILE_GET_WORDS)) return;
    u8 profile = 0;   // carried over from fan to fan past a fan without a profile byte
    for (u32 i = 0; i < FAN_HEADER_COUNT; ++i) {
        const FanHeaderEntry& fan = FanHeaderTable[i];
        // A byte the lock or an unreached firmware kept us from reading is
        // not answered with the previous fan's: the request fails.
        if (!ReadFanProfile(fan.hwmBank, fan.header, &profile)) {
            request->status = STS_FAILED;
            return;
        }
        block.SetWord(2 * i, fan.nameId);
        block.SetWord(2 * i + 1, profile);
    }
    block.SetWord(2 * FAN_HEADER_COUNT, PAYLOAD_MARKER);
    request->value = 0;
    request->status = STS_OK;
}

void AeriProfileItem::set(ItemRequest* request) {
    Trace("SW Call SetItem 0x040DF000.\n");
    TokenBlock block;
    if (!OpenProfileBlock(block, request, 0)) return;
    u32 count = 0;
    if (!CountListWords(block.Payload(), block.PayloadWords(), &count)) {
        request->status = STS_BAD_INPUT;
        return;
    }
    if (count % 2) {
        request->status = STS_BAD_INPUT;
        Trace("Error: Wrong input buffer size = %d.\n", count);
        return;
    }
    for (u32 i = 0; i < count; i += 2) {
        u8 nameId = static_cast<u8>(block.Word(i));
        u8 profile = static_cast<u8>(block.Word(i + 1));
        u8 fan = FindFanByNameId(nameId);
        Trace("NameId / FanIndex / FanProfile = %d / %d / %d.\n", nameId, fan, profile);
        if (fan >= FAN_HEADER_COUNT || profile > FAN_PROFILE_MAX) {
            request->status = STS_BAD_INPUT;
            Trace("Error: FanIndex / FanProfile is not correct. %d / %d\n", fan, profile);
            return;
        }
        // A write the lock kept out or the firmware never took ends the
        // request as a failure; the pairs before it stay written.
        if (!WriteFanProfile(FanHeaderTable[fan].hwmBank, FanHeaderTable[fan].header, profile)) {
            request->status = STS_FAILED;
            return;
        }
    }
    request->status = STS_OK;
}

// --- registration chain --------------------------------------------------------------------

namespace {

// The control-mode byte of a fan's block in "VornAeriSetupData".
constexpr VariableField FanControl(u32 fan) { return {.width = 1, .offset = fan * FAN_BLOCK_SIZE + FAN_BLOCK_CONTROL}; }

// The four control items edit bytes 0, 48, 96 and 144 of the setup variable, the same bytes
// FanPwmDcItem resolves, so a stored change shows up in the matching PWM-DC item. The PWM-DC rows
// name a table index, whereas the low-speed rows name a header number (0, 1 and 5); the two must
// not be mixed up.
const RegistrationStep FAN_STEPS[] = {
    {.descriptor = {.id = ID_FAN_GROUP_HEADER, .flags = ITEM_HIDDEN, .defaultValue = 24},
     .item = ItemOf<DescriptorValueItem>()},
    {.descriptor = {.id = ID_FAN_CPU, .name = "CPU Fan", .step = 1, .count = 2},
     .item = ItemOf<AeriSetupVariableItem, FanControl(0)>()},
    {.descriptor = {.id = ID_FAN_SYS, .name = "SYS Fan", .step = 1, .count = 2},
     .item = ItemOf<AeriSetupVariableItem, FanControl(1)>()},
    {.descriptor = {.id = ID_FAN_AUX3, .name = "AUX3 Fan", .step = 1, .count = 2},
     .item = ItemOf<AeriSetupVariableItem, FanControl(2)>()},
    {.descriptor = {.id = ID_FAN_AUX4, .name = "AUX4 Fan", .step = 1, .count = 2},
     .item = ItemOf<AeriSetupVariableItem, FanControl(3)>()},
    {.descriptor = {.id = ID_FAN_CPU_PWM_DC, .name = "CPU fan PWM-DC", .flags = ITEM_SETTING},
     .item = ItemOf<FanPwmDcItem, FanPwmDcRow{.fan = 0, .minusOne = true}>()},
    {.descriptor = {.id = ID_FAN_SYS_PWM_DC, .name = "SYS fan PWM-DC", .flags = ITEM_SETTING},
     .item = ItemOf<FanPwmDcItem, FanPwmDcRow{.fan = 1}>()},
    {.descriptor = {.id = ID_FAN_AUX3_PWM_DC, .name = "AUX3 fan PWM-DC", .flags = ITEM_SETTING},
     .item = ItemOf<FanPwmDcItem, FanPwmDcRow{.fan = 2}>()},
    {.descriptor = {.id = ID_FAN_AUX4_PWM_DC, .name = "AUX4 fan PWM-DC", .flags = ITEM_SETTING},
     .item = ItemOf<FanPwmDcItem, FanPwmDcRow{.fan = 3}>()},
    // The "VRM HS Fan" header has no entry in the table.
    {.descriptor = {.id = ID_FAN_VRM_HS, .name = "VRM HS Fan", .flags = ITEM_SETTING},
     .item = ItemOf<FanPwmDcItem, FanPwmDcRow{.fan = FAN_INDEX_NONE}>()},
    {.descriptor = {.id = ID_FAN_CPU_LOW_SPEED, .name = "CPU Fan Low Speed Control Switch", .flags = ITEM_SETTING},
     .item = ItemOf<FanLowSpeedSwitchItem, FanLowSpeedRow{.header = 0, .switchMask = 0x02}>()},
    {.descriptor = {.id = ID_FAN_SYS_LOW_SPEED, .name = "SYS Fan Low Speed Control Switch", .flags = ITEM_SETTING},
     .item = ItemOf<FanLowSpeedSwitchItem, FanLowSpeedRow{.header = 1, .switchMask = 0x01}>()},
    {.descriptor = {.id = ID_FAN_AUX3_LOW_SPEED, .name = "AUX3 Fan Low Speed Control Switch", .flags = ITEM_SETTING},
     .item = ItemOf<FanLowSpeedSwitchItem, FanLowSpeedRow{.header = 5, .switchMask = 0x20}>()},
    {.descriptor = {.id = ID_FAN_MULTI_SOURCE_SWITCH, .name = "AERI Multi Source Switch", .flags = ITEM_SETTING},
     .item = ItemOf<FanMultiSourceItem>()},
    {.descriptor = {.id = ID_FAN_WEIGHTED_CURVE, .name = "Weighted Fan curve", .flags = ITEM_SETTING},
     .item = ItemOf<EcFanCurveItem>()},
    {.descriptor = {.id = ID_FAN_STEP_UP_UNIT, .name = "EC Fan Step Up Unit", .flags = ITEM_SETTING},
     .item = ItemOf<EcFanStepUpItem>()},
    {.descriptor = {.id = ID_FAN_STEP_DOWN_UNIT, .name = "EC Fan Step Down Unit", .flags = ITEM_SETTING},
     .item = ItemOf<EcFanStepDownItem>()},
    {.descriptor = {.id = ID_FAN_ENABLE_RPM_MODE, .name = "EC Fan Enable RPM Mode", .flags = ITEM_SETTING},
     .item = ItemOf<EcFanRpmModeItem>()},
    {.descriptor = {.id = ID_FAN_RPM_TOLERANCE, .name = "EC Fan RPM Tolerance", .flags = ITEM_SETTING},
     .item = ItemOf<EcFanRpmToleranceItem>()},
    {.descriptor = {.id = ID_FAN_OFF, .name = "Fan-off", .flags = ITEM_SETTING}, .item = ItemOf<EcFanOffItem>()},
    {.descriptor = {.id = ID_FAN_GPU_TEMPERATURE, .name = "GPU Temperature", .flags = ITEM_SETTING},
     .item = ItemOf<HostTemperatureItem, HostTemperatureRow{.ecRegister = 0x14}>()},
    {.descriptor = {.id = ID_FAN_DRAM_TEMPERATURE, .name = "DRAM Temperature", .flags = ITEM_SETTING},
     .item = ItemOf<HostTemperatureItem, HostTemperatureRow{.ecRegister = 0x15}>()},
    {.descriptor = {.id = ID_FAN_M2_GEN5_TEMPERATURE, .name = "M.2 Gen5 Temperature", .flags = ITEM_SETTING},
     .item = ItemOf<HostTemperatureItem, HostTemperatureRow{.ecRegister = 0x16}>()},
    {.descriptor = {.id = ID_FAN_OTHER_TEMPERATURE, .name = "Other Temperature", .flags = ITEM_SETTING},
     .item = ItemOf<OtherTemperatureItem>()},
    {.descriptor = {.id = ID_FAN_PROFILE, .name = "Aeri Profile", .flags = ITEM_SETTING | ITEM_TOKEN_BLOCK},
     .item = ItemOf<AeriProfileItem>()},
};

}  // namespace

// Built from the whole array, so a new item needs only a row in FAN_STEPS.
const RegistrationChain FAN_CHAIN = MakeChain(FAN_STEPS);

}  // namespace tweaklink
