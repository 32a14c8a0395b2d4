// PTZ commands: passed to the device as they are; the device decides what
// each code does and refuses codes and channels it does not have.
#include "internal.h"
#include "library.h"
#include "session.h"

namespace tarnlink {

int PtzControl(int login, int channel, int command, int p1, int p2, int p3, int p4)
{
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    return session->Request(wire::kPtzControl, wire::Body(wire::PtzRequest{channel, command, {p1, p2, p3, p4}}));
}

}  // namespace tarnlink
