// Instruction counts of the sections a callgrind run dumped (one profile file
// per section, named by its label in the file's "desc: Trigger:" line).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct SectionCount {
    std::uint64_t total = 0;   // every instruction of the section
    std::uint64_t own = 0;     // those in functions of the source folders asked for
};

// Label -> counts (the smallest total when a label occurs more than once).
// `ownFolders` are path prefixes of the code whose own (self) instructions are
// counted apart, the product's source folders say. Empty when the folder holds
// no profiles.
std::map<std::string, SectionCount> ReadCallgrindSections(const std::string& folder,
                                                          const std::vector<std::string>& ownFolders = {});

}  // namespace bench
