/*
 * Runs the server through ChildProcess and learns its port by searching the collected output for a
 * fixed text and parsing the digits behind it.
 */
#include "cantorel_daemon.h"

#include <cstdlib>

namespace testsupport {

namespace {

std::map<std::string, std::string> Merged(const std::filesystem::path& home,
                                          const std::map<std::string, std::string>& extra)
{
    // The caller's entries are written last, so extra can replace even the three folder variables
    // set here.
    std::map<std::string, std::string> env = CantorelDaemon::Environment(home);
    for (const auto& [k, v] : extra)
        env[k] = v;
    return env;
}

}  // namespace

std::map<std::string, std::string> CantorelDaemon::Environment(const std::filesystem::path& home)
{
    return {{"CANTOREL_HOME", home.string()}, {"XDG_RUNTIME_DIR", home.string()}, {"TMPDIR", home.string()}};
}

CantorelDaemon::CantorelDaemon(const std::filesystem::path& home, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& extra_env)
    : process_(std::string(TALVORO_BIN_DIR) + "/cantorel", args, Merged(home, extra_env))
{
}

uint16_t CantorelDaemon::WaitStarted(int seconds)
{
    return WaitPort("started: Schedora on 127.0.0.1:", seconds);
}

uint16_t CantorelDaemon::WaitListening(int seconds)
{
    return WaitPort("listening on 127.0.0.1:", seconds);
}

uint16_t CantorelDaemon::WaitPort(const std::string& line, int seconds)
{
    // False also when the process ends without printing the line, so a failed start gives 0
    // without using up the whole timeout.
    if (!process_.WaitOutput(line, seconds))
        return 0;
    const std::string log = process_.Output();
    const size_t at = log.find(line);
    return at == std::string::npos ? 0 : uint16_t(std::atoi(log.c_str() + at + line.size()));
}

}  // namespace testsupport
