// The simulated device most client tests log in to: in process, on a free
// port, without its probe and web sides, one account admin/secret, playing
// the fixture clips. Tests that include this link devsim_core.
#pragma once

#include <string>

#include "devsim.h"

namespace client_test {

inline devsim::Options LocalDevsimOptions(int channels)
{
    devsim::Options o;
    o.port = 0;
    o.probe = false;
    o.web = false;
    o.accounts = {{"admin", "secret"}};
    o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
    o.channel_count = channels;
    return o;
}

}  // namespace client_test
