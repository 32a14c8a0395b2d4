// The client's side of the media-file player library Cinevok (imported:
// libCinevok.so beside the program): its functions come from cinevok.h;
// here the mapping of its results to the client's error codes.
#pragma once

#include <cinevok.h>

namespace talvoro {

// 0 -> 0; 2 -> -58; 3 -> -61; 4, 5, 10, 11 -> -23; 6, 7 -> -59; 8 -> -22;
// 9 -> -60; 12 -> -31; any other -> -34.
int CinevokResultToAppError(int code);

}  // namespace talvoro
