/*
 * Makes and checks the stored password texts. HashPassword builds the tagged PBKDF2 form;
 * VerifyPassword looks at the tag first and either recomputes that form from its own count and
 * salt or compares an untagged text with the legacy digests. NeedsRehash uses the same tag test.
 */
#include "password_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "system/secret_box.h"

namespace talvoro {

namespace {

constexpr char kTag[] = "pbkdf2-sha256$";
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// Bounds a stored iteration count, so a damaged row cannot stall a login.
constexpr long kMaxIterations = 10000000;

// UTF-8 to UTF-16LE bytes; a malformed byte counts as U+FFFD.
std::vector<uint8_t> Utf16Le(std::string_view s)
{
    std::vector<uint8_t> out;
    auto unit = [&](uint32_t u) {
        out.push_back(uint8_t(u));
        out.push_back(uint8_t(u >> 8));
    };
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = uint8_t(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
            len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            if (i + len <= s.size()) {
                // The shift leaves the lead byte's payload bits: E2 82 AC has len 3 and mask 0x0F,
                // giving 2, then 0x82, then 0x20AC.
                cp = c & (0x7F >> len);
                for (size_t k = 1; k < len; ++k) {
                    if ((uint8_t(s[i + k]) & 0xC0) != 0x80) {
                        cp = 0xFFFD;
                        // Skips only the bytes accepted so far; the offending byte is decoded anew
                        // as a possible start.
                        len = k;
                        break;
                    }
                    cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
                }
            } else {
                len = s.size() - i;
            }
        }
        i += len;
        // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
        // D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// key must have room for kKeyBytes. Iterations must fit an int, which kMaxIterations ensures for
// stored counts.
bool Pbkdf2(std::string_view password, const uint8_t* salt, size_t salt_size, long iterations, uint8_t* key)
{
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, int(salt_size), int(iterations), EVP_sha256(),
                             int(kKeyBytes), key) == 1;
}

}  // namespace

std::string LegacyDigestText(const void* data, size_t size)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data, size, md, &n, EVP_md5(), nullptr) != 1)
        return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string LegacyPasswordDigest(std::string_view password)
{
    if (password.empty()) {
        const uint8_t zeros[128] = {};
        return LegacyDigestText(zeros, sizeof zeros);
    }
    const std::vector<uint8_t> units = Utf16Le(password);
    return LegacyDigestText(units.data(), units.size());
}

std::string HashPassword(std::string_view password, int iterations)
{
    uint8_t salt[kSaltBytes];
    uint8_t key[kKeyBytes];
    // A fresh salt makes two hashes of one password differ. An empty result means failure and must
    // not be stored.
    if (iterations < 1 || RAND_bytes(salt, int(sizeof salt)) != 1 || !Pbkdf2(password, salt, sizeof salt, iterations, key))
        return {};
    return kTag + std::to_string(iterations) + "$" + platform::Base64Encode(salt, sizeof salt) + "$" + platform::Base64Encode(key, sizeof key);
}

bool VerifyPassword(std::string_view stored, std::string_view password)
{
    if (stored.substr(0, sizeof kTag - 1) != kTag) {
        // The length test also keeps the empty text of a failed digest from equalling an empty
        // stored one.
        if (stored.size() != 32)
            return false;
        if (password.empty()) {
            const uint8_t zeros[32] = {};
            return stored == LegacyPasswordDigest("") || stored == LegacyDigestText(zeros, sizeof zeros);
        }
        return stored == LegacyPasswordDigest(password);
    }
    std::string_view rest = stored.substr(sizeof kTag - 1);
    const size_t d1 = rest.find('$');
    const size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('$', d1 + 1);
    if (d2 == std::string_view::npos)
        return false;
    // strtol needs a terminated string, which a view does not promise. Trailing characters show up
    // in *end, and an overflowing count becomes LONG_MAX, above the limit.
    const std::string count(rest.substr(0, d1));
    char* end = nullptr;
    const long iterations = std::strtol(count.c_str(), &end, 10);
    std::vector<uint8_t> salt, key;
    if (count.empty() || *end || iterations < 1 || iterations > kMaxIterations ||
        !platform::Base64Decode(rest.substr(d1 + 1, d2 - d1 - 1), &salt) ||
        !platform::Base64Decode(rest.substr(d2 + 1), &key) ||
        key.size() != kKeyBytes)
        return false;
    uint8_t computed[kKeyBytes];
    if (!Pbkdf2(password, salt.data(), salt.size(), iterations, computed))
        return false;
    // Takes the same time wherever the keys differ. It reads kKeyBytes from both, hence the size
    // check above.
    return CRYPTO_memcmp(computed, key.data(), kKeyBytes) == 0;
}

bool NeedsRehash(std::string_view stored) { return stored.substr(0, sizeof kTag - 1) != kTag; }

}  // namespace talvoro
