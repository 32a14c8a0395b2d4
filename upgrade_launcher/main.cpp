// swapstart <installer> <client file name> [<client pid> | <pid> <any>]
#include "posix_system.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    swapstart::PosixSystem system;
    return swapstart::RunSwapstart(args, system);
}
