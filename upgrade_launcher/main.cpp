// swapstart <installer> <client file name> [<client pid> | <pid> <any>]
#include "posix_system.h"

#include <unistd.h>

int main(int argc, char** argv)
{
    // A session of its own: the launcher outlives the client's session and
    // terminal, which close while it works.
    setsid();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    swapstart::PosixSystem system;
    return swapstart::RunSwapstart(args, system);
}
