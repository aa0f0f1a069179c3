// Builder of the board's 32 MB flash images and of the capsule files that carry
// them: the fourteen flash areas filled with firmware volumes (real ones from
// the distribution's OVMF build where they fit, generated ones elsewhere), the
// anchor and "$BOOTEFI$" identity header, the "BSA_" block inside FV_US_MAIN and
// the SicfStore inside FV_BACKUP. Used for the flash chip's factory contents, by
// `boardctl capsule` and by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

class Machine;

namespace capsule {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

constexpr u32 FLASH_SIZE = 0x2000000;
constexpr u32 CAPSULE_HEADER_SIZE = 0x1000;
constexpr u32 CAPSULE_SIZE = CAPSULE_HEADER_SIZE + FLASH_SIZE;  // 0x2001000
constexpr u32 BLOCK_SIZE = 0x1000;

// The board's flash layout, as the firmware's build lays it out.
struct FlashArea {
    const char* name;
    u32 offset;
    u32 size;
};
extern const FlashArea FLASH_AREAS[14];
const FlashArea* FindArea(const std::string& name);

// Identity header layout ("$BOOTEFI$" and what follows it).
constexpr u32 BOOTEFI_HEADER_SIZE = 157;
constexpr u32 BOOTEFI_HWVER = 11, BOOTEFI_MAJOR = 12, BOOTEFI_MINOR = 13;
constexpr u32 BOOTEFI_MODEL = 14, BOOTEFI_MODEL_SIZE = 60;
constexpr u32 BOOTEFI_CUSTOMER = 74, BOOTEFI_CUSTOMER_SIZE = 32;
constexpr u32 BOOTEFI_TAG = 106, BOOTEFI_TAG_SIZE = 5;
constexpr u32 BOOTEFI_DATE = 111;
// GUID whose highest occurrence in the top 16 MB marks the identity header.
extern const u8 ANCHOR_GUID[16];
extern const u8 CAPSULE_GUID[16];
// Where the builder puts the anchor (flash offset); the header follows it.
constexpr u32 ANCHOR_OFFSET = 0x1B4F100;
constexpr u32 BOOTEFI_OFFSET = ANCHOR_OFFSET + 0x18;

// Store of board configuration records inside FV_BACKUP.
constexpr u32 SICF_STORE_OFFSET = 0x1B74000;
constexpr u32 SICF_STORE_SIZE = 0x4000;
constexpr u32 SICF_TAG = 0x46434953;  // "SICF"
// Offset of the "BSA_" block inside FV_US_MAIN.
constexpr u32 BSA_AREA_OFFSET = 0x3F000;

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
// The 32 MB image a capsule file carries at its image offset (throws when the
// file is too short for it).
std::vector<u8> ImageOfCapsule(const std::vector<u8>& capsule);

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

}  // namespace capsule
}  // namespace vboard
