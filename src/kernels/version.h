// The load's version check, as a pure function of the running interpreter's
// version text, so that it can be exercised without a second build.
#pragma once

#include <cstdio>
#include <string>

namespace kernels {

// Reads "major.minor" at the start of a version text such as
// "3.10.13 (main, ...)". Returns false when it does not start that way.
inline bool parse_major_minor(const char* version, int* major, int* minor) noexcept {
    int values[2] = {0, 0};
    const char* p = version;
    for (int part = 0; part < 2; ++part) {
        if (*p < '0' || *p > '9') return false;
        int v = 0;
        while (*p >= '0' && *p <= '9') {
            if (v > 100000) return false;
            v = v * 10 + (*p++ - '0');
        }
        values[part] = v;
        if (part == 0 && *p++ != '.') return false;
    }
    *major = values[0];
    *minor = values[1];
    return true;
}

// When the running version (read from runtime_version) differs from the one
// the module was compiled for, fills *message with the warning's text, cut to
// 199 characters, and returns true. An unreadable version text counts as
// 0.0, so it warns rather than passing unnoticed.
inline bool version_mismatch(const char* runtime_version, int compiled_major, int compiled_minor,
                             const char* module_name, std::string* message) {
    int major = 0;
    int minor = 0;
    if (!parse_major_minor(runtime_version, &major, &minor)) major = minor = 0;
    if (major == compiled_major && minor == compiled_minor) return false;
    char text[200];
    std::snprintf(text, sizeof text,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  compiled_major, compiled_minor, module_name, "does not match", major, minor);
    *message = text;
    return true;
}

}  // namespace kernels
