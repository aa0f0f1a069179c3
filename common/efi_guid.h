// The UEFI GUID as both products hand it to the firmware, and the vendor GUIDs
// of the board firmware's own variables, which both products read or write.
#pragma once

#include "seam/platform.h"

// A vendor GUID in the usual little-endian layout.
struct EfiGuid {
    u32 data1;
    u16 data2;
    u16 data3;
    u8 data4[8];
};
static_assert(sizeof(EfiGuid) == 16, "a GUID is 16 bytes");

// {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}: the setup variables ("Setup",
// "ImageRollbackSetting", "VornAeriSetupData", "AutoDetectData", ...).
inline constexpr EfiGuid SETUP_VARIABLE_GUID = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// {4034591C-48EA-4CDC-864F-E7CB61CFD0F2}: the platform's device and update
// variables ("Pt21TempPcdItem", "MiscIcDevice", "CpuTempMaxLimit",
// "BiosUpdateFlag").
inline constexpr EfiGuid PLATFORM_VARIABLE_GUID = {0x4034591C, 0x48EA, 0x4CDC, {0x86, 0x4F, 0xE7, 0xCB, 0x61, 0xCF, 0xD0, 0xF2}};
