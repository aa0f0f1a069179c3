// Byte data as text in the board state and in boardctl's views: compact hex
// strings ("00a5ff") and rows of 16 bytes keyed by their offset.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace vboard {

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

// Throws std::invalid_argument on anything but pairs of hex digits.
inline std::vector<u8> ParseHexString(const std::string& text) {
    if (text.size() % 2) throw std::invalid_argument("hex data needs two digits per byte");
    auto digit = [&](char c) -> u8 {
        if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<u8>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
        throw std::invalid_argument("not hex: " + text.substr(0, 16));
    };
    std::vector<u8> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<u8>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    return out;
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
