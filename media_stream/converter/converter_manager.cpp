/*
 * Builds the shared handle table once, even under racing first calls.
 */
#include "converter_manager.h"

namespace Converter {

CConverterManager& Manager()
{
    static CConverterManager manager;
    return manager;
}

}  // namespace Converter
