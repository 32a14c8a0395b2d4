// The process-wide table of 256 conversion handles.
#pragma once

#include "converter_methods.h"
#include "template/THandleTable.h"

#include <muxwell.h>

namespace Converter {

using CConverterManager = MediaStream::THandleTable<IConverterMethod, CONVERTER_SLOTS>;

// The one manager of the library, made on first use and released when the
// library is unloaded.
CConverterManager& Manager();

}  // namespace Converter
