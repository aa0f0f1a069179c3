// Stand-in stage bodies so the library links while the validation and update
// units are being written: each is removed when its real body lands.
#include "flashpilot/smi_channel.h"
#include "flashpilot/stages.h"

namespace flashpilot {

bool FetchAcpiTable(const char[4], void*, u32) { return false; }

u32 ReadBootEfiHeader(BootEfiHeader&) { return UPDX_E_NO_ROM_HEADER; }
bool BoardTagMatches(const BootEfiHeader&) { return false; }
u32 CheckIdentity(const BootEfiHeader&, u32) { return UPDX_E_BOARD_TAG; }
bool RollbackAllowed(const BootEfiHeader&) { return false; }
u32 CheckVolumes() { return UPDX_E_VOLUME_DAMAGED; }
u32 RunCapsuleStage(u8*, u8**) { return UPDX_E_CAPSULE_FORMAT; }
void WriteUpdateFlagVariable() {}
u32 RunWritingStage(u8*) { return UPDX_OK; }

}  // namespace flashpilot
