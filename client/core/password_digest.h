// Stored forms of local users' passwords.
//
// Current form: "pbkdf2-sha256$<iterations>$<salt>$<key>" (salt 16 random
// bytes and key 32 bytes, both base64): salted and slow, so a copied
// database does not give the passwords away to a dictionary.
// Older form: the MD5 digest (RFC 1321) of the password's UTF-16LE code
// units as 32 upper-case hexadecimal digits; the empty password was
// digested over 128 zero bytes, and in still older files over 32. Older
// digests verify and should be replaced at the next successful login.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvoro {

inline constexpr int kPasswordIterations = 600000;

// The older digest text of a byte range.
std::string LegacyDigestText(const void* data, size_t size);
// The older digest of a UTF-8 password, over its UTF-16LE code units
// (128 zero bytes for the empty password).
std::string LegacyPasswordDigest(std::string_view password);

// The current form of a UTF-8 password; "" when no random salt is had.
std::string HashPassword(std::string_view password, int iterations = kPasswordIterations);
// True when the stored text (either form) belongs to the password.
bool VerifyPassword(std::string_view stored, std::string_view password);
// True for a stored text that is not in the current form.
bool NeedsRehash(std::string_view stored);

}  // namespace talvoro
