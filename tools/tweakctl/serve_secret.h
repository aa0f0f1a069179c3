// The service's per-start secret for sets: drawn from the system's random
// source and kept in a file only its owner can read, for as long as the
// service runs. The system calls live here, apart from the plug-in's
// declarations.
#pragma once

#include <string>

namespace serve {

// 32 random bytes as 64 hex digits.
std::string NewSecret();

// DIR/serve-PORT.secret: one file per port, so that two services on one
// board never share, nor remove, each other's.
std::string DefaultSecretFile(const std::string& dir, int port);
// %LOCALAPPDATA%\tweakctl, made when missing (Windows).
std::string LocalDataDir();

// Written when made, once the port is this service's: a file of that name
// left by an earlier run that could not remove it (it was killed) is stale
// and replaced, never followed through a link. Removed when destroyed, so on
// every way out of the service that unwinds.
class SecretFile {
public:
    SecretFile(std::string path, const std::string& secret);
    ~SecretFile();
    SecretFile(const SecretFile&) = delete;
    SecretFile& operator=(const SecretFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    void Remove();
    std::string path_;
};

}  // namespace serve
