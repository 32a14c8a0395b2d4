// RTSP authentication: Basic (RFC 7617) and Digest with MD5 (RFC 2617,
// qop "auth" or none) as RTSP servers and cameras offer them.
#pragma once

#include "rtsp_message.h"

#include <string>
#include <string_view>

namespace brevicam {

struct AuthChallenge {
    enum Scheme { kNone, kBasic, kDigest } scheme = kNone;
    std::string realm;
    std::string nonce;
    std::string opaque;
    bool md5_sess = false;  // algorithm=MD5-sess
    bool qop_auth = false;  // the server offers qop=auth
    bool stale = false;
};

// One WWW-Authenticate value. False for a scheme this client cannot answer
// (Digest with an algorithm other than MD5 or MD5-sess, or without a nonce).
bool ParseAuthChallenge(std::string_view value, AuthChallenge* out);

// The strongest challenge of a 401 reply: Digest before Basic.
bool PickChallenge(const RtspMessage& reply, AuthChallenge* out);

// Answers challenges with the credentials of one session.
class RtspAuthenticator {
public:
    RtspAuthenticator() = default;
    RtspAuthenticator(std::string user, std::string password)
        : user_(std::move(user)), password_(std::move(password)) {}

    // True for credentials that can go into a header: no control characters.
    static bool UsableCredentials(std::string_view user, std::string_view password);

    bool HasCredentials() const { return !user_.empty() || !password_.empty(); }
    // Adopts a challenge. The caller retries once after a first challenge,
    // and once more only when a Digest challenge marks the old nonce stale.
    void SetChallenge(const AuthChallenge& challenge);
    bool HasChallenge() const { return challenge_.scheme != AuthChallenge::kNone; }
    // "Authorization: ..." for the request, or "" before any challenge.
    std::string Header(std::string_view method, std::string_view uri);
    // The cnonce source; tests fix it.
    void SetCnonceForTest(std::string cnonce) { fixed_cnonce_ = std::move(cnonce); }

private:
    std::string user_, password_;
    AuthChallenge challenge_;
    unsigned nonce_count_ = 0;
    std::string fixed_cnonce_;
};

// Lower-case hex MD5 of text.
std::string Md5Hex(std::string_view text);

}  // namespace brevicam
