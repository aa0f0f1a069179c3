// The writing stage's board facts beside its table (writing_stage.h) and the
// flash's records (flash_layout.h): the CMOS byte that marks a running
// update, and the result of an update whose flash would not take a block.
#pragma once

#include "flashpilot/flash_layout.h"
#include "flashpilot/interface.h"
#include "seam/platform.h"

namespace flashpilot {

// The message of UPDX_E_FLASH_VERIFY (interface.h).
extern const char MSG_FLASH_VERIFY[];

// CMOS byte 0x6D holds 0x5A while flash blocks are being written.
constexpr u8 CMOS_UPDATE_MARK = 0x6D;
constexpr u8 CMOS_UPDATE_RUNNING = 0x5A;

}  // namespace flashpilot
