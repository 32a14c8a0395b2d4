// The table of 16 parse handles.
#pragma once

#include "parse_methods.h"
#include "template/THandleTable.h"

namespace Parse {

using CParseManager = MediaStream::THandleTable<IParseMethod, 16>;

// The one manager of the library, made on first use.
CParseManager& Manager();

}  // namespace Parse
