// Matchers for the streams the board records, so that a test states the
// sequence it expects: the product's port writes and reads (the call log's
// "out" and "in" records), the software SMIs it raised, the commands the
// flash service carried out on the chip, and any recorded stream's first or
// last few entries.
//
//   EXPECT_THAT(Calls("out"), ElementsAre(PortWrite(0x70, 0x78), PortWrite(0x71, 0)));
//   EXPECT_THAT(PortTraffic(board().CallLog(), 0x70, 0x71), ElementsAre(PortWrite(0x70, 0x0B), PortRead(0x71)));
//   EXPECT_THAT(board().SmiLog(), ElementsAre(Smi(0x20), Smi(0x21), Smi(0x24)));
//   EXPECT_THAT(Flash().CommandLog(), ElementsAre(FlashCommand(0x22), FlashCommand(0x23)));
//   EXPECT_THAT(Last(2, Commands()), ElementsAre("write:1b80028:4", "end"));
#pragma once

#include <gmock/gmock.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/spi_flash.h"
#include "machine/machine.h"

namespace vboard {
// How a failing expectation shows the records.
inline void PrintTo(const CallRecord& c, std::ostream* os) {
    *os << c.kind << " 0x" << std::hex << c.address << " = 0x" << c.value << std::dec;
    if (c.size) *os << " (" << c.size << ")";
}
inline void PrintTo(const Machine::SmiRecord& s, std::ostream* os) {
    *os << "SMI 0x" << std::hex << static_cast<unsigned>(s.command) << std::dec;
}
inline void PrintTo(const SpiFlash::Command& c, std::ostream* os) {
    *os << "flash command 0x" << std::hex << static_cast<unsigned>(c.command) << " at 0x" << c.offset << " length 0x"
        << c.length << std::dec << (c.executed ? "" : " (dropped)");
}
}  // namespace vboard

// A number as the descriptions show it.
template <class T>
std::string StreamHex(T value) {
    std::ostringstream text;
    text << "0x" << std::hex << static_cast<std::uint64_t>(value);
    return text.str();
}

// A write of `value` to I/O port `port`.
MATCHER_P2(PortWrite, port, value, "is a write of " + StreamHex(value) + " to port " + StreamHex(port)) {
    return arg.kind == "out" && arg.address == static_cast<std::uint64_t>(port) &&
           arg.value == static_cast<std::uint64_t>(value);
}
// A write to port `port` with the bits of `mask` set.
MATCHER_P2(PortWriteSetting, port, mask, "is a write to port " + StreamHex(port) + " setting bits " + StreamHex(mask)) {
    return arg.kind == "out" && arg.address == static_cast<std::uint64_t>(port) &&
           (arg.value & static_cast<std::uint64_t>(mask)) == static_cast<std::uint64_t>(mask);
}
// A read of I/O port `port`, whatever it answered, or one that answered
// `value`.
MATCHER_P(PortRead, port, "is a read of port " + StreamHex(port)) {
    return arg.kind == "in" && arg.address == static_cast<std::uint64_t>(port);
}
MATCHER_P2(PortRead, port, value, "is a read of port " + StreamHex(port) + " answering " + StreamHex(value)) {
    return arg.kind == "in" && arg.address == static_cast<std::uint64_t>(port) &&
           arg.value == static_cast<std::uint64_t>(value);
}
// A read of port `port` that answered the bits of `mask` set, or all clear.
MATCHER_P2(PortReadSetting, port, mask, "is a read of port " + StreamHex(port) + " with bits " + StreamHex(mask) + " set") {
    return arg.kind == "in" && arg.address == static_cast<std::uint64_t>(port) &&
           (arg.value & static_cast<std::uint64_t>(mask)) == static_cast<std::uint64_t>(mask);
}
MATCHER_P2(PortReadClearing, port, mask,
           "is a read of port " + StreamHex(port) + " with bits " + StreamHex(mask) + " clear") {
    return arg.kind == "in" && arg.address == static_cast<std::uint64_t>(port) &&
           (arg.value & static_cast<std::uint64_t>(mask)) == 0;
}
// Any access to port `port`, read or write.
MATCHER_P(PortIo, port, "is an access to port " + StreamHex(port)) {
    return (arg.kind == "in" || arg.kind == "out") && arg.address == static_cast<std::uint64_t>(port);
}

// The port accesses of a call log (its "in" and "out" records) in order, all
// of them or those of the ports first..last.
inline std::vector<vboard::CallRecord> PortTraffic(const std::vector<vboard::CallRecord>& calls,
                                                   std::uint16_t first = 0, std::uint16_t last = 0xFFFF) {
    std::vector<vboard::CallRecord> out;
    for (const vboard::CallRecord& c : calls)
        if ((c.kind == "in" || c.kind == "out") && c.address >= first && c.address <= last) out.push_back(c);
    return out;
}

// A software SMI with this command byte.
MATCHER_P(Smi, command, "is SMI " + StreamHex(command)) {
    return arg.command == static_cast<std::uint8_t>(command);
}
// A flash-service command with this command byte (0x20 begin, 0x21 clear NV,
// 0x22 erase, 0x23 write, 0x24 end).
MATCHER_P(FlashCommand, command, "is flash command " + StreamHex(command)) {
    return arg.command == static_cast<std::uint8_t>(command);
}

// The first or the last `n` entries of a recorded stream (all of it when it
// is shorter, so that a count matcher on the result still fails).
template <class T>
std::vector<T> First(size_t n, const std::vector<T>& stream) {
    return std::vector<T>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(std::min(n, stream.size())));
}
template <class T>
std::vector<T> Last(size_t n, const std::vector<T>& stream) {
    return std::vector<T>(stream.end() - static_cast<std::ptrdiff_t>(std::min(n, stream.size())), stream.end());
}
