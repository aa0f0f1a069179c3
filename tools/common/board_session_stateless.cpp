// The board state of a tool that reaches the machine only through a driver
// (PIOX.dll on Windows, the Linux hardware driver): there is none. Nothing is
// written back at the end, nothing is dropped, and a long-running command
// takes nothing between its reads.
#include "common/board_session.h"

namespace session {

void Close() {}
void Discard() {}
bool IsStateError(const std::exception&) { return false; }

void Release() {}
struct Access::State {};
Access::Access() = default;
Access::~Access() = default;
void Access::Commit() {}

}  // namespace session
