// The access token of the board's guarded items, as every tool takes it: from
// a file the user names (never from the command line), read as any file the
// user names is (a regular file or a pipe, never a folder or a device) and at
// most TOKEN_FILE_LIMIT bytes. A token file other users can reach is read all
// the same, with a warning: the token opens every guarded item.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "common/cli.h"
#include "machine/file_read.h"

namespace cli {

constexpr std::uint64_t TOKEN_FILE_LIMIT = 64 * 1024;

inline std::vector<unsigned char> ReadTokenFile(const std::string& path) {
    std::vector<unsigned char> token;
    try {
        token = vboard::ReadRegularFile(path, TOKEN_FILE_LIMIT, "a token file", vboard::FileOrigin::USER);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("cannot read the token file: ") + e.what());
    }
#if !defined(_WIN32)
    struct stat st{};
    if (!Global().json && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
        std::fprintf(stderr, "%s: warning: other users can reach the token file %s (chmod 600 it)\n", Tool().c_str(),
                     path.c_str());
#endif
    return token;
}

}  // namespace cli
