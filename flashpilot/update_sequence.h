// The writing stage's board facts: the configuration-record store, the
// carried-over "BSA_" block, the CMOS byte that marks a running update, and
// the result of an update whose flash would not take a block.
#pragma once

#include "seam/platform.h"

namespace flashpilot {

// A block that still reads back wrong after its last retry.
constexpr u32 UPDX_E_FLASH_VERIFY = 0x80000040;
extern const char MSG_FLASH_VERIFY[];

// SicfStore inside FV_BACKUP: an 8-byte head, then records (u32 tag, u32
// length, data padded to 4 bytes) up to a tag of 0xFFFFFFFF.
constexpr u32 SICF_STORE_OFFSET = 0x1B74000;
constexpr u32 SICF_STORE_SIZE = 0x4000;
constexpr u32 SICF_HEAD_SIZE = 8;
constexpr u32 SICF_TAG = 0x46434953;      // "SICF"
constexpr u32 SICF_END = 0xFFFFFFFF;

// CMOS byte 0x6D holds 0x5A while flash blocks are being written.
constexpr u8 CMOS_UPDATE_MARK = 0x6D;
constexpr u8 CMOS_UPDATE_RUNNING = 0x5A;

// Retries of a block that does not verify (21 writes in all).
constexpr u32 BLOCK_RETRIES = 20;

}  // namespace flashpilot
