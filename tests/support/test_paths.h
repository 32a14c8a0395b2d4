// Where a test finds the source tree, its fixtures and the built programs.
// The folders live in one small object of each build rather than on every
// test's compile line, so the compiler cache serves a clone in any folder.
#pragma once

namespace talvoro_test {
const char* SourceDir();
const char* FixtureDir();
const char* BinDir();
}  // namespace talvoro_test
