// Sharing one board state directory between processes.
//
// Every tool that opens a board (vboard::Open) takes an advisory lock on the
// state directory (flock on DIR/board.lock) and keeps it until the state is
// written back (vboard::Close, or the end of the process): a second tool that
// opens the same board waits for it, at most LockWait() (10 s, or
// $VBOARD_LOCK_WAIT seconds), and then fails with a message naming the
// program and process that hold it. So a load-change-save of one tool never
// interleaves with another's.
//
// A long-running host (a sensor watch, a server answering many requests) must
// not hold the lock for its whole life. It opens the board as usual, calls
// vboard::Release() once it is set up, and from then on wraps every access to
// the board in a BoardAccess:
//
//     vboard::Release();                 // after Open and the plug-in load
//     for (;;) {
//         vboard::BoardAccess access;    // waits for the lock (StateError on timeout),
//                                        // re-reads the state if another tool changed it
//         ... read or change the board through the stand-ins ...
//         access.Commit();               // writes the changes back now (StateError when it cannot)
//     }                                  // the lock is released here
//
// The re-read loads the saved state into the board that is already built
// (devices keep their identity, so a loaded plug-in keeps working); only the
// parts the file holds change. A BoardAccess that ends without Commit still
// writes the changes back; an error it meets there is kept for
// LastSaveError(), since a destructor cannot throw. When the save fails
// (Commit or the end of the access), the board is put back as the saved
// state has it: the change is not shown and is not written by a later save. Accesses nest and may be
// taken from several threads (they are serialised by the board's own mutex).
//
// All state errors (a lock that cannot be had, a damaged or foreign state
// file, a save that fails) are StateError, whose text names the file, what is
// wrong and the way out.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace vboard {

struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How long Open and BoardAccess wait for a board another process holds.
std::chrono::milliseconds LockWait();
void SetLockWait(std::chrono::milliseconds wait);
// Called once when a lock is still not free after a second (default: a line on
// stderr); an empty function keeps the wait silent.
void SetLockWaitNotice(std::function<void(const std::string& message)> notice);

// Writes the board back now when it changed (StateError when it cannot) and
// releases the lock; the board stays this process's board, reachable again
// through BoardAccess.
void Release();
// Release, for the end of a tool: after Close the state is on disk. After
// Release, a change made outside a BoardAccess is written only over the state
// this process last read or wrote: when another tool saved since, the board
// is put back as that save has it and Close (or Save) throws StateError.
void Close();

// Forgets the changes not written yet (after a failed save was reported), so
// that the end of the process does not try again.
void Discard();

class BoardAccess {
public:
    BoardAccess();
    ~BoardAccess();
    BoardAccess(const BoardAccess&) = delete;
    BoardAccess& operator=(const BoardAccess&) = delete;
    Machine& Board() const;
    // Writes the changes now; throws StateError when the state cannot be saved.
    void Commit();

private:
    bool outer_ = false;
    bool committed_ = false;
};

// The last error a BoardAccess met while saving in its destructor ("" when none).
std::string LastSaveError();

// Writes `data` to `path` so that a reader sees either the old or the new
// contents: a new file created exclusively next to it (never through a link),
// owner-only, synced, then renamed over `path`. StateError names `path`.
void WriteFileAtomic(const std::string& path, const std::vector<unsigned char>& data);
void WriteFileAtomic(const std::string& path, const std::string& text);

// Writes a file of the board's state folder under a name no file there has
// (`stem`.<unique hex>`extension`: spi_flash.5f3a0c9e21d4b817.bin), created
// exclusively, never through a link, owner-only and synced, and answers the
// name. The file becomes part of the state only when a saved state.json names
// it, so the one rename of state.json commits the file and the state together;
// a file no saved state names (one a crash cut short, one a newer save
// replaced) is removed by the next save or open. StateError when it cannot be
// written.
std::string WriteNewStateFile(const std::string& stem, const std::string& extension, const unsigned char* data,
                              size_t size);

}  // namespace vboard
