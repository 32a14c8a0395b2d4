// WS-Security UsernameToken with PasswordDigest (UsernameToken Profile
// 1.0, clause 3.1): Base64(SHA-1(nonce + Created + password)), where the
// nonce is the raw bytes (sent Base64-coded) and Created the UTC time text
// sent beside it. The client makes tokens; the device simulator checks
// them with the same digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brevicam::wss {

inline constexpr size_t kNonceSize = 16;

std::string PasswordDigest(std::span<const uint8_t> nonce, std::string_view created, std::string_view password);

// "2024-05-01T12:00:00Z" for seconds since 1970 (UTC); false for a time
// that has no such text (before year 0 or past 9999).
bool CreatedText(int64_t seconds, std::string* out);
// Reads an xs:dateTime in UTC ("...Z", fractions of a second allowed) or
// with a "+hh:mm" / "-hh:mm" offset, as seconds since 1970.
bool ParseCreated(std::string_view text, int64_t* seconds);

// 16 bytes from the OpenSSL random generator; false when it has none.
bool RandomNonce(std::array<uint8_t, kNonceSize>* nonce);

// Tests only: replaces the generator (null restores it), so that a test
// can send the same nonce twice. Not for use while calls run.
using NonceSource = bool (*)(std::array<uint8_t, kNonceSize>* nonce);
void SetNonceSourceForTesting(NonceSource source);

// Constant-time comparison of two texts (digests).
bool SameText(std::string_view a, std::string_view b);

}  // namespace brevicam::wss
