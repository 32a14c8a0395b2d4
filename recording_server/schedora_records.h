// The Schedora records are shared with the client (platform/schedora); the
// recording server names them as its own.
#pragma once

#include "schedora/schedora_records.h"

#include <string>

namespace cantorel {
using namespace schedora;

// What names a device's recording folder and its file table ("_" + it).
inline const std::string& SerialOrMac(const ServerDeviceRow& row)
{
    return row.SerialNum.empty() ? row.Mac : row.SerialNum;
}
}  // namespace cantorel
