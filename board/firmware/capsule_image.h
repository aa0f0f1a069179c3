// The capsule file the firmware's secure flash takes: a 4 KB header (the
// capsule GUID, header size, flags, image size and image offset; the
// signature block at 0x800) followed by the whole 32 MB flash image, laid out
// as the chip is.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "layout/flash_map.h"

namespace vboard::capsule {

// The image a capsule carries is a flash image: the chip's places are the
// capsule image's places.
using namespace vboard::flashmap;

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

constexpr u32 CAPSULE_HEADER_SIZE = 0x1000;
constexpr u32 CAPSULE_SIZE = CAPSULE_HEADER_SIZE + FLASH_SIZE;  // 0x2001000
// Header fields (little-endian), by offset.
constexpr u32 CAPSULE_HEADER_SIZE_FIELD = 16;
constexpr u32 CAPSULE_FLAGS_FIELD = 20;
constexpr u32 CAPSULE_IMAGE_SIZE_FIELD = 24;
constexpr u32 CAPSULE_IMAGE_OFFSET_FIELD = 28;   // 16 bits
// {4A3CA68B-7723-48FB-803D-578CC1FEC44D}
inline constexpr u8 CAPSULE_GUID[16] = {0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48,
                                        0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D};

// The image offset a capsule file states (0 when the file is too short to say).
inline u32 ImageOffsetOf(const std::vector<u8>& capsule) {
    if (capsule.size() < CAPSULE_IMAGE_OFFSET_FIELD + 2) return 0;
    return u32(capsule[CAPSULE_IMAGE_OFFSET_FIELD]) | u32(capsule[CAPSULE_IMAGE_OFFSET_FIELD + 1]) << 8;
}

// The 32 MB image a capsule file carries at its image offset (throws when the
// file is too short for it).
inline std::vector<u8> ImageOfCapsule(const std::vector<u8>& capsule) {
    if (capsule.size() < CAPSULE_IMAGE_OFFSET_FIELD + 2) throw std::runtime_error("not a capsule: too short");
    u32 offset = ImageOffsetOf(capsule);
    if (capsule.size() < std::size_t(offset) + FLASH_SIZE) throw std::runtime_error("capsule too short for its image");
    return std::vector<u8>(capsule.begin() + offset, capsule.begin() + offset + FLASH_SIZE);
}

}  // namespace vboard::capsule
