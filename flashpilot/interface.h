// What the update host sees of flashpilot: six functions and nineteen
// configuration variables, all with C linkage and undecorated names, the
// flags word, the result codes (each with its name) and the host's progress
// callback.
#pragma once

#include "seam/platform.h"

#if defined(_WIN32)
#define UPDX_API   // exported through flashpilot.def
#else
#define UPDX_API __attribute__((visibility("default")))
#endif

// The host's progress callback: a pointer-sized value the library never calls
// itself; it travels to PIOX's SEG32_CALLBACK with every progress record.
using HostCallback = uintptr_t;

// Result codes: every failure has bit 31 set.
constexpr u32 UPDX_OK = 0;
constexpr u32 UPDX_E_BOARD_TAG = 0x80000001;
constexpr u32 UPDX_E_MODEL = 0x80000002;
constexpr u32 UPDX_E_CUSTOMER = 0x80000004;
constexpr u32 UPDX_E_HW_VERSION = 0x80000005;
constexpr u32 UPDX_E_CALLER_MODE = 0x80000007;
constexpr u32 UPDX_E_VOLUME_DAMAGED = 0x80000009;
constexpr u32 UPDX_E_NO_ROM_HEADER = 0x80000010;
constexpr u32 UPDX_E_DRIVER = 0x80000020;
constexpr u32 UPDX_E_BUFFER_SMALL = 0x80000021;
constexpr u32 UPDX_E_UNSUPPORTED = 0x80000022;
constexpr u32 UPDX_E_CAPSULE_FORMAT = 0x80001000;
constexpr u32 UPDX_E_SECURE_LOAD = 0x80001001;
constexpr u32 UPDX_E_SECURITY = 0x80001002;
// A block that still reads back wrong after its last retry.
constexpr u32 UPDX_E_FLASH_VERIFY = 0x80000040;

// UpdateFlags: bits the host passes to the update and validation calls.
// Bits not listed are ignored.
constexpr u32 UPDX_F_NO_IDENTITY_CHECK = 0x00000008;
constexpr u32 UPDX_F_METHOD4 = 0x00000010;
constexpr u32 UPDX_F_PARTIAL = 0x00000100;
constexpr u32 UPDX_F_WRITE_BACKUP = 0x00000400;
constexpr u32 UPDX_F_CLEAR_NVRAM = 0x00000800;
constexpr u32 UPDX_F_WRITE_US_MAIN = 0x00001000;
constexpr u32 UPDX_F_NO_VOLUME_CHECK = 0x00002000;
constexpr u32 UPDX_F_MARK_SWVAR = 0x00008000;
constexpr u32 UPDX_F_NO_HWVER_CHECK = 0x00010000;
constexpr u32 UPDX_F_VALIDATE_ONLY = 0x80000000;

// Each result code and flag with its name, for hosts that show them.
struct UpdxName {
    u32 value;
    const char* name;
};
inline constexpr UpdxName UPDX_RESULT_NAMES[] = {
    {UPDX_OK, "UPDX_OK"},
    {UPDX_E_BOARD_TAG, "UPDX_E_BOARD_TAG"},
    {UPDX_E_MODEL, "UPDX_E_MODEL"},
    {UPDX_E_CUSTOMER, "UPDX_E_CUSTOMER"},
    {UPDX_E_HW_VERSION, "UPDX_E_HW_VERSION"},
    {UPDX_E_CALLER_MODE, "UPDX_E_CALLER_MODE"},
    {UPDX_E_VOLUME_DAMAGED, "UPDX_E_VOLUME_DAMAGED"},
    {UPDX_E_NO_ROM_HEADER, "UPDX_E_NO_ROM_HEADER"},
    {UPDX_E_DRIVER, "UPDX_E_DRIVER"},
    {UPDX_E_BUFFER_SMALL, "UPDX_E_BUFFER_SMALL"},
    {UPDX_E_UNSUPPORTED, "UPDX_E_UNSUPPORTED"},
    {UPDX_E_FLASH_VERIFY, "UPDX_E_FLASH_VERIFY"},
    {UPDX_E_CAPSULE_FORMAT, "UPDX_E_CAPSULE_FORMAT"},
    {UPDX_E_SECURE_LOAD, "UPDX_E_SECURE_LOAD"},
    {UPDX_E_SECURITY, "UPDX_E_SECURITY"},
};
inline constexpr UpdxName UPDX_FLAG_NAMES[] = {
    {UPDX_F_NO_IDENTITY_CHECK, "UPDX_F_NO_IDENTITY_CHECK"},
    {UPDX_F_METHOD4, "UPDX_F_METHOD4"},
    {UPDX_F_PARTIAL, "UPDX_F_PARTIAL"},
    {UPDX_F_WRITE_BACKUP, "UPDX_F_WRITE_BACKUP"},
    {UPDX_F_CLEAR_NVRAM, "UPDX_F_CLEAR_NVRAM"},
    {UPDX_F_WRITE_US_MAIN, "UPDX_F_WRITE_US_MAIN"},
    {UPDX_F_NO_VOLUME_CHECK, "UPDX_F_NO_VOLUME_CHECK"},
    {UPDX_F_MARK_SWVAR, "UPDX_F_MARK_SWVAR"},
    {UPDX_F_NO_HWVER_CHECK, "UPDX_F_NO_HWVER_CHECK"},
    {UPDX_F_VALIDATE_ONLY, "UPDX_F_VALIDATE_ONLY"},
};

// Answers of the two query functions.
constexpr u32 UPDX_SW_VERSION = 4;
constexpr u32 UPDX_PRECHECK_UNKNOWN = 0xFFFFFFFF;

// Widths of the exported text fields (NUL-padded to the full width).
constexpr u32 UPDX_MB_SIZE = 32;
constexpr u32 UPDX_CUSTOMER_SIZE = 8;
constexpr u32 UPDX_VERSION_SIZE = 4;
constexpr u32 UPDX_DATE_SIZE = 12;
constexpr u32 UPDX_MODEL_STRING_SIZE = 32;
constexpr u32 UPDX_MESSAGE_SIZE = 128;

extern "C" {

// Configuration block stamped for this board.
UPDX_API extern char UPDX_mb[UPDX_MB_SIZE];
UPDX_API extern char UPDX_customer[UPDX_CUSTOMER_SIZE];
UPDX_API extern char UPDX_major_version[UPDX_VERSION_SIZE];
UPDX_API extern char UPDX_minor_version[UPDX_VERSION_SIZE];
UPDX_API extern u32 UPDX_hardware_compatible_version;
UPDX_API extern u32 UPDX_flash_size;
UPDX_API extern char UPDX_date[UPDX_DATE_SIZE];
UPDX_API extern u32 UPDX_caller_id;          // written by the host, read on every call
UPDX_API extern char UPDX_Model_String[UPDX_MODEL_STRING_SIZE];
UPDX_API extern u32 UPDX_systemflag;
UPDX_API extern u32 UPDX_pmbase;
UPDX_API extern u32 UPDX_A_S5_Pkg;
UPDX_API extern u32 UPDX_logo;
UPDX_API extern u32 UPDX_product;
UPDX_API extern u32 UPDX_boot_block_version;
UPDX_API extern u32 UPDX_block_count;        // progress counter in 4 KB blocks
UPDX_API extern char UPDX_message[UPDX_MESSAGE_SIZE];   // status text of the last stage
UPDX_API extern u32 UPDX_pe_major;
UPDX_API extern u32 UPDX_pe_minor;

UPDX_API u32 UPDX_update_bios_firmware(u8* image, HostCallback callback, u32 flags);
UPDX_API u32 UPDX_check_bios_image(u8* image, HostCallback callback, u32 flags);
UPDX_API u32 UPDX_get_bios_image(u8* buffer, u32* size);
UPDX_API u32 UPDX_check_bios_sw_version(void);
UPDX_API u32 UPDX_platform_specific_update_pre_check(u32 kind, u32* bits);
UPDX_API u32 UPDX_tool_support(u32 a, u32 b, uintptr_t c, uintptr_t d);

}  // extern "C"
