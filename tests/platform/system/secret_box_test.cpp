// Sealing of secrets at rest under a key file.
#include <system/secret_box.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace platform {
namespace {

TEST(SecretBox, SealsOpensAndRefusesForeignOrDamagedValues)
{
    const fs::path dir = fs::temp_directory_path() / ("secret_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Nothing in the test writes this file, so Open has to make it, and stat below must find it
    // open to its owner alone.
    const std::string key = (dir / "cantorel.key").string();
    auto box = SecretBox::Open(key);
    ASSERT_TRUE(box);
    struct stat st{};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string plain;
    for (const std::string& secret : {std::string(), std::string("pw"), std::string(31, 'z')}) {
        const std::string sealed = box->Seal(secret);
        EXPECT_NE(sealed, box->Seal(secret));  // a fresh nonce each time
        ASSERT_TRUE(box->Unseal(sealed, &plain));
        EXPECT_EQ(plain, secret);
    }
    auto again = SecretBox::Open(key);  // the same key is read back
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->Unseal(box->Seal("pw"), &plain));
    EXPECT_EQ(plain, "pw");

    std::string sealed = box->Seal("pw");
    // Changes one character and keeps the length: an 'A' becomes 'B', anything else becomes 'A',
    // so the text differs whatever stood there.
    sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(box->Unseal(sealed, &plain));
    EXPECT_FALSE(SecretBox(std::array<uint8_t, 32>{}).Unseal(box->Seal("pw"), &plain));
    // The prefix marks a value as sealed, so a body that can't be decoded is an error. Text
    // without it, like "legacy" below, comes back unchanged.
    EXPECT_FALSE(box->Unseal("sealed1:!!!", &plain));
    // Stored before sealing existed: taken as it is.
    ASSERT_TRUE(box->Unseal("legacy", &plain));
    EXPECT_EQ(plain, "legacy");

    // Nine bytes, where a key has 32: Open must fail on such a file.
    std::ofstream(dir / "short.key") << "too short";
    EXPECT_FALSE(SecretBox::Open((dir / "short.key").string()));
    fs::remove_all(dir);
}

TEST(Base64, DecodesPaddingAndRefusesWhatIsNotBase64)
{
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    // Four characters give three bytes, less one for each '=': the second case has 8 characters
    // and two pads, so 6 - 2 = 4 bytes. For "====" the same sum is 3 - 4 = -1, which is no length.
    const std::vector<Case> cases = {
        {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", true, "Aladdin:open sesame"},
        {"aM48gA==", true, std::string("\x68\xCE\x3C\x80", 4)},
        {"", true, ""},
        {"====", false, ""},  // once wrapped the length around
        {"QQ==" "====", false, ""},
        {"QQ=", false, ""},
        {"Q!==", false, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        ASSERT_EQ(Base64Decode(c.text, &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
        }
    }
}

}  // namespace
}  // namespace platform
