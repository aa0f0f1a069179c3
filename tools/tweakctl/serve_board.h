// The service's one road to the board. One host lock serialises every call
// into the plug-in (the items have no lock of their own and the host may call
// from any thread), and the board state shared with boardctl is brought up to
// date before each access and written back after it.
#pragma once

#include <functional>

namespace serve {

void WithBoard(const std::function<void()>& access);

}  // namespace serve
