// The folder of the running program, where its settings, resources and
// companion libraries live. An environment variable (TALVORO_HOME for the
// client, CANTOREL_HOME for the recording server) overrides it, so tests
// can run a program against a folder of their own.
#pragma once

#include <string>

namespace platform {

// override_env may be null. Ends without a trailing '/'.
std::string ProgramDir(const char* override_env = nullptr);

}  // namespace platform
