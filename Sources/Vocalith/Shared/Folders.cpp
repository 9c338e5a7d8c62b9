/*
 * Resolves per-user folders from environment variables, treating empty ones as unset, with fixed
 * fallbacks.
 */
#include "Vocalith/Shared/Folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace vocalith::Folders {

namespace {

const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

}  // namespace

std::filesystem::path home() {
    if (const char* value = nonEmptyEnv("HOME")) return value;
    // Without $HOME, falls back to the password entry of the real user id, and to "/" when even
    // that is missing.
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

std::filesystem::path applicationSupport() {
    // A relative $XDG_DATA_HOME is ignored, like an unset one.
    if (const char* value = nonEmptyEnv("XDG_DATA_HOME"); value != nullptr && value[0] == '/') {
        return value;
    }
    return home() / ".local" / "share";
}

std::filesystem::path modelsRoot() { return applicationSupport() / "Vocalith" / "Models"; }

std::filesystem::path cacheRoot() { return home() / ".cache" / "vocalith"; }

std::filesystem::path temporary() {
    // $TMPDIR is taken as it is, relative or not.
    if (const char* value = nonEmptyEnv("TMPDIR")) return value;
    return "/tmp";
}

}  // namespace vocalith::Folders
