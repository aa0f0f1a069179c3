// The stand-in host library behind Register, and its read-back interface for
// hosts: how many items were registered and the three callbacks of each, in
// registration order.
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
// Forgets every registration (a host that unloads and loads the plug-in again).
DIALHUB_API void HOST_API DialhubReset(void);
}
