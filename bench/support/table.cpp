/*
 * Collects a table in memory and prints it in one go, since a column's width depends on its
 * longest cell. The constructor fixes the columns and their alignment, Add gathers rows, and Print
 * measures, pads and writes everything to standard output. The free functions turn numbers into
 * cell text.
 */
#include "support/table.h"

#include <algorithm>
#include <cstdio>

namespace bench {

Table::Table(std::vector<std::string> columns) {
    for (auto& c : columns) {
        bool right = !c.empty() && c.back() == '>';
        if (right) c.pop_back();
        right_.push_back(right);
        columns_.push_back(c);
    }
}

void Table::Add(std::vector<std::string> row) {
    // Short rows gain empty cells and surplus cells are dropped, so Print can index every row by
    // column.
    row.resize(columns_.size());
    rows_.push_back(std::move(row));
}

void Table::Print() const {
    // At least 3 wide, which leaves a right-aligned column two dashes before the colon in its
    // rule.
    std::vector<size_t> width(columns_.size(), 3);
    for (size_t c = 0; c < columns_.size(); ++c) {
        width[c] = std::max(width[c], columns_[c].size());
        for (const auto& row : rows_) width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out = "|";
        for (size_t c = 0; c < cells.size(); ++c) {
            std::string pad(width[c] - cells[c].size(), ' ');
            out += " " + (right_[c] ? pad + cells[c] : cells[c] + pad) + " |";
        }
        std::puts(out.c_str());
    };
    line(columns_);
    std::string rule = "|";
    for (size_t c = 0; c < columns_.size(); ++c)
        rule += (right_[c] ? " " + std::string(width[c] - 1, '-') + ":" : " " + std::string(width[c], '-')) + " |";
    std::puts(rule.c_str());
    for (const auto& row : rows_) line(row);
    std::puts("");
}

std::string Num(std::uint64_t value) { return std::to_string(value); }

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Ratio(double numerator, double denominator) {
    if (denominator <= 0) return "-";
    return Fixed(numerator / denominator, 2) + "x";
}

// Precision drops from 10 us upwards: 1234 ns gives "1.23", 12345 ns gives "12.3".
std::string Micros(std::uint64_t ns) { return Fixed(static_cast<double>(ns) / 1e3, ns < 10000 ? 2 : 1); }

std::string Millis(std::uint64_t ns) { return Fixed(static_cast<double>(ns) / 1e6, ns < 10000000 ? 2 : 1); }

std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace bench
