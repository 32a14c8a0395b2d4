/*
 * Returns paths fixed at compile time; adjacent literals form the fixture folder.
 */
#include "test_paths.h"

namespace talvoro_test {
const char* SourceDir() { return TEST_PATHS_SOURCE; }
const char* FixtureDir() { return TEST_PATHS_SOURCE "/tests/fixtures"; }
const char* BinDir() { return TEST_PATHS_BIN; }
}  // namespace talvoro_test
