// Typical and worst-case timings of common 32 MB-class SPI NOR parts, from the
// AC characteristics of their datasheets: tSE is the 4 KB sector erase, tPP the
// program of one 256-byte page (a 4 KB block takes 16 page programs). The
// update benchmark and flashctl's estimates use the same table.
#pragma once

#include <cstdint>

namespace bench {

struct NorTiming {
    const char* part;
    double sectorEraseTypMs, sectorEraseMaxMs;
    double pageProgramTypMs, pageProgramMaxMs;
    std::uint32_t pageSize;
    const char* source;
};
constexpr NorTiming NOR_TIMINGS[] = {
    {"W25Q256JV (256 Mbit)", 45.0, 400.0, 0.4, 3.0, 256, "W25Q256JV datasheet, AC electrical characteristics: tSE, tPP"},
};

}  // namespace bench
