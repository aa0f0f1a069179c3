// Stand-in stage bodies so the library links while the validation and update
// units are being written: each is removed when its real body lands.
#include "flashpilot/smi_channel.h"
#include "flashpilot/stages.h"

namespace flashpilot {

bool FetchAcpiTable(const char[4], void*, u32) { return false; }

}  // namespace flashpilot
