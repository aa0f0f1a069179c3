// Numbers and bytes as text in the board state and in boardctl's views:
// register values as "0x" and upper-case hex digits, byte data as compact hex
// strings ("00a5ff") and as rows of 16 bytes keyed by their offset.
#pragma once

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace vboard {

// At least `digits` digits.
inline std::string HexText(u64 value, int digits = 2) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}

inline std::string HexString(const u8* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The value of one hex digit (either case), or -1.
inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of pairs of hex digits; nothing for any other text.
inline std::optional<std::vector<u8>> HexBytes(const std::string& text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<u8> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<u8>(hi << 4 | lo);
    }
    return out;
}

// Throws std::invalid_argument on anything but pairs of hex digits.
inline std::vector<u8> ParseHexString(const std::string& text) {
    if (text.size() % 2) throw std::invalid_argument("hex data needs two digits per byte");
    std::optional<std::vector<u8>> bytes = HexBytes(text);
    if (!bytes) throw std::invalid_argument("not hex: " + text.substr(0, 16));
    return std::move(*bytes);
}

// {"00": "11 22 ...", "10": ...}: 16 bytes a row.
inline json HexRows(const u8* data, std::size_t n) {
    json rows = json::object();
    for (std::size_t row = 0; row < n; row += 16) {
        std::string line;
        char cell[4];
        for (std::size_t i = row; i < row + 16 && i < n; ++i) {
            std::snprintf(cell, sizeof cell, i == row ? "%02x" : " %02x", data[i]);
            line += cell;
        }
        char label[24];
        std::snprintf(label, sizeof label, "%02zx", row);
        rows[label] = line;
    }
    return rows;
}

}  // namespace vboard
