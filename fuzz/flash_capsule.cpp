// Capsule headers, "BSA_" blocks and configuration-record stores in the update
// sequence: the input overwrites the start of a newer capsule (its header),
// and, past 4 KB, the record store and the "BSA_" block of the capsule's image.
// The capsule is validated and, when it passes, written. Every input starts
// from a fresh load of the library on a fresh board (an update changes the
// flash, variables and CMOS), so a finding reproduces from its own input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "flashpilot/interface.h"
#include "flashpilot/state.h"
#include "machine/machine.h"
#include "testdata/capsule_builder.h"

namespace cap = vboard::capsule;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vboard::json profile = vboard::LoadProfile("default");
    flashpilot::ResetLibraryState();
    vboard::Install(profile);
    static const std::vector<u8> newer = [] {
        cap::CapsulePlan plan;
        plan.image.minor = 68;
        return cap::BuildCapsule(plan);
    }();
    std::vector<u8> capsule = newer;
    size_t head = size < cap::CAPSULE_HEADER_SIZE ? size : cap::CAPSULE_HEADER_SIZE;
    std::memcpy(capsule.data(), data, head);
    data += head;
    size -= head;
    u8* image = capsule.data() + cap::CAPSULE_HEADER_SIZE;
    size_t store = size < cap::SICF_STORE_SIZE ? size : cap::SICF_STORE_SIZE;
    std::memcpy(image + cap::SICF_STORE_OFFSET, data, store);
    data += store;
    size -= store;
    const cap::FlashArea* usMain = cap::FindArea("FV_US_MAIN");
    if (usMain && size) std::memcpy(image + usMain->offset + cap::BSA_AREA_OFFSET, data, size < 0x1000 ? size : 0x1000);

    UPDX_caller_id = 0x0100;
    if (UPDX_check_bios_image(capsule.data(), 0, 0) == UPDX_OK) UPDX_update_bios_firmware(capsule.data(), 0, 0);
    return 0;
}
