// The machine as Linux lets a root process reach it: I/O ports through
// iopl(3) (or /dev/port), physical memory through /dev/mem, MSRs through
// /dev/cpu/N/msr, a pool of reserved memory for allocations, and the firmware
// tables the kernel publishes in sysfs. PIOX and kernel32 of this driver are
// thin C faces over these functions.
//
// Nothing here touches the hardware before the board guard has read the
// board's DMI identity and found this board: on any other machine every
// access is refused and no port, memory page or MSR is reached.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostdrv {

// Where the kernel's files are: fixed for the driver; tests point them at a
// folder of their own.
struct Paths {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string cmdline = "/proc/cmdline";
    std::string iomem = "/proc/iomem";
    std::string poolLock = "/run/lock/tweaklink-pool.lock";
};
Paths& CurrentPaths();

// The system calls that reach the hardware, in one table so that a test can
// see every one of them (and count that none is made).
struct OsCalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t size, off_t offset);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, size_t length);
    int (*iopl)(int level);
};
OsCalls& Os();
// Back to the real calls, the real paths, and nothing decided or opened.
void ResetForTests();

// --- the board guard ---------------------------------------------------------------------------

struct BoardIdentity {
    bool readable = false;
    std::string vendor;  // /sys/class/dmi/id/board_vendor
    std::string name;    // /sys/class/dmi/id/board_name
    std::string error;   // why it could not be read
};
BoardIdentity ReadBoardIdentity();
// Whether the identity names the board this driver is for.
bool IsThisBoard(const BoardIdentity& id);
// The refusal for people, or "" when the board is this one.
std::string RefusalText(const BoardIdentity& id);
// Decided once per process, before the first hardware access; says the
// refusal on stderr the first time.
bool HardwareAllowed();
// Counts every port, memory and MSR access the driver made (tests and the
// conformance probe read it).
std::uint64_t HardwareAccesses();
// With TWEAKLINK_HW_ACCESS_LOG=FILE in the environment, the driver writes
// every kind of access it made to FILE when the process ends, one line each
// with its count: "in PORT SIZE N", "out PORT SIZE N", "smi PORT VALUE N",
// "map ADDRESS LENGTH cached|sync N", "alloc ADDRESS SIZE N",
// "rdmsr INDEX 0x0 N", "wrmsr INDEX VALUE N" (numbers in hex, counts in
// decimal).
void NoteAccess(const char* kind, std::uint64_t a, std::uint64_t b, const char* c = "");

// --- I/O ports ------------------------------------------------------------------------------------

bool PortRead(std::uint16_t port, std::uint8_t size, std::uint32_t& value);
bool PortWrite(std::uint16_t port, std::uint32_t value, std::uint8_t size);
// Writes one byte with EAX, EBX, ECX, EDX, ESI, EDI and EBP loaded from the
// seven words (the byte replaces AL, the port DX), as a software SMI wants;
// the words receive what the registers hold after the write (the SMI has
// been handled when the instruction completes).
bool PortWriteWithRegisters(std::uint16_t port, std::uint8_t value, std::uint32_t words[7]);

// --- physical memory -----------------------------------------------------------------------------

// Whether /proc/iomem names the range as memory (RAM, ACPI tables, firmware
// reserved areas, ROM): those are mapped cached; everything else is device
// registers and is mapped with O_SYNC (uncached), as the registers need.
bool IsMemoryRange(std::uint64_t address, std::uint64_t length);
void* Map(std::uint64_t address, std::uint32_t length, void** handle);
bool Unmap(void* handle, void* linear);

// The pool of physically contiguous memory for allocations: the range the
// kernel command line reserves with memmap=SIZE$ADDRESS.
struct Pool {
    std::uint64_t base = 0, size = 0;
};
Pool PoolFromCommandLine(const std::string& cmdline);
// A zeroed block of the pool; 0 when there is no pool or no room.
std::uint64_t Allocate(std::uint32_t size, void** handle);
bool Free(void* handle);

// --- MSRs -------------------------------------------------------------------------------------------

// Of the processor the calling thread runs on.
bool MsrRead(std::uint32_t index, std::uint64_t& value);
bool MsrWrite(std::uint32_t index, std::uint64_t value);

// --- firmware tables and trace ------------------------------------------------------------------

// GetSystemFirmwareTable: 'ACPI' tables from /sys/firmware/acpi/tables (the
// first of a signature), 'RSMB' as the raw SMBIOS data; the size of the
// table, copied only when it fits; 0 when there is none.
std::uint32_t FirmwareTable(std::uint32_t provider, std::uint32_t id, void* buffer, std::uint32_t size);

// When a Sleep of `ms` is due to end, in nanoseconds of the monotonic clock.
// The plug-in polls with Sleep(1) (the global lock's enable wait is up to
// 10000 of them). Each sleep of the kernel overshoots by its timer slack and
// the wake-up, some 50 to 150 us, which over 10000 polls adds a second or
// more to a wait the plug-in means as 10 s. A sleep that follows the previous
// one's end by less than 10 ms is laid end to end with it, so a poll of n
// sleeps of 1 ms takes n ms (a late wake-up is made up by the next sleeps);
// a sleep after longer work starts from now.
std::uint64_t NextSleepDeadline(std::uint64_t now, std::uint64_t previousDeadline, std::uint32_t ms);

void DebugOutput(const char* text);
std::vector<std::string> DebugLines();

}  // namespace hostdrv
