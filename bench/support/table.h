// Tables printed as Markdown, so that a run's output can go into the README as
// it stands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class Table {
public:
    // A column name ending in ">" is right-aligned (the ">" is not printed).
    explicit Table(std::vector<std::string> columns);
    void Add(std::vector<std::string> row);
    void Print() const;

private:
    std::vector<std::string> columns_;
    std::vector<bool> right_;
    std::vector<std::vector<std::string>> rows_;
};

// Number formats for the cells.
std::string Num(std::uint64_t value);                 // 12345
std::string Fixed(double value, int decimals);        // 1.23
std::string Ratio(double numerator, double denominator);  // "1.04x", or "-" without a floor
std::string Micros(std::uint64_t ns);                 // nanoseconds as microseconds, "12.3"
std::string Millis(std::uint64_t ns);                 // nanoseconds as milliseconds, "12.3"
std::string Hex(std::uint32_t value, int digits = 8); // 0x00060001

}  // namespace bench
