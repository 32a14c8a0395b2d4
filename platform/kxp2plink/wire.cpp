/*
 * Checks text fields, computes the two login proofs and turns an IPv4 address and port into a
 * string of letters and back. The functions keep no state between calls. Both proofs are built by
 * one helper and differ only in label and nonce order, so the two ends must agree on its exact
 * byte layout. The encoder and decoder of the access string likewise share one block layout and
 * one checksum, and a change to either has to be made in both.
 */
#include "wire.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

namespace kxp2plink::wire {

using talvoro::linkcore::GetLe;
using talvoro::linkcore::PutLe;

// ---- Fields ---------------------------------------------------------------------

bool DeviceIdValid(const std::string& id)
{
    return id.size() == KXP2PLINK_DEVICE_ID_LENGTH && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
           });
}

bool FileNameValid(const std::string& name)
{
    // The limit of 64 excludes a closing zero, which is why FilePut gives the field one byte more.
    if (name.empty() || name.size() > kFileNameField || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

bool operator==(const Time& a, const Time& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second;
}

// ---- Proofs ---------------------------------------------------------------------

namespace {

// The message is label, first nonce, second nonce, then id and user, each behind a length byte.
// One byte holds lengths up to 255, well above the wire's fields of 20 and 32.
Proof Mac(const std::string& password, const char* label, const Nonce& first, const Nonce& second,
          const std::string& device_id, const std::string& user)
{
    std::vector<uint8_t> msg(label, label + std::strlen(label));
    msg.insert(msg.end(), first.begin(), first.end());
    msg.insert(msg.end(), second.begin(), second.end());
    // Lengths in front keep "ab"+"c" apart from "a"+"bc".
    msg.push_back(uint8_t(device_id.size()));
    msg.insert(msg.end(), device_id.begin(), device_id.end());
    msg.push_back(uint8_t(user.size()));
    msg.insert(msg.end(), user.begin(), user.end());
    Proof out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), password.data(), int(password.size()), msg.data(), msg.size(), out.data(), &len);
    OPENSSL_cleanse(msg.data(), msg.size());
    return out;
}

}  // namespace

Proof ClientProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& device_id, const std::string& user)
{
    return Mac(password, "KXP2 client", device_nonce, client_nonce, device_id, user);
}

// Another label and the nonces in reverse order, so a client proof sent back does not pass as a
// device proof.
Proof DeviceProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& device_id, const std::string& user)
{
    return Mac(password, "KXP2 device", client_nonce, device_nonce, device_id, user);
}

bool ProofEqual(const Proof& a, const Proof& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// On false the buffer must not be used as random data. n has to fit an int.
bool RandomBytes(uint8_t* b, size_t n) { return RAND_bytes(b, int(n)) == 1; }

// ---- Access string --------------------------------------------------------------

namespace {

constexpr uint8_t kServiceMagic[4] = {'K', 'X', 'R', 'V'};
constexpr size_t kServiceBytes = KXP2PLINK_SERVICE_LETTERS / 2;  // 57

uint16_t ServiceSum(const uint8_t* b)
{
    uint32_t sum = 0;
    // Leaves out the last two bytes, where the sum itself is stored, so it comes out the same
    // before and after storing. The order of bytes matters: 75 then 88 gives 75 * 31 + 88 = 2413.
    for (size_t i = 0; i < kServiceBytes - 2; ++i)
        sum = (sum * 31 + b[i]) & 0xFFFF;
    return uint16_t(sum);
}

}  // namespace

// Block: magic "KXRV", version 1, IPv4 (network order), port (big-endian),
// 44 reserved zeros, a 16-bit check over the rest (little-endian).
std::string EncodeServiceAccess(const std::array<uint8_t, 4>& address, uint16_t port)
{
    uint8_t b[kServiceBytes] = {};
    std::memcpy(b, kServiceMagic, 4);
    b[4] = 1;
    std::memcpy(b + 5, address.data(), 4);
    b[9] = uint8_t(port >> 8);
    b[10] = uint8_t(port);
    PutLe(b + kServiceBytes - 2, ServiceSum(b), 2);
    std::string text;
    // Each byte becomes two letters from A to P, high half first. Port 8000 is 0x1F40 and gives
    // "BPEA".
    for (uint8_t x : b) {
        text += char('A' + (x >> 4));
        text += char('A' + (x & 15));
    }
    return text;
}

// The outputs are written only after every check has passed, so they keep their old values on
// false.
bool DecodeServiceAccess(const std::string& text, std::array<uint8_t, 4>* address, uint16_t* port)
{
    if (text.size() != KXP2PLINK_SERVICE_LETTERS)
        return false;
    uint8_t b[kServiceBytes];
    for (size_t i = 0; i < kServiceBytes; ++i) {
        const char hi = text[2 * i], lo = text[2 * i + 1];
        if (hi < 'A' || hi > 'P' || lo < 'A' || lo > 'P')
            return false;
        b[i] = uint8_t(((hi - 'A') << 4) | (lo - 'A'));
    }
    if (std::memcmp(b, kServiceMagic, 4) != 0 || b[4] != 1 || GetLe(b + kServiceBytes - 2, 2) != ServiceSum(b))
        return false;
    const uint16_t p = uint16_t((b[9] << 8) | b[10]);
    // Port 0 is refused here although EncodeServiceAccess would write it.
    if (p == 0)
        return false;
    std::memcpy(address->data(), b + 5, 4);
    *port = p;
    return true;
}

}  // namespace kxp2plink::wire
