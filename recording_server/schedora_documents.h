// The Schedora documents are shared with the client (platform/schedora);
// the recording server names their functions as its own.
#pragma once

#include "schedora/schedora_documents.h"
#include "schedora_records.h"
