// Drives the load's version check over version texts given on the command
// line: each line of output is the warning text, or "no warning".
//
//     version_check COMPILED_MAJOR COMPILED_MINOR MODULE_NAME VERSION_TEXT...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernels/version.h"

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const int major = std::atoi(argv[1]);
    const int minor = std::atoi(argv[2]);
    for (int i = 4; i < argc; ++i) {
        std::string message;
        if (kernels::version_mismatch(argv[i], major, minor, argv[3], &message)) {
            std::printf("%s\n", message.c_str());
        } else {
            std::printf("no warning\n");
        }
    }
    return 0;
}
