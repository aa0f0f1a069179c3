/*
 * Renders a machine description for output, either as JSON fields or as one line of text; empty
 * fields stay empty in the JSON, while the text puts words in their place.
 */
#include "common/board_session.h"

namespace session {

nlohmann::json MachineJson(const Machine& m) {
    return {{"driver", m.driver},   {"processor", m.processor}, {"boardTag", m.boardTag},
            {"model", m.model},     {"firmware", m.firmware},   {"virtualBoard", m.isVirtual}};
}

std::string MachineText(const Machine& m) {
    std::string board = m.boardTag.empty() ? std::string("no firmware identity found") : m.boardTag;
    // The firmware version is shown only along with a model.
    if (!m.model.empty()) board += " (" + m.model + ", firmware " + m.firmware + ")";
    return "driver " + m.driver + "; processor " + (m.processor.empty() ? std::string("unknown") : m.processor) +
           "; board " + board + (m.isVirtual ? ": the virtual board" : ": a real machine");
}

}  // namespace session
