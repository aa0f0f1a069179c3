// What an update of the board's flash will do, worked out before anything is
// written: the capsule's identity against the installed firmware's, the areas
// the update's writing stage visits with the given flags, block by block
// (unchanged blocks are passed over, differing ones erased and programmed,
// the board's own "BSA_" data and configuration records carried over), and
// the time that takes on the board's SPI NOR part, typical and worst case,
// from the datasheet table the update benchmark uses. flashctl update shows
// it and asks; flashctl plan prints it as text, JSON or an SVG map.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/firmware_identity.h"
#include "flashctl/command.h"

namespace flashctl {

using firmware::Identity;
using firmware::IdentityJson;
using firmware::IdentityOf;

// Per 4 KB block of the flash.
enum class Block : char { Untouched = '.', Unchanged = 'u', Written = 'w', Erased = 'e', Carried = 'c' };

struct AreaPlan {
    std::string name;
    u32 offset = 0, size = 0;
    u32 written = 0, unchanged = 0, carried = 0, erased = 0;
    bool visited = false;
};

struct UpdatePlan {
    Identity capsule, installed;
    u32 flags = 0;
    std::vector<AreaPlan> areas;          // in flash order
    std::vector<Block> blocks;            // 8192 entries
    u32 written = 0, erased = 0;          // blocks programmed, sectors erased
    std::string part;
    double typicalSeconds = 0, worstSeconds = 0;
    std::string signature;                // how the capsule is signed, for the board
    // What the tool refuses without an allow flag: "other-board", "older", "reinstall" or "".
    std::string refusal;
    std::string refusalText;
};

UpdatePlan MakePlan(const std::vector<u8>& capsule, const u8* installed, u32 flags);
nlohmann::json PlanJson(const UpdatePlan& plan);
std::vector<std::string> PlanText(const UpdatePlan& plan);
std::string PlanSvg(const UpdatePlan& plan);

}  // namespace flashctl
