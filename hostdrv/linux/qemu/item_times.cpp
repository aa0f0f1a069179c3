// In the emulator's guest, beside tweakctl: loads the plug-in over the driver
// and reads every item once, timing the load and each get on the monotonic
// clock. One line each: "load SECONDS", "get ID STATUS SECONDS".
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "dialhub/dialhub.h"
#include "seam/platform.h"

namespace {
double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
struct Request {
    i32 status = -1;
    u32 host1 = 0;
    i32 value = 0;
    u32 action = 0;
    u32 host4 = 0, host5 = 0, blockSize = 0;
    u8* block = nullptr;
};
}  // namespace

int main(int, char** argv) {
    std::string self = argv[0];
    std::string dir = self.substr(0, self.rfind('/') + 1);
    double t0 = Now();
    if (!dlopen((dir + "libtweaklink32.so").c_str(), RTLD_NOW)) {
        std::printf("load failed: %s\n", dlerror());
        return 1;
    }
    std::printf("load %.3f\n", Now() - t0);
    for (u32 i = 0; i < DialhubItemCount(); ++i) {
        DescribeFn describe = nullptr;
        RequestFn get = nullptr, set = nullptr;
        DialhubItem(i, &describe, &get, &set);
        u32 d[10] = {};
        describe(d);
        Request r;
        double t = Now();
        get(reinterpret_cast<ItemRequest*>(&r));
        std::printf("get %08X %X %.3f\n", d[0], static_cast<u32>(r.status), Now() - t);
        std::fflush(stdout);
    }
    return 0;
}
