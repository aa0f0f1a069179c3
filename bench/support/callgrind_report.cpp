/*
 * Adds up, for the labelled sections that callgrind dumped, the whole instruction count and the
 * part spent in given source folders. ReadCallgrindSections walks each profile line by line and
 * remembers whether the current function's file lies in one of those folders, which decides where
 * the cost lines after it go. Callgrind shortens repeated file names to numbers, so Resolve keeps
 * a name table that lasts for one profile.
 */
#include "support/callgrind_report.h"

#include <cctype>
#include <filesystem>
#include <fstream>

namespace bench {

namespace {

// "fl=(12) /path" names file 12; a later "fl=(12)" refers back to it.
std::string Resolve(std::map<std::string, std::string>& names, const std::string& value) {
    // A value without a leading bracket is a plain name. In "(12) /a/b.cpp" the bracket closes at
    // index 3, so the key is "(12)" and the name starts at index 5, past the space.
    if (value.empty() || value[0] != '(') return value;
    size_t close = value.find(')');
    std::string id = value.substr(0, close + 1);
    if (close + 1 < value.size()) names[id] = value.substr(close + 2);
    return names[id];
}

bool IsCostLine(const std::string& line) {
    return !line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' || line[0] == '-' ||
                             line[0] == '*');
}

}  // namespace

std::map<std::string, SectionCount> ReadCallgrindSections(const std::string& folder,
                                                          const std::vector<std::string>& ownFolders) {
    std::map<std::string, SectionCount> out;
    std::error_code error;
    if (folder.empty() || !std::filesystem::is_directory(folder, error)) return out;
    const std::string trigger = "desc: Trigger: Client Request: ";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::string line, label;
        SectionCount count;
        bool haveTotal = false, afterCall = false, ownFile = false;
        std::map<std::string, std::string> files;
        while (std::getline(in, line)) {
            if (line.rfind(trigger, 0) == 0) label = line.substr(trigger.size());
            // "summary:" (and "totals:" in newer formats) holds the event sums; Ir comes first.
            if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
                count.total = std::stoull(line.substr(line.find(':') + 1));
                haveTotal = true;
                continue;
            }
            if (line.rfind("fl=", 0) == 0) {
                std::string file = Resolve(files, line.substr(3));
                ownFile = false;
                for (const auto& folderPrefix : ownFolders) ownFile |= file.rfind(folderPrefix, 0) == 0;
                continue;
            }
            // A file number may get its name on one of these lines first, so they have to be
            // resolved too. They leave ownFile alone: inlined code counts for the file of the
            // function that holds it.
            if (line.rfind("fi=", 0) == 0 || line.rfind("fe=", 0) == 0 || line.rfind("cfi=", 0) == 0 ||
                line.rfind("cfl=", 0) == 0) {
                Resolve(files, line.substr(line.find('=') + 1));
                continue;
            }
            if (line.rfind("calls=", 0) == 0) {
                afterCall = true;   // the next cost line is the call's inclusive cost
                continue;
            }
            if (IsCostLine(line)) {
                // The cost after "calls=" includes everything the callee ran, so it is no self
                // cost. A self line "16 120" adds 120.
                if (!afterCall && ownFile) {
                    size_t space = line.find(' ');
                    if (space != std::string::npos) count.own += std::stoull(line.substr(space + 1));
                }
                afterCall = false;
            }
        }
        if (label.empty() || !haveTotal) continue;
        auto it = out.find(label);
        if (it == out.end() || count.total < it->second.total) out[label] = count;
    }
    return out;
}

}  // namespace bench
