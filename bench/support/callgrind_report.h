// Instruction counts of the sections a callgrind run dumped (one profile file
// per section, named by its label in the file's "desc: Trigger:" line).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bench {

// Label -> instructions executed (the smallest count when a label occurs more
// than once). Empty when the folder holds no profiles.
std::map<std::string, std::uint64_t> ReadCallgrindSections(const std::string& folder);

}  // namespace bench
