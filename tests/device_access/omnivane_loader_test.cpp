// Loading the optional run-time libraries with dlopen/dlsym.
#include "application/service.h"
#include "media/runtime_loader.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using DRSA_Media::CRuntimeLibrary;

using Probe = int (*)();

TEST(RuntimeLibrary, StopsAtTheFirstMissingFunctionAndKeepsWhatCameBefore)
{
    CRuntimeLibrary lib("libloader_probe.so", {"probe_a", "probe_b", "probe_c", "probe_d"});
    lib.SetSearchFolders({"/nonexistent", TALVORO_BIN_DIR});
    EXPECT_EQ(lib.Load(), DRSA_ERR_FUNCTION_MISSING);
    ASSERT_TRUE(lib.Loaded()) << "the library stays loaded";
    ASSERT_NE(lib.Function(0), nullptr);
    EXPECT_EQ(reinterpret_cast<Probe>(lib.Function(0))(), 11);
    EXPECT_EQ(reinterpret_cast<Probe>(lib.Function("probe_b"))(), 22);
    EXPECT_EQ(lib.Function("probe_c"), nullptr);
    EXPECT_EQ(lib.Function("probe_d"), nullptr) << "nothing after the missing one is looked up";
    EXPECT_EQ(lib.Load(), DRSA_ERR_OUT_OF_ORDER) << "a second load looks nothing up again";
    EXPECT_EQ(lib.Function("probe_d"), nullptr);
}

TEST(RuntimeLibrary, CompleteAndAbsentLibraries)
{
    CRuntimeLibrary complete("libloader_probe.so", {"probe_a", "probe_d"});
    complete.SetSearchFolders({TALVORO_BIN_DIR});
    EXPECT_EQ(complete.Load(), DRSA_OK);
    EXPECT_EQ(reinterpret_cast<Probe>(complete.Function(1))(), 44);

    CRuntimeLibrary absent("libtalvoro_no_such_library.so", {"probe_a"});
    absent.SetSearchFolders({TALVORO_BIN_DIR});
    EXPECT_EQ(absent.Load(), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(absent.Loaded());
    EXPECT_EQ(absent.Function(0), nullptr);
}

TEST(RuntimeLibraries, DecodeModeTwoLeavesTheVideoPlayLibraryAlone)
{
    // The AVI writer is built beside the test and loads; the video play
    // library is looked for in a folder without it, so a load that is not
    // tried leaves its result 0. Once enabled and pointed at the folder it
    // is built in, it loads with all 41 functions.
    DRSA_Media::RuntimeLibraries libraries;
    libraries.avi.SetSearchFolders({TALVORO_BIN_DIR});
    libraries.framix.SetSearchFolders({std::string(TALVORO_BIN_DIR) + "/no_such_folder"});
    libraries.SetDecodeMode(2);
    DRSA_ApplicationLayer::CDeviceAccessService service;
    ASSERT_EQ(service.SetRuntimeLibraries(&libraries), 0);
    ASSERT_EQ(service.StartUp(), 0);
    EXPECT_EQ(libraries.avi.LastResult(), 0);
    EXPECT_TRUE(libraries.avi.Loaded());
    EXPECT_EQ(libraries.framix.LastResult(), 0);
    EXPECT_FALSE(libraries.framix.Loaded());

    libraries.SetDecodeMode(1);
    libraries.framix.SetSearchFolders({TALVORO_BIN_DIR});
    libraries.LoadEnabled();
    EXPECT_EQ(libraries.framix.LastResult(), DRSA_OK);
    for (size_t i = 0; i < DRSA_Media::FramixFunctionNames().size(); ++i)
        EXPECT_NE(libraries.framix.Function(i), nullptr) << DRSA_Media::FramixFunctionNames()[i];
    EXPECT_EQ(std::set<std::string>(DRSA_Media::FramixFunctionNames().begin(), DRSA_Media::FramixFunctionNames().end())
                  .size(),
              41u);
}

}  // namespace
