// The RTC CMOS bytes of the lower bank.
#pragma once

#include "seam/platform.h"

namespace tweaklink {

constexpr u16 CMOS_INDEX_PORT = 0x70;
constexpr u16 CMOS_DATA_PORT = 0x71;

u8 CmosRead(u8 index);

}  // namespace tweaklink
