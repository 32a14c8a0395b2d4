// The Schedora records are shared with the client (platform/schedora); the
// recording server names them as its own.
#pragma once

#include "schedora/schedora_records.h"

namespace cantorel {
using namespace schedora;
}  // namespace cantorel
