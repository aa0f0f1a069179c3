#include "tweakctl/serve_secret.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace serve {

std::string NewSecret() {
    unsigned char bytes[32];
#if defined(_WIN32)
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("no random bytes for the secret");
#else
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes for the secret");
        }
        got += static_cast<std::size_t>(n);
    }
#endif
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

std::string DefaultSecretFile(const std::string& dir, int port) {
#if defined(_WIN32)
    const char* separator = "\\";
#else
    const char* separator = "/";
#endif
    return dir + separator + "serve-" + std::to_string(port) + ".secret";
}

std::string LocalDataDir() {
    const char* base = std::getenv("LOCALAPPDATA");
    if (!base || !*base) throw std::runtime_error("no LOCALAPPDATA folder for the secret file: give --secret-file");
    std::string dir = std::string(base) + "\\tweakctl";
#if defined(_WIN32)
    CreateDirectoryA(dir.c_str(), nullptr);
#endif
    return dir;
}

SecretFile::SecretFile(std::string path, const std::string& secret) : path_(std::move(path)) {
    std::string line = secret + "\n";
#if defined(_WIN32)
    DeleteFileA(path_.c_str());
    HANDLE h = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write the secret file " + path_);
    DWORD wrote = 0;
    bool ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr) && wrote == line.size();
    CloseHandle(h);
#else
    ::unlink(path_.c_str());
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write the secret file " + path_);
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
#endif
    if (!ok) {
        Remove();
        throw std::runtime_error("cannot write the secret file " + path_);
    }
}

SecretFile::~SecretFile() { Remove(); }

void SecretFile::Remove() {
#if defined(_WIN32)
    DeleteFileA(path_.c_str());
#else
    ::unlink(path_.c_str());
#endif
}

}  // namespace serve
