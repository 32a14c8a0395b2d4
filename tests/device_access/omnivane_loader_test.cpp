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
    // A load that was tried has loaded its library or answered an error;
    // one that was not tried is neither. The build may or may not have put
    // the libraries beside the test (libKX_AVI.so is there today).
    auto tried = [](const DRSA_Media::CRuntimeLibrary& lib) { return lib.Loaded() || lib.LastResult() != 0; };
    DRSA_Media::RuntimeLibraries libraries;
    libraries.SetDecodeMode(2);
    DRSA_ApplicationLayer::CDeviceAccessService service;
    ASSERT_EQ(service.SetRuntimeLibraries(&libraries), 0);
    ASSERT_EQ(service.StartUp(), 0);
    EXPECT_TRUE(tried(libraries.avi));
    EXPECT_FALSE(tried(libraries.framix));

    libraries.SetDecodeMode(1);
    libraries.LoadEnabled();
    EXPECT_TRUE(tried(libraries.framix));
    EXPECT_EQ(std::set<std::string>(DRSA_Media::FramixFunctionNames().begin(), DRSA_Media::FramixFunctionNames().end())
                  .size(),
              41u);
}

}  // namespace
