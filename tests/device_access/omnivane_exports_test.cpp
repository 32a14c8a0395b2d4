// The deliverable libOmnivane.so as a program sees it: only the DRSA_
// functions are visible, and they answer through the library's service.
#include <omnivane.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

// Both the symbol listing and the two dlopen tests use this path, so all of them look at the same
// built library.
const std::string kLibrary = std::string(TALVORO_BIN_DIR) + "/libOmnivane.so";

TEST(OmnivaneLibrary, ExportsOnlyTheDrsaAndVoiceCoderFamilies)
{
    // nm -D reads the dynamic symbol table and --defined-only drops the symbols the library merely
    // imports, so what remains is what a client can link to.
    FILE* nm = popen(("nm -D --defined-only " + kLibrary).c_str(), "r");
    ASSERT_NE(nm, nullptr);
    char line[512];
    int exported = 0;
    int voice_coder = 0;
    while (std::fgets(line, sizeof line, nm)) {
        std::string symbol = line;
        // The name is the text after the last space: "... T DRSA_StartUp" gives "DRSA_StartUp"
        // plus the newline fgets keeps, which pop_back then removes.
        symbol = symbol.substr(symbol.rfind(' ') + 1);
        symbol.pop_back();
        const bool voice = symbol.rfind("HI_VOICE_", 0) == 0;
        EXPECT_TRUE(symbol.rfind("DRSA_", 0) == 0 || voice) << symbol << " is visible";
        ++exported;
        voice_coder += voice;
    }
    EXPECT_EQ(pclose(nm), 0);
    // The DRSA_ family may grow, so it has only a lower bound; the HI_VOICE_ count is exact and
    // changes with any export added or removed.
    EXPECT_GT(exported, 30);
    EXPECT_EQ(voice_coder, 7);
}

TEST(OmnivaneLibrary, StartsOnceAndChecksTheLoginRecord)
{
    void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // decltype takes the signature from the header without referring to the function itself, so
    // the test needs no link against the library.
    auto start = reinterpret_cast<decltype(&DRSA_StartUp)>(dlsym(lib, "DRSA_StartUp"));
    auto clean = reinterpret_cast<decltype(&DRSA_CleanUp)>(dlsym(lib, "DRSA_CleanUp"));
    auto login = reinterpret_cast<decltype(&DRSA_UserLogin)>(dlsym(lib, "DRSA_UserLogin"));
    auto attribute = reinterpret_cast<decltype(&DRSA_SetAttribute)>(dlsym(lib, "DRSA_SetAttribute"));
    ASSERT_TRUE(start && clean && login && attribute);

    DeviceLoginInfo info{};
    int handle = 0;
    EXPECT_EQ(login(&handle, &info), DRSA_ERR_NOT_STARTED);
    EXPECT_EQ(start(), DRSA_OK);
    EXPECT_EQ(start(), DRSA_ERR_ALREADY_STARTED);
    EXPECT_EQ(attribute(7, 1), DRSA_OK);
    // -1 and 3 are refused with different codes: -1 names no protocol at all, 3 a kind with no
    // started adapter. Both leave -1 in the handle.
    info.protocol_kind = -1;
    EXPECT_EQ(login(&handle, &info), DRSA_ERR_NO_PROTOCOL);
    info.protocol_kind = 3;
    EXPECT_EQ(login(&handle, &info), DRSA_ERR_PROTOCOL_NOT_STARTED);
    EXPECT_EQ(handle, -1);
    // The library is not unloaded here, so the next test in the same process finds this state; its
    // DRSA_ERR_NOT_STARTED needs this clean-up.
    EXPECT_EQ(clean(), DRSA_OK);
}

TEST(OmnivaneLibrary, StreamExportsAnswerThroughTheProcessStreamTable)
{
    void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto media_cb = reinterpret_cast<decltype(&DRSA_StreamMediaCB)>(dlsym(lib, "DRSA_StreamMediaCB"));
    auto open = reinterpret_cast<decltype(&DRSA_StreamOpenEx)>(dlsym(lib, "DRSA_StreamOpenEx"));
    auto play = reinterpret_cast<decltype(&DRSA_StreamPlay)>(dlsym(lib, "DRSA_StreamPlay"));
    auto position = reinterpret_cast<decltype(&DRSA_HistoryStreamPosition)>(dlsym(lib, "DRSA_HistoryStreamPosition"));
    ASSERT_TRUE(media_cb && open && play && position);
    // No stream is open: the table answers for each export family.
    EXPECT_EQ(media_cb(3, nullptr, nullptr), DRSA_ERR_OUT_OF_ORDER);
    EXPECT_EQ(open(3, 1, 1, 0xFFFFFF, 2, nullptr, nullptr, 720, 576), DRSA_ERR_OUT_OF_ORDER);
    // The sink is a dummy that must never be dereferenced. It only gets past the null check, so
    // that the table is what refuses.
    EXPECT_EQ(play(3, reinterpret_cast<VideoSink*>(0x1)), DRSA_ERR_STREAM_TABLE);
    EXPECT_EQ(play(3, nullptr), DRSA_ERR_BAD_ARGUMENT);
    HistoryTime t{2024, 1, 1, 0, 0, 0};
    EXPECT_EQ(position(3, 2, &t), DRSA_ERR_NOT_STARTED);
}

}  // namespace
