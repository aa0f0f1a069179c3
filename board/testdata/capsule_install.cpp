// A board's flash chip filled with an image, and read back, as a programmer
// does it (kept apart from the image builder, which the Windows update tool
// links without a board).
#include <stdexcept>

#include "devices/spi_flash.h"
#include "machine/machine.h"
#include "testdata/capsule_builder.h"

namespace vboard::capsule {

// A programmer reads and writes the chip directly, bypassing the firmware's
// flash service.
void InstallImage(Machine& machine, const std::vector<u8>& image) {
    if (image.size() != FLASH_SIZE) throw std::runtime_error("a flash image is 32 MB");
    // The memory views are read-only; the chip takes a programmer's image itself.
    SpiFlash* flash = machine.Get<SpiFlash>("spi_flash");
    if (!flash) throw std::runtime_error("the board has no flash chip");
    flash->Install(image);
}

std::vector<u8> InstalledImage(Machine& machine) {
    SpiFlash* flash = machine.Get<SpiFlash>("spi_flash");
    if (!flash) throw std::runtime_error("the board has no flash chip");
    return flash->Read(0, FLASH_SIZE);
}

}  // namespace vboard::capsule
