/*
 * Finds the program's folder from a non-empty environment override or else from the /proc/self/exe
 * link, giving "." when that link cannot be read.
 */
#include "system/program_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

std::string ProgramDir(const char* override_env)
{
    if (override_env) {
        const char* v = std::getenv(override_env);
        if (v && *v) {
            std::string dir(v);
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            return dir;
        }
    }
    std::string exe(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0)
        return ".";
    // readlink adds no terminator, so the string is cut to the returned count; /opt/app/bin then
    // gives /opt/app.
    exe.resize(size_t(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace platform
