// Library entry: on process attach every registration chain runs, on the
// loader's thread, before the host can call any item.
#include "core/registration.h"

#if defined(_WIN32)
#define PLUGIN_EXPORT __declspec(dllexport)
#else
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

namespace tweaklink {
namespace {
constexpr u32 REASON_PROCESS_ATTACH = 1;
}
}  // namespace tweaklink

// The entry points keep C names at global scope: the loader and the hosts find
// them by those names.
extern "C" {

#if defined(_WIN32)
int __stdcall DllMain(void* module, u32 reason, void* reserved) {
    (void)module;
    (void)reserved;
    if (reason == tweaklink::REASON_PROCESS_ATTACH) tweaklink::RunRegistrationChains();
    return 1;
}
#else
__attribute__((constructor)) static void PluginAttach() { tweaklink::RunRegistrationChains(); }
#endif

// Kept for hosts that look these names up; they do nothing. The exported names
// are "main", "mainA" and "mainW" (a .def file on Windows, asm labels here).
#if defined(_WIN32)
void HOST_API PluginMain(u32, u32, u32, u32);
void HOST_API PluginMainA(u32, u32, u32, u32);
void HOST_API PluginMainW(u32, u32, u32, u32);
#else
PLUGIN_EXPORT void PluginMain(u32, u32, u32, u32) __asm__("main");
PLUGIN_EXPORT void PluginMainA(u32, u32, u32, u32) __asm__("mainA");
PLUGIN_EXPORT void PluginMainW(u32, u32, u32, u32) __asm__("mainW");
#endif

void HOST_API PluginMain(u32, u32, u32, u32) {}
void HOST_API PluginMainA(u32 a, u32 b, u32 c, u32 d) { PluginMain(a, b, c, d); }
void HOST_API PluginMainW(u32 a, u32 b, u32 c, u32 d) { PluginMain(a, b, c, d); }

}  // extern "C"
