// Reading the files a user or another program may have put in a tool's way.
// The board's own files (its state and flash image) are read only as regular
// files, never through a link, so a FIFO, a device, a folder or a link
// planted under the name is an error naming it instead of a read that never
// ends. A file the user names on the command line (a capsule, a profile, an
// import or token file) may be a link the user made, or a pipe such as a
// shell's <(...), but never a device, a socket or a folder. Either is refused
// once it holds more than its kind can, a regular file before it is read;
// JSON nested deeper than any file of the tools is refused before it is
// parsed. Header-only: the Windows tools, which compile nothing of the board,
// use it too.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(O_LARGEFILE)
#define O_LARGEFILE 0
#endif
#endif

namespace vboard {

// The deepest nesting of arrays and objects a file of the tools is read with
// (their own files nest a few levels).
constexpr int JSON_DEPTH_LIMIT = 64;

enum class FileOrigin {
    BOARD,   // a file of the board state folder
    USER,    // a file the user named
};

// Reads `path` whole. `limit` is the most bytes a file of its kind holds and
// `kind` names it for the refusal ("a capsule"). Throws std::runtime_error
// with a message that names the file.
inline std::vector<unsigned char> ReadRegularFile(const std::string& path, std::uint64_t limit,
                                                  const std::string& kind = "such a file",
                                                  FileOrigin origin = FileOrigin::BOARD) {
    auto tooLarge = [&](std::uint64_t size) {
        return std::runtime_error(path + " is " + std::to_string(size) + " bytes, more than " + kind + " holds (" +
                                  std::to_string(limit) + " bytes)");
    };
#if !defined(_WIN32)
    // O_NONBLOCK: opening a FIFO does not wait for a writer; it is refused
    // below. O_LARGEFILE and the 64-bit stat: a 32-bit tool sees the size of
    // a file beyond 2 GiB, to refuse it.
#if defined(__GLIBC__)
    using Stat = struct stat64;
    auto statOf = [](int fd, Stat* st) { return ::fstat64(fd, st); };
#else
    using Stat = struct stat;
    auto statOf = [](int fd, Stat* st) { return ::fstat(fd, st); };
#endif
    const int follow = origin == FileOrigin::BOARD ? O_NOFOLLOW : 0;
    int fd = ::open(path.c_str(), O_RDONLY | follow | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0) {
        int error = errno;
        struct stat st{};
        if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw std::runtime_error(path + " is a link; it is not read through one");
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(error));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Stat st{};
    if (statOf(fd, &st) != 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw std::runtime_error(path + " is a folder, not a file");
    const bool pipe = origin == FileOrigin::USER && S_ISFIFO(st.st_mode);
    if (!S_ISREG(st.st_mode) && !pipe)
        throw std::runtime_error(path + " is not a regular file (a FIFO, a device or a socket)");
    if (!pipe && static_cast<std::uint64_t>(st.st_size) > limit) throw tooLarge(static_cast<std::uint64_t>(st.st_size));
    // A pipe is read as it comes (its writer is there, or it ends at once),
    // and only one byte past the limit.
    if (pipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::uint64_t want = pipe ? limit + 1 : static_cast<std::uint64_t>(st.st_size);
    std::vector<unsigned char> data(static_cast<size_t>(pipe ? std::min<std::uint64_t>(want, 1 << 16) : want));
    size_t done = 0;
    for (;;) {
        if (done == data.size()) {
            if (!pipe || done >= want) break;
            data.resize(static_cast<size_t>(std::min<std::uint64_t>(want, 2 * static_cast<std::uint64_t>(done))));
        }
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;   // the end (a file that shrank meanwhile, a pipe's writer that closed)
        done += static_cast<size_t>(n);
    }
    data.resize(done);
    if (done > limit)
        throw std::runtime_error(path + " holds more than " + kind + " holds (" + std::to_string(limit) + " bytes)");
    return data;
#else
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec) throw std::runtime_error("cannot read " + path + ": " + ec.message());
    if (fs::is_symlink(status) && origin == FileOrigin::BOARD)
        throw std::runtime_error(path + " is a link; it is not read through one");
    if (fs::is_symlink(status)) status = fs::status(path, ec);
    if (fs::is_directory(status)) throw std::runtime_error(path + " is a folder, not a file");
    if (!fs::is_regular_file(status)) throw std::runtime_error(path + " is not a regular file (a device or a pipe)");
    std::uint64_t size = fs::file_size(path, ec);
    if (ec) throw std::runtime_error("cannot read " + path + ": " + ec.message());
    if (size > limit) throw tooLarge(size);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<unsigned char> data(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(size));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
#endif
}

// The deepest nesting of arrays and objects in JSON text (strings skipped).
inline int JsonDepth(const std::string& text) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Parses the JSON text of `path`; nlohmann::json::parse_error as the parser
// throws it, or std::runtime_error naming the file when it nests too deep.
inline nlohmann::json ParseJsonOf(const std::string& path, const std::string& text) {
    if (JsonDepth(text) > JSON_DEPTH_LIMIT)
        throw std::runtime_error(path + " nests arrays and objects deeper than " + std::to_string(JSON_DEPTH_LIMIT) +
                                 " levels");
    return nlohmann::json::parse(text);
}

}  // namespace vboard
