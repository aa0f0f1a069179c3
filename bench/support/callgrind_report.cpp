#include "support/callgrind_report.h"

#include <filesystem>
#include <fstream>

namespace bench {

std::map<std::string, std::uint64_t> ReadCallgrindSections(const std::string& folder) {
    std::map<std::string, std::uint64_t> out;
    std::error_code error;
    if (folder.empty() || !std::filesystem::is_directory(folder, error)) return out;
    const std::string trigger = "desc: Trigger: Client Request: ";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::string line, label;
        std::uint64_t total = 0;
        bool haveTotal = false;
        while (std::getline(in, line)) {
            if (line.rfind(trigger, 0) == 0) label = line.substr(trigger.size());
            // "summary:" (and "totals:" in newer formats) holds the event sums; Ir comes first.
            if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
                total = std::stoull(line.substr(line.find(':') + 1));
                haveTotal = true;
            }
        }
        if (label.empty() || !haveTotal) continue;
        auto it = out.find(label);
        if (it == out.end() || total < it->second) out[label] = total;
    }
    return out;
}

}  // namespace bench
