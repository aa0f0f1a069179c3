// The installed side of the configuration-record merge and the "BSA_"
// carry-over: the input replaces the record store of the installed flash
// (its first 16 KB) and, past that, the "BSA_" block of the installed
// FV_US_MAIN. A newer capsule built for the board, with records and a "BSA_"
// block of its own, is then validated and, when it passes, written, so both
// the merge of the installed records into the capsule and the carry-over of
// the installed block read what the input put there. The factory image is
// installed again afterwards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/spi_flash.h"
#include "flashpilot/interface.h"
#include "machine/machine.h"
#include "testdata/capsule_builder.h"

namespace cap = vboard::capsule;

namespace {

void Put(vboard::SpiFlash& flash, u32 offset, const uint8_t* data, size_t size) {
    flash.Erase(offset, static_cast<u32>(size));
    flash.Program(offset, data, static_cast<u32>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vboard::SpiFlash* flash = nullptr;
    static std::vector<u8> factory, newer;
    static u32 bsaOffset = 0;
    if (!flash) {
        vboard::Install(vboard::LoadProfile("default"));
        flash = vboard::Current().Get<vboard::SpiFlash>("spi_flash");
        factory = flash->Read(0, vboard::SpiFlash::SIZE);
        cap::CapsulePlan plan;
        plan.image.minor = 68;
        newer = cap::BuildCapsule(plan);
        bsaOffset = cap::FindArea("FV_US_MAIN")->offset + cap::BSA_AREA_OFFSET;
    }
    // An erase clears every 4 KB block it touches, so what the input leaves of
    // a block reads as erased.
    const size_t store = std::min<size_t>(size, cap::SICF_STORE_SIZE);
    if (store) Put(*flash, cap::SICF_STORE_OFFSET, data, store);
    const size_t bsa = std::min<size_t>(size - store, 0x1000);
    if (bsa) Put(*flash, bsaOffset, data + store, bsa);

    std::vector<u8> capsule = newer;
    UPDX_caller_id = 0x0100;
    if (UPDX_check_bios_image(capsule.data(), 0, 0) == UPDX_OK) UPDX_update_bios_firmware(capsule.data(), 0, 0);
    flash->Install(factory);
    return 0;
}
