/*
 * Seals texts with AES-256-GCM into prefixed base64 and opens them again. SecretBox::Open reads or
 * makes the 32-byte key, which the box then holds for Seal and Unseal. Both rely on one byte
 * layout, nonce then ciphertext then tag, so changing kNonce, kTag or kPrefix leaves values
 * already stored unopened. A cipher failure comes back as an empty string from Seal and as false
 * from Unseal.
 */
#include "system/secret_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace platform {

namespace {

constexpr char kPrefix[] = "sealed1:";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t size)
{
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 33 bytes give 44
    // characters in a buffer of 45, and the resize drops the NUL.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
    out.resize(size_t(n));
    return out;
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>* out)
{
    if (text.size() % 4 != 0)
        return false;
    out->assign(3 * text.size() / 4 + 1, 0);
    const int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts the padding as zero bytes. More than two "="
    // is no padding (and "====" once made the length wrap around).
    size_t pad = 0;
    // For "QQ==" the decoder returns 3 and pad becomes 2, which leaves the single byte "A".
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++pad;
    if (pad > 2 || size_t(n) < pad)
        return false;
    out->resize(size_t(n) - pad);
    return true;
}

std::optional<SecretBox> SecretBox::Open(const std::string& key_path)
{
    std::array<uint8_t, 32> key{};
    int fd = open(key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (RAND_bytes(key.data(), int(key.size())) != 1)
            return std::nullopt;
        // O_EXCL keeps an existing key from being replaced when the first open failed for a reason
        // other than a missing file, or when another process made the key in between.
        fd = open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return std::nullopt;
        const bool ok = write(fd, key.data(), key.size()) == ssize_t(key.size()) && fsync(fd) == 0;
        close(fd);
        if (!ok) {
            // A partly written key would fail the size check on each later Open, so it is removed
            // and the next call can start afresh.
            unlink(key_path.c_str());
            return std::nullopt;
        }
        return SecretBox(key);
    }
    struct stat st{};
    const bool ok = fstat(fd, &st) == 0 && st.st_size == off_t(key.size()) &&
                    read(fd, key.data(), key.size()) == ssize_t(key.size());
    if (ok && (st.st_mode & 077))
        fchmod(fd, 0600);
    close(fd);
    if (!ok)
        return std::nullopt;
    return SecretBox(key);
}

std::string SecretBox::Seal(const std::string& plain) const
{
    std::vector<uint8_t> out(kNonce + plain.size() + kTag);
    // GCM needs a fresh nonce for each message under one key; a repeat breaks both secrecy and
    // authentication.
    if (RAND_bytes(out.data(), int(kNonce)) != 1)
        return {};
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                          int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), out.data() + kNonce + plain.size()) != 1)
        return {};
    return kPrefix + Base64Encode(out.data(), out.size());
}

bool SecretBox::IsSealed(const std::string& stored) { return stored.compare(0, sizeof kPrefix - 1, kPrefix) == 0; }

bool SecretBox::Unseal(const std::string& stored, std::string* plain) const
{
    const size_t prefix = sizeof kPrefix - 1;
    if (!IsSealed(stored)) {
        *plain = stored;
        return true;
    }
    std::vector<uint8_t> bytes;
    if (!Base64Decode(std::string_view(stored).substr(prefix), &bytes) || bytes.size() < kNonce + kTag)
        return false;
    const size_t n = bytes.size() - kNonce - kTag;
    std::string out(n, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // The tag must be set before the final call, which checks it. The text reaches *plain only
    // after that succeeds, so a wrong key or an altered value leaves *plain untouched.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(out.data()), &len, bytes.data() + kNonce, int(n)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), bytes.data() + kNonce + n) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(out.data()) + len, &len) != 1)
        return false;
    *plain = std::move(out);
    return true;
}

}  // namespace platform
