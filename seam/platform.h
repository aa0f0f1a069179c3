// The product's only view of its platform: the functions it imports from the
// host library (dialhub), the driver library (PIOX) and the operating system
// (kernel32), and the processor's CPUID. On Windows these are the real DLLs and
// the CPUID instruction; on Linux they are shared libraries of the same names,
// and CPUID is one more import of libkernel32.so.
#pragma once

#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

#if UINTPTR_MAX == 0xFFFFFFFFu
using PhysAddr = u32;
#else
using PhysAddr = u64;
#endif
using Handle = void*;

#if defined(_WIN32) && !defined(_WIN64)
#define PLATFORM_API __stdcall
#define HOST_API __cdecl
#else
#define PLATFORM_API
#define HOST_API
#endif

#if defined(_WIN32) && !defined(SEAM_STANDIN)
#define SEAM_IMPORT __declspec(dllimport)
#else
#define SEAM_IMPORT
#endif

// Seven general-register values that SetPortValReg loads before the port write.
struct PioxRegisters {
    u32 word[7];
};
static_assert(sizeof(PioxRegisters) == 28, "PioxRegisters is seven 32-bit words");

// Progress record of the update library, handed to the host's callback.
#pragma pack(push, 1)
struct FlashProgress {
    u32 bufferLow;   // low half of the flash data buffer's physical address
    u32 offset;      // flash offset of the current operation
    u32 length;      // its length in bytes
    u32 checkWord;   // NOT of the 32-bit sum of the last written data
    u8 command;      // command value of the current operation
};
#pragma pack(pop)
static_assert(sizeof(FlashProgress) == 17, "FlashProgress is 17 packed bytes");

struct ItemRequest;
using DescribeFn = void(HOST_API*)(u32 descriptor[10]);
using RequestFn = ItemRequest*(HOST_API*)(ItemRequest*);

extern "C" {

// dialhub
SEAM_IMPORT void HOST_API Register(DescribeFn describe, RequestFn get, RequestFn set);

// PIOX
SEAM_IMPORT i32 PLATFORM_API GetPortVal(u16 port, u32* value, u8 size);
SEAM_IMPORT i32 PLATFORM_API SetPortVal(u16 port, u32 value, u8 size);
SEAM_IMPORT i32 PLATFORM_API SetPortValReg(u16 port, u32 value, u8 size, PioxRegisters registers);
SEAM_IMPORT PhysAddr PLATFORM_API AllocatePhysMemory(u32 size, Handle* allocation);
SEAM_IMPORT i32 PLATFORM_API FreePhysMemory(Handle allocation);
SEAM_IMPORT void* PLATFORM_API MapPhysToLin(PhysAddr address, u32 length, Handle* mapping);
SEAM_IMPORT i32 PLATFORM_API UnmapPhysicalMemory(Handle mapping, void* linear);
SEAM_IMPORT i32 PLATFORM_API PIOX_ReadMSR(u32 index, u64* value);
SEAM_IMPORT i32 PLATFORM_API PIOX_WriteMSR(u32 index, u64 value);
SEAM_IMPORT void PLATFORM_API SEG32_CALLBACK(uintptr_t callback, FlashProgress progress);

}  // extern "C"

#if defined(_WIN32)
// kernel32 is the operating system's own. The product declares the few
// functions it imports; the test bench uses the system's header.
#if defined(SEAM_STANDIN) || defined(_WINDOWS_)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
extern "C" {
__declspec(dllimport) void __stdcall OutputDebugStringA(const char* text);
__declspec(dllimport) unsigned long __stdcall GetTickCount(void);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
__declspec(dllimport) void* __stdcall GetCurrentThread(void);
__declspec(dllimport) uintptr_t __stdcall SetThreadAffinityMask(void* thread, uintptr_t mask);
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
}
#endif
using GetSystemFirmwareTableFn = u32(__stdcall*)(u32 provider, u32 id, void* buffer, u32 size);

inline void PlatformCpuid(u32 function, u32 subfunction, u32 registers[4]) {
    u32 a, b, c, d;
    __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(function), "c"(subfunction));
    registers[0] = a;
    registers[1] = b;
    registers[2] = c;
    registers[3] = d;
}
#else
extern "C" {
void OutputDebugStringA(const char* text);
u32 GetTickCount(void);
void Sleep(u32 ms);
Handle GetCurrentThread(void);
uintptr_t SetThreadAffinityMask(Handle thread, uintptr_t mask);
Handle LoadLibraryA(const char* name);
void* GetProcAddress(Handle module, const char* name);
u32 GetSystemFirmwareTable(u32 provider, u32 id, void* buffer, u32 size);
void Cpuid(u32 function, u32 subfunction, u32 registers[4]);
}
using GetSystemFirmwareTableFn = u32 (*)(u32 provider, u32 id, void* buffer, u32 size);

inline void PlatformCpuid(u32 function, u32 subfunction, u32 registers[4]) {
    Cpuid(function, subfunction, registers);
}
#endif
