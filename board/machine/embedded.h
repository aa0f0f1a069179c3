// Files compiled into the board: profiles and the firmware's AML.
#pragma once
#include <cstddef>

namespace vboard {

struct EmbeddedFile {
    const char* name;            // nullptr ends a list
    const unsigned char* data;
    std::size_t size;
};

const EmbeddedFile* EmbeddedProfiles();
const EmbeddedFile* EmbeddedFirmware();   // compiled ACPI tables (*.aml)
const EmbeddedFile* FindEmbedded(const EmbeddedFile* list, const char* name);

}  // namespace vboard
