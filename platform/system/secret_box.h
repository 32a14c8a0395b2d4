// At-rest sealing of secrets that must be read back (device passwords,
// default logins, cloud passwords): AES-256-GCM under a key kept in a file
// of mode 0600 beside the data, made on first use. A leaked copy of the
// database or settings file alone then shows no password. Sealed values read
// "sealed1:" + base64(nonce 12 | ciphertext | tag 16); a value without that
// prefix is taken as stored before sealing existed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// RFC 4648 base64 with padding.
std::string Base64Encode(const uint8_t* data, size_t size);
// False for a length that is not a multiple of 4 or a foreign character.
bool Base64Decode(std::string_view text, std::vector<uint8_t>* out);

class SecretBox {
public:
    // Reads the key file, or makes it when missing. None when it cannot be
    // read or made, or holds no 32-byte key.
    static std::optional<SecretBox> Open(const std::string& key_path);
    explicit SecretBox(const std::array<uint8_t, 32>& key) : key_(key) {}

    std::string Seal(const std::string& plain) const;
    // True for a value in the sealed form (whether or not this key opens it).
    static bool IsSealed(const std::string& stored);
    // False when a sealed value does not open with this key.
    bool Unseal(const std::string& stored, std::string* plain) const;

private:
    std::array<uint8_t, 32> key_;
};

}  // namespace platform
