/*
 * Translates the player library's result codes into the client's error numbers. Several results
 * share one number, so a caller cannot recover the original result from it.
 */
#include "cinevok_binding.h"

namespace talvoro {

int CinevokResultToAppError(int code)
{
    switch (code) {
    case 0:
        return 0;
    case 2:
        return -58;
    case 3:
        return -61;
    case 4:
    case 5:
    case 10:
    case 11:
        return -23;
    case 6:
    case 7:
        return -59;
    case 8:
        return -22;
    case 9:
        return -60;
    case 12:
        return -31;
    default:
        return -34;
    }
}

}  // namespace talvoro
