// The search for the installed identity header, and the checks that read it,
// over arbitrary flash contents: the input replaces the flash around the place
// of the header (and, when long, the top of the flash), then the library reads
// the header and runs the identity, rollback and volume checks. The library
// starts as a fresh load finds it and the flash is put back after each input,
// so a finding reproduces from its own input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/spi_flash.h"
#include "firmware/capsule_image.h"
#include "flashpilot/stages.h"
#include "flashpilot/state.h"
#include "machine/machine.h"

namespace {

vboard::SpiFlash& Flash() {
    static vboard::SpiFlash* flash = [] {
        vboard::Install(vboard::LoadProfile("default"));
        return vboard::Current().Get<vboard::SpiFlash>("spi_flash");
    }();
    return *flash;
}

void Put(vboard::SpiFlash& flash, u32 offset, const uint8_t* data, size_t size) {
    flash.Erase(offset, static_cast<u32>(size));
    flash.Program(offset, data, static_cast<u32>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vboard::SpiFlash& flash = Flash();
    flashpilot::ResetLibraryState();
    static const std::vector<u8> factory = flash.Read(0, vboard::SpiFlash::SIZE);
    if (size > 0x10000) size = 0x10000;
    // Around the header's usual place, and the very top of the flash.
    const u32 near = vboard::capsule::ANCHOR_OFFSET & ~0xFFFu;
    Put(flash, near, data, size);
    if (size > 0x1000) Put(flash, vboard::SpiFlash::SIZE - static_cast<u32>(size), data, size);

    flashpilot::BootEfiHeader header;
    if (flashpilot::ReadBootEfiHeader(header) == 0) {
        flashpilot::CheckIdentity(header, 0);
        flashpilot::RollbackAllowed(header);
    }
    flashpilot::CheckVolumes();

    // Back to the factory image for the next input.
    Put(flash, near, factory.data() + near, size);
    if (size > 0x1000) Put(flash, vboard::SpiFlash::SIZE - static_cast<u32>(size), factory.data() + vboard::SpiFlash::SIZE - size, size);
    return 0;
}
