/*
 * Puts a machine description into words or JSON, and stands between a command and a write to a
 * real machine. ConfirmRealMachineWrite asks Describe itself and returns at once for the virtual
 * board; otherwise the MachineText line goes into its question or refusal. Returning is the
 * permission and declining is an exception, so it must be called before the first write.
 */
#include "common/board_session.h"

#include <cstdio>
#include <iostream>

#include "common/cli.h"
#include "common/system.h"

namespace session {

nlohmann::json MachineJson(const Machine& m) {
    return {{"driver", m.driver},   {"processor", m.processor}, {"boardTag", m.boardTag},
            {"model", m.model},     {"firmware", m.firmware},   {"virtualBoard", m.isVirtual}};
}

std::string MachineText(const Machine& m) {
    std::string board = m.boardTag.empty() ? std::string("no firmware identity found") : m.boardTag;
    if (!m.model.empty()) board += " (" + m.model + ", firmware " + m.firmware + ")";
    return "driver " + m.driver + "; processor " + (m.processor.empty() ? std::string("unknown") : m.processor) +
           "; board " + board + (m.isVirtual ? ": the virtual board" : ": a real machine");
}

void ConfirmRealMachineWrite(const std::string& what) {
    Machine m = Describe();
    if (m.isVirtual) return;
    if (!sys::IsTerminal(stdin))
        throw cli::UserError("this is a real machine (" + MachineText(m) + "): " + what +
                                 " needs a yes at a terminal, and standard input is not one; nothing was written",
                             cli::EXIT_DECLINED);
    std::fprintf(stderr, "This is a real machine: %s.\n%s now? [y/N] ", MachineText(m).c_str(), what.c_str());
    std::fflush(stderr);
    std::string answer;
    // End of input, an empty line or "Yes" all count as no.
    if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes"))
        throw cli::UserError("not written", cli::EXIT_DECLINED);
}

}  // namespace session
