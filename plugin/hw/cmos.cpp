#include "hw/cmos.h"

#include "hw/driver.h"

namespace tweaklink {

u8 CmosRead(u8 index) {
    PortWrite8(CMOS_INDEX_PORT, index);
    return PortRead8(CMOS_DATA_PORT);
}

}  // namespace tweaklink
