/*
 * Builds the folder path from an absolute XDG_RUNTIME_DIR or else the temp folder, trims trailing
 * slashes, and answers empty when MakePrivateFolder refuses the path.
 */
#include "update_folder.h"

#include <cstdlib>

#include "system/private_folder.h"

namespace platform {

std::string PrivateUpdateFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string path = runtime && *runtime == '/' ? std::string(runtime) + "/talvoro-update"
                                                  : UserTempFolder("talvoro-update");
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return MakePrivateFolder(path) ? path : std::string();
}

}  // namespace platform
