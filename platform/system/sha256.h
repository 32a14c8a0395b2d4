// SHA-256 over bytes given in pieces, as lower-case hex: what the client
// writes beside a downloaded installer and the upgrade launcher checks.
// Header-only; its users link OpenSSL::Crypto themselves.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace platform {

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, size_t size) { ok_ = ok_ && EVP_DigestUpdate(ctx_, data, size) == 1; }
    // 64 lower-case hex digits; "" when the digest failed. Call once.
    std::string Hex()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1)
            return {};
        ok_ = false;
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < len; ++i) {
            hex += kHex[md[i] >> 4];
            hex += kHex[md[i] & 15];
        }
        return hex;
    }

private:
    EVP_MD_CTX* ctx_;
    bool ok_;
};

}  // namespace platform
