// The host library behind Register, and its read-back interface for hosts:
// how many items were registered and the three callbacks of each, in
// registration order. On Linux it is the tests' stand-in; on Windows it is the
// host side that tweakctl.exe links and ships (without the test-only reset).
#pragma once
#include "seam/platform.h"

#if defined(_WIN32)
#if defined(DIALHUB_EXPORTS)
#define DIALHUB_API __declspec(dllexport)
#else
#define DIALHUB_API __declspec(dllimport)
#endif
#else
#define DIALHUB_API __attribute__((visibility("default")))
#endif

extern "C" {
DIALHUB_API u32 HOST_API DialhubItemCount(void);
// Returns 1 and the callbacks of item `index`, 0 when there is no such item.
DIALHUB_API i32 HOST_API DialhubItem(u32 index, DescribeFn* describe, RequestFn* get, RequestFn* set);
#if defined(DIALHUB_TEST_EXPORTS)
// Test-only: forgets every registration (a test that unloads and loads the
// plug-in again). A shipped host keeps what the plug-in registered at load.
DIALHUB_API void HOST_API DialhubReset(void);
#endif
}
