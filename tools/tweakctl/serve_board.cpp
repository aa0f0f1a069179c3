#include "tweakctl/serve_board.h"

#include <mutex>

#include "common/board_session.h"

namespace serve {

namespace {
std::mutex hostLock;
}  // namespace

// The host lock comes first, then the board's own lock (which another tool
// may hold for a moment): the access re-reads what the other tool saved and
// writes back what this one changed before the lock is let go.
void WithBoard(const std::function<void()>& access) {
    std::lock_guard<std::mutex> guard(hostLock);
    session::Access board;
    access();
    board.Commit();
}

}  // namespace serve
