// Builder of the board's 32 MB flash images and of the capsule files that carry
// them: the fourteen flash areas filled with firmware volumes (real ones from
// the distribution's OVMF build where they fit, generated ones elsewhere), the
// anchor and "$BOOTEFI$" identity header, the "BSA_" block inside FV_US_MAIN and
// the SicfStore inside FV_BACKUP. It makes the flash chip's factory contents,
// and the capsules of `boardctl capsule`, the tests and the benchmarks.
#pragma once

#include <string>
#include <vector>

#include "firmware/capsule_image.h"
#include "machine/machine.h"

namespace vboard::capsule {

struct SicfRecord {
    u32 tag;                 // four ASCII characters, little-endian ("SICF" = 0x46434953)
    std::vector<u8> data;
};
u32 TagFromText(const std::string& fourChars);

struct ImagePlan {
    u8 major = 10;
    u8 minor = 67;
    u8 hwVersion = 8;
    std::string model = "TALON-Z9-MINI-PLAY-WIFI";
    std::string customer = "VORN";
    std::string tag = "K7290";          // exactly five characters are stored
    std::string date = "06/19/2025";
    bool withBsa = true;
    std::vector<u8> bsa;                // "BSA_" data; empty with withBsa: the default block
    bool withSicf = true;
    bool defaultSicf = true;            // the board's usual records (MAC, serial, SICF of this version)
    std::vector<SicfRecord> sicf;       // used when defaultSicf is false
    bool useOvmf = true;                // real firmware volumes where the OVMF files exist
};

struct CapsulePlan {
    ImagePlan image;
    bool goodGuid = true;
    u32 headerSize = CAPSULE_HEADER_SIZE;
    u32 imageSize = CAPSULE_SIZE;
    u16 imageOffset = CAPSULE_HEADER_SIZE;
    u32 flags = 0x00050000;             // persist across reset, initiate reset
};

// The 32 MB image. Identical plans give identical bytes.
std::vector<u8> BuildImage(const ImagePlan& plan);
// Capsule header followed by the image at its image offset. The file is at
// least CAPSULE_SIZE bytes long and holds the whole image.
std::vector<u8> BuildCapsule(const CapsulePlan& plan);
std::vector<u8> BuildCapsule(const CapsulePlan& plan, const std::vector<u8>& image);

// Writes the identity header (with anchor) at the builder's place, replacing what is there.
void PutBootEfiHeader(std::vector<u8>& image, const ImagePlan& plan, u32 anchorOffset = ANCHOR_OFFSET);
// Rebuilds the SicfStore of an image from records (head kept as the builder writes it).
void PutSicfStore(std::vector<u8>& image, const std::vector<SicfRecord>& records);
// Records of an image's SicfStore, in order, up to the end marker.
std::vector<SicfRecord> ReadSicfStore(const std::vector<u8>& image);
// Rewrites the "BSA_" block of FV_US_MAIN with new data.
void PutBsa(std::vector<u8>& image, const std::vector<u8>& data);

// Installs an image into the flash chip of a board (as a programmer would).
void InstallImage(Machine& machine, const std::vector<u8>& image);
// The flash chip's contents.
std::vector<u8> InstalledImage(Machine& machine);

// Whether the OVMF volumes were found (tests report which contents they met).
bool OvmfAvailable();

}  // namespace vboard::capsule
