/*
 * Holds the handle table in a function-local static, so threads racing on the first call still
 * construct it once.
 */
#include "parse_manager.h"

namespace Parse {

CParseManager& Manager()
{
    static CParseManager manager;
    return manager;
}

}  // namespace Parse
