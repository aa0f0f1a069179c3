// What an update of the board's flash will do, worked out before anything is
// written: the capsule's identity against the installed firmware's, how the
// board's firmware judges its signature, and the update library's own
// writing stage (flashpilot/writing_stage.h) run over a copy of the flash,
// block by block (unchanged blocks passed over, differing ones and the last
// block of every block write erased and programmed, whole areas erased, the
// board's own "BSA_" data and configuration records carried over, the volume
// signature written last), with the time that takes on the board's SPI NOR
// part, typical and worst case. flashctl update shows it and asks; flashctl
// plan prints it as text, JSON or an SVG map.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/board_session.h"
#include "common/firmware_identity.h"
#include "flashctl/command.h"

namespace flashctl {

using firmware::Identity;
using firmware::IdentityJson;
using firmware::IdentityOf;

// Per 4 KB block of the flash, what the update leaves in it.
enum class Block : char { Untouched = '.', Unchanged = 'u', Erased = 'e', Written = 'w', Carried = 'c' };

struct AreaPlan {
    std::string name;
    u32 offset = 0, size = 0;
    // Blocks of the area: programmed, compared equal and passed over, holding
    // data carried over from the installed firmware, erased and left erased.
    u32 written = 0, unchanged = 0, carried = 0, erased = 0;
    bool visited = false;
};

struct UpdatePlan {
    Identity capsule, installed;
    u32 flags = 0;
    std::vector<AreaPlan> areas;          // in flash order
    std::vector<Block> blocks;            // 8192 entries
    // The 4 KB units the update's write commands touch (the volume
    // signature's write is one), and those its erase commands touch.
    u32 written = 0, erased = 0;
    u32 pages = 0;                        // page programs of the part
    std::string part;
    double typicalSeconds = 0, worstSeconds = 0;
    session::SignatureNote signature;     // how the board's firmware judges the capsule
    // Why the update will not be written: "signature" or "store-full" (the
    // firmware or the library refuses it, whatever the flags), or what the
    // tool refuses without an allow flag: "other-board", "older",
    // "reinstall"; "" when nothing stands in the way.
    std::string refusal;
    std::string refusalText;
    bool Final() const { return refusal == "signature" || refusal == "store-full"; }
};

UpdatePlan MakePlan(const std::vector<u8>& capsule, const u8* installed, u32 flags,
                    const session::SignatureNote& signature = {});
nlohmann::json PlanJson(const UpdatePlan& plan);
std::vector<std::string> PlanText(const UpdatePlan& plan);
std::string PlanSvg(const UpdatePlan& plan);

}  // namespace flashctl
