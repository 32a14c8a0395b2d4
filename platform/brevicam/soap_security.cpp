/*
 * Makes and reads the parts of a username token: digest, Created text, nonce, and the comparison
 * of two digests. The digest runs over the literal characters of Created, so the text hashed must
 * be the very text sent, not one formatted again. Times pass between text and epoch seconds in
 * UTC, whatever the process's time zone. The one shared state is an atomic pointer that can stand
 * in for the random generator.
 */
#include "soap_security.h"

#include "system/calendar.h"
#include "system/secret_box.h"
#include "system/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

namespace brevicam::wss {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01. That date gives y 1969, era
    // 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
    return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

std::string PasswordDigest(std::span<const uint8_t> nonce, std::string_view created, std::string_view password)
{
    std::vector<uint8_t> input(nonce.begin(), nonce.end());
    input.insert(input.end(), created.begin(), created.end());
    input.insert(input.end(), password.begin(), password.end());
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed hash returns an empty string, which callers must not take for a digest.
    const bool ok = EVP_Digest(input.data(), input.size(), sha, &len, EVP_sha1(), nullptr) == 1;
    OPENSSL_cleanse(input.data(), input.size());  // holds the password
    return ok ? platform::Base64Encode(sha, len) : std::string();
}

bool CreatedText(int64_t seconds, std::string* out)
{
    const time_t t = time_t(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
        return false;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    *out = text;
    return true;
}

bool ParseCreated(std::string_view s, int64_t* seconds)
{
    int y, mo, d, h, mi, se;
    // 20 is the 19 characters up to the seconds plus at least one for the zone.
    if (s.size() < 20 || !platform::DecimalDigits(s, 0, 4, &y) || s[4] != '-' || !platform::DecimalDigits(s, 5, 2, &mo) || s[7] != '-' ||
        !platform::DecimalDigits(s, 8, 2, &d) || s[10] != 'T' || !platform::DecimalDigits(s, 11, 2, &h) || s[13] != ':' || !platform::DecimalDigits(s, 14, 2, &mi) ||
        s[16] != ':' || !platform::DecimalDigits(s, 17, 2, &se))
        return false;
    if (!platform::DateTimeExists(y, mo, d, h, mi, se))
        return false;
    size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const size_t start = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9')
            ++at;
        // Fraction digits are checked but dropped, so the result is cut to the whole second.
        if (at == start)
            return false;
    }
    int offset = 0;
    if (at < s.size() && s[at] == 'Z') {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh, om;
        if (!platform::DecimalDigits(s, at + 1, 2, &oh) || at + 3 >= s.size() || s[at + 3] != ':' || !platform::DecimalDigits(s, at + 4, 2, &om) ||
            oh > 14 || om > 59)
            return false;
        // Local time ahead of UTC is subtracted below: 14:00:00+02:00 gives offset 7200 and so
        // 12:00:00 UTC.
        offset = (oh * 60 + om) * 60 * (s[at] == '+' ? 1 : -1);
        at += 6;
    } else {
        return false;  // a time without zone says nothing about UTC
    }
    if (at != s.size())
        return false;
    *seconds = DaysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
    return true;
}

namespace {
std::atomic<NonceSource> g_nonce_source{nullptr};
}

bool RandomNonce(std::array<uint8_t, kNonceSize>* nonce)
{
    // Loaded once, so the pointer tested is the pointer called.
    if (const NonceSource source = g_nonce_source.load())
        return source(nonce);
    return RAND_bytes(nonce->data(), int(nonce->size())) == 1;
}

void SetNonceSourceForTesting(NonceSource source) { g_nonce_source.store(source); }

bool SameText(std::string_view a, std::string_view b)
{
    // Sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brevicam::wss
