// Capsule headers, "BSA_" blocks and configuration-record stores in the update
// sequence: the input overwrites the start of a newer capsule (its header),
// and, past 4 KB, the record store and the "BSA_" block of the capsule's image.
// The capsule is validated and, when it passes, written; the factory image is
// installed again afterwards.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/spi_flash.h"
#include "firmware/capsule_image.h"
#include "flashpilot/interface.h"
#include "machine/machine.h"

namespace cap = vboard::capsule;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vboard::SpiFlash* flash = nullptr;
    static std::vector<u8> factory, newer;
    if (!flash) {
        vboard::Install(vboard::LoadProfile("default"));
        flash = vboard::Current().Get<vboard::SpiFlash>("spi_flash");
        factory = flash->Read(0, vboard::SpiFlash::SIZE);
        cap::CapsulePlan plan;
        plan.image.minor = 68;
        newer = cap::BuildCapsule(plan);
    }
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
    flash->Install(factory);
    return 0;
}
