// The update check's pure parts: version comparison, reading the update
// list and the rule for installer paths on the update host.
#include <gtest/gtest.h>

#include <string>

#include "client_update.h"

namespace talvoro {
namespace {

ClientVersion V(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    return {uint32_t(a) << 16 | b, uint32_t(c) << 16 | d};
}

TEST(ClientUpdateVersion, ComparedAsTwoUnsignedWords)
{
    const struct {
        const char* name;
        const char* offered;
        ClientVersion own;
        bool newer;
    } cases[] = {
        {"the same version", "1.2.3.4", V(1, 2, 3, 4), false},
        {"high part greater", "1.3.0.0", V(1, 2, 3, 4), true},
        {"low part greater", "1.2.3.5", V(1, 2, 3, 4), true},
        {"older high part, greater low part", "1.9.9.9", V(2, 0, 0, 0), false},
        {"two numbers read as 2.0.0.0", "2.0", V(1, 9, 9, 9), true},
        {"two numbers are not newer than 2.0.0.0", "2.0", V(2, 0, 0, 0), false},
        {"70000 keeps its lower 16 bits (4464)", "1.70000.0.0", V(1, 4465, 0, 0), false},
        {"70000 keeps its lower 16 bits, against 4463", "1.70000.0.0", V(1, 4463, 0, 0), true},
        {"unsigned: 65535 is the largest number", "65535.0.0.0", V(32767, 65535, 65535, 65535), true},
        {"no version at all", "", V(0, 0, 0, 0), false},
        {"not a number", "v1.2.3.4", V(0, 0, 0, 1), false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(IsNewerVersion(ParseClientVersion(tc.offered), tc.own), tc.newer);
    }
    const ClientVersion big = ParseClientVersion("4294967297.65536.99999999999999999999.3x.9");
    EXPECT_EQ(big.version_ms, (1u << 16) | 0u);  // 2^32 + 1 and 2^16, each cut to 16 bits
    EXPECT_EQ(big.version_ls, (0xFFFFu << 16) | 3u);  // 99999999999999999999 % 65536; "3x" reads as 3
    EXPECT_EQ(ParseClientVersion("1.2.3.4.5").version_ls, (3u << 16) | 4u);
}

std::string List(const std::string& firmware_inner, const std::string& version_attr = " version=\"1.2.3.5\"")
{
    return "<?xml version=\"1.0\"?><root><firmware" + version_attr + ">" + firmware_inner + "</firmware></root>";
}

struct Fields {
    uint32_t version_ms, version_ls;
    uint16_t port;
    std::string host, file_path;
};

TEST(ClientUpdateList, FieldsAreReadOrLeftAsTheyWere)
{
    ClientUpdateInfo full;
    full.query_flag = 1;
    ReadClientUpdateList(List("<hostip> up.example </hostip><port>8443</port>"
                              "<file URI=\"dl/setup.run\" sha256=\"ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789\"/>"
                              "<extra>ignored</extra>"),
                         full);
    EXPECT_EQ(full.version_ms, (1u << 16) | 2u);
    EXPECT_EQ(full.version_ls, (3u << 16) | 5u);
    EXPECT_EQ(full.host, "up.example");
    EXPECT_EQ(full.port, 8443);
    EXPECT_EQ(full.file_path, "dl/setup.run");
    EXPECT_EQ(full.sha256, "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789");
    EXPECT_EQ(full.query_flag, 1) << "reading the list leaves the flag to the query";

    const std::string long_text(260, 'h');
    const struct {
        const char* name;
        std::string text;
        Fields expected;  // from a record holding host "old", port 1, path "old"
    } cases[] = {
        {"not XML", "<root><firmware version=\"9.0\">", {0, 0, 1, "old", "old"}},
        {"another root element", "<list><firmware version=\"9.0\"/></list>", {0, 0, 1, "old", "old"}},
        {"no version", List("<hostip>h</hostip>", ""), {0, 0, 1, "h", "old"}},
        {"host of 260 bytes", List("<hostip>" + long_text + "</hostip>"), {0x10002, 0x30005, 1, "old", "old"}},
        {"host of 259 bytes", List("<hostip>" + long_text.substr(1) + "</hostip>"),
         {0x10002, 0x30005, 1, long_text.substr(1), "old"}},
        {"port 0", List("<port>0</port>"), {0x10002, 0x30005, 1, "old", "old"}},
        {"port 65536", List("<port>65536</port>"), {0x10002, 0x30005, 1, "old", "old"}},
        {"port with text", List("<port>80a</port>"), {0x10002, 0x30005, 1, "old", "old"}},
        {"port 65535", List("<port>65535</port>"), {0x10002, 0x30005, 65535, "old", "old"}},
        {"URI of invalid UTF-8", List("<file URI=\"a\xff.run\"/>"), {0x10002, 0x30005, 1, "old", "old"}},
        {"file without URI", List("<file/>"), {0x10002, 0x30005, 1, "old", "old"}},
        {"empty host element", List("<hostip/>"), {0x10002, 0x30005, 1, "old", "old"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ClientUpdateInfo info;
        info.host = "old";
        info.file_path = "old";
        info.port = 1;
        ReadClientUpdateList(tc.text, info);
        EXPECT_EQ(info.version_ms, tc.expected.version_ms);
        EXPECT_EQ(info.version_ls, tc.expected.version_ls);
        EXPECT_EQ(info.port, tc.expected.port);
        EXPECT_EQ(info.host, tc.expected.host);
        EXPECT_EQ(info.file_path, tc.expected.file_path);
        EXPECT_EQ(info.sha256, "");
    }
}

TEST(ClientUpdateList, InstallerPathsStayOnTheHost)
{
    const struct {
        const char* path;
        bool ok;
    } cases[] = {
        {"setup.run", true},
        {"dl/2024/Talvoro-1.2.3.5_x64.run", true},
        {"dl/a%20b.run", true},
        {"dl/v:1/x.run", true},  // a colon past the first segment is no scheme
        {"", false},
        {"/setup.run", false},
        {"dl//setup.run", false},
        {"dl/", false},
        {"../setup.run", false},
        {"dl/../../etc/passwd", false},
        {"dl/./setup.run", false},
        {"dl/%2e%2E/setup.run", false},
        {"dl/%2E/setup.run", false},
        {"dl%2fsetup.run", false},
        {"dl%5csetup.run", false},
        {"dl\\setup.run", false},
        {"setup.run?v=2", false},
        {"setup.run#top", false},
        {"https://evil.example/setup.run", false},
        {"http:setup.run", false},
        {"//evil.example/setup.run", false},
        {"dl/set up.run", false},
        {"dl/%zz.run", false},
        {"dl/%2", false},
        {"dl/%00.run", false},
        {"dl/\xc3\xa4.run", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        EXPECT_EQ(IsInstallerFilePath(tc.path), tc.ok);
    }
    EXPECT_TRUE(IsInstallerFilePath(std::string(259, 'a')));
    EXPECT_FALSE(IsInstallerFilePath(std::string(260, 'a')));
}

}  // namespace
}  // namespace talvoro
