// The identity the installed firmware gives itself in the flash: the highest
// anchor GUID in the upper 16 MB, then the "$BOOTEFI$" header with version,
// model, customer, board tag and date. Read by both tools (the update tool
// compares it with a capsule's; on Windows both name the board they run on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace firmware {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

struct Identity {
    bool found = false;
    std::string error;          // why not, when not found
    u32 offset = 0;             // of "$BOOTEFI$" in the flash
    unsigned major = 0, minor = 0, hardwareVersion = 0;
    std::string model, customer, boardTag, date;
    std::string Version() const { return std::to_string(major) + "." + std::to_string(minor); }
};
// The identity header of a 32 MB flash image; only its upper 16 MB are read
// (all that the firmware's 16 MB window below 4 GB shows).
Identity IdentityOf(const u8* image);
nlohmann::json IdentityJson(const Identity& id);

// A NUL-terminated text of at most `width` bytes.
std::string Text(const u8* p, std::size_t width);

}  // namespace firmware
