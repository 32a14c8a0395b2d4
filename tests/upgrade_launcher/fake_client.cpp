// Stand-in for the client program in the launcher's process tests.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

volatile sig_atomic_t g_term = 0;
void OnTerm(int) { g_term = 1; }

void Log(const std::string& line)
{
    std::ofstream("client.log", std::ios::app) << line << '\n';
}

}  // namespace

int main()
{
    Log("started " + std::to_string(getpid()));
    // Without a hold file the client ends right after logging its start.
    std::ifstream hold("hold");
    if (!hold)
        return 0;
    std::string mode;
    hold >> mode;
    // Set before "holding" is logged, because whoever waits for that line may send SIGTERM at
    // once.
    signal(SIGTERM, mode == "stubborn" ? SIG_IGN : OnTerm);
    Log("holding " + std::to_string(getpid()));
    // At most 3000 x 10 ms = 30 s, so a forgotten client ends by itself.
    for (int i = 0; i < 3000 && !g_term; ++i)
        usleep(10000);
    Log(g_term ? "terminated" : "timed out");
    return 0;
}
