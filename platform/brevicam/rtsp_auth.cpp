/*
 * Turns the server's WWW-Authenticate headers into the Authorization line that answers them, for
 * the Basic and Digest schemes. PickChallenge parses each header through ParseAuthChallenge, which
 * takes the parameters one by one from NextParam, and keeps the challenge to answer. SetChallenge
 * stores such a challenge in the authenticator, and Header then builds a line per request from it
 * and the stored credentials. The nonce count is state shared between those two calls: Header
 * raises it when qop is in use, and SetChallenge resets it when the nonce changes.
 */
#include "rtsp_auth.h"

#include "rtsp_text.h"

#include "system/secret_box.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

namespace brevicam {
namespace {

// Commas count as space here, so the separator between two parameters, and empty list elements
// such as ", ,", vanish before the next key is read.
void SkipSpace(std::string_view* s)
{
    while (!s->empty() && (s->front() == ' ' || s->front() == '\t' || s->front() == ','))
        s->remove_prefix(1);
}

// One auth-param: token "=" ( token / quoted-string ). False at the end or
// on a malformed pair.
bool NextParam(std::string_view* s, std::string* key, std::string* value)
{
    SkipSpace(s);
    if (s->empty())
        return false;
    const size_t eq = s->find('=');
    if (eq == std::string_view::npos || eq == 0)
        return false;
    std::string_view k = s->substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t'))
        k.remove_suffix(1);
    *key = std::string(k);
    s->remove_prefix(eq + 1);
    while (!s->empty() && (s->front() == ' ' || s->front() == '\t'))
        s->remove_prefix(1);
    value->clear();
    if (!s->empty() && s->front() == '"') {
        s->remove_prefix(1);
        while (true) {
            if (s->empty())
                return false;  // unterminated quoted string
            const char c = s->front();
            s->remove_prefix(1);
            if (c == '"')
                break;
            // The character after a backslash is taken literally, so \" puts a quote into the
            // value instead of ending it.
            if (c == '\\') {
                if (s->empty())
                    return false;
                value->push_back(s->front());
                s->remove_prefix(1);
                continue;
            }
            value->push_back(c);
        }
    } else {
        // An unquoted value runs to the next comma, space or tab, or to the end of the text when
        // none follows. The separator stays in the input for the next SkipSpace.
        const size_t end = s->find_first_of(", \t");
        *value = std::string(s->substr(0, end));
        s->remove_prefix(end == std::string_view::npos ? s->size() : end);
    }
    // A value is echoed into our own headers: no line breaks or other
    // control characters may come back through it.
    return !HasControlChars(*value) && value->size() <= 1024;
}

// Inside a quoted-string: backslash before '"' and '\'.
std::string Quote(std::string_view s)
{
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            q.push_back('\\');
        q.push_back(c);
    }
    q.push_back('"');
    return q;
}

std::string RandomCnonce()
{
    unsigned char b[8];
    if (RAND_bytes(b, sizeof b) != 1)
        return "0a4f113b";
    // Sixteen digits and a terminator: each snprintf writes two digits and a zero byte, which the
    // next round overwrites.
    char hex[17];
    for (size_t i = 0; i < sizeof b; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
    return std::string(hex, 16);
}

}  // namespace

// Gives the digest as lower-case hex, 32 characters for MD5's 16 bytes, or an empty string when
// the digest call fails. Digest authentication hashes this text again, not the raw bytes, so the
// letter case affects the response.
std::string Md5Hex(std::string_view text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr))
        return {};
    std::string hex(size_t(len) * 2, '0');
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; i++) {
        hex[2 * i] = kDigits[md[i] >> 4];
        hex[2 * i + 1] = kDigits[md[i] & 15];
    }
    return hex;
}

// Fills a local challenge and moves it to the output only on success, so a refused header leaves
// the caller's object as it was.
bool ParseAuthChallenge(std::string_view value, AuthChallenge* out)
{
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    const size_t sp = value.find_first_of(" \t");
    const std::string_view scheme = value.substr(0, sp);
    std::string_view params = sp == std::string_view::npos ? std::string_view() : value.substr(sp);
    AuthChallenge c;
    if (IEquals(scheme, "Basic"))
        c.scheme = AuthChallenge::kBasic;
    else if (IEquals(scheme, "Digest"))
        c.scheme = AuthChallenge::kDigest;
    else
        return false;
    std::string key, val;
    // Starts true because a Digest challenge may leave algorithm out, which means plain MD5. A
    // named algorithm other than MD5 or MD5-sess clears it, and the challenge is then refused
    // below.
    bool algorithm_ok = true;
    while (NextParam(&params, &key, &val)) {
        if (IEquals(key, "realm")) {
            c.realm = val;
        } else if (IEquals(key, "nonce")) {
            c.nonce = val;
        } else if (IEquals(key, "opaque")) {
            c.opaque = val;
        } else if (IEquals(key, "stale")) {
            c.stale = IEquals(val, "true");
        } else if (IEquals(key, "algorithm")) {
            c.md5_sess = IEquals(val, "MD5-sess");
            algorithm_ok = c.md5_sess || IEquals(val, "MD5");
        } else if (IEquals(key, "qop")) {
            // A list such as "auth,auth-int": only auth is answered.
            std::string_view list = val;
            // For "auth,auth-int" the first round compares "auth" and sets the flag, the second
            // compares "auth-int" and changes nothing.
            while (!list.empty()) {
                const size_t comma = list.find(',');
                std::string_view item = list.substr(0, comma);
                while (!item.empty() && item.front() == ' ')
                    item.remove_prefix(1);
                while (!item.empty() && item.back() == ' ')
                    item.remove_suffix(1);
                if (IEquals(item, "auth"))
                    c.qop_auth = true;
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        }
    }
    SkipSpace(&params);
    if (!params.empty())
        return false;  // a malformed or refused parameter stopped the loop
    if (c.scheme == AuthChallenge::kDigest && (!algorithm_ok || c.nonce.empty()))
        return false;
    *out = std::move(c);
    return true;
}

// Digest wins over Basic whatever the header order: a Basic challenge is kept only while nothing
// better is held, and the first usable Digest ends the search. Headers that don't parse are passed
// over.
bool PickChallenge(const RtspMessage& reply, AuthChallenge* out)
{
    AuthChallenge best;
    for (const std::string* v : reply.AllHeaders("WWW-Authenticate")) {
        AuthChallenge c;
        if (!ParseAuthChallenge(*v, &c))
            continue;
        if (c.scheme == AuthChallenge::kDigest || best.scheme == AuthChallenge::kNone)
            best = c;
        if (best.scheme == AuthChallenge::kDigest)
            break;
    }
    if (best.scheme == AuthChallenge::kNone)
        return false;
    *out = std::move(best);
    return true;
}

// Basic joins user and password with a colon and the receiver splits at the first one, so a colon
// in the user name would move the split. Control characters are refused because Quote escapes only
// quotes and backslashes, and a line break would end the header early.
bool RtspAuthenticator::UsableCredentials(std::string_view user, std::string_view password)
{
    return !HasControlChars(user) && !HasControlChars(password) && user.find(':') == std::string_view::npos;
}

// The count belongs to one nonce. Setting a challenge with the same nonce again lets it run on, as
// a server may refuse a count it has already seen.
void RtspAuthenticator::SetChallenge(const AuthChallenge& challenge)
{
    if (challenge.nonce != challenge_.nonce)
        nonce_count_ = 0;
    challenge_ = challenge;
}

// Returns the line without a line break, or an empty string when the stored scheme is neither
// Basic nor Digest. Method and URI go into the hash, so they must match the request being sent,
// and a header built for one method doesn't fit another.
std::string RtspAuthenticator::Header(std::string_view method, std::string_view uri)
{
    if (challenge_.scheme == AuthChallenge::kBasic) {
        const std::string pair = user_ + ":" + password_;
        return "Authorization: Basic " +
               platform::Base64Encode(reinterpret_cast<const uint8_t*>(pair.data()), pair.size());
    }
    if (challenge_.scheme != AuthChallenge::kDigest)
        return {};
    // RFC 2617 3.2.2: response = KD(H(A1), nonce [":" nc ":" cnonce ":" qop] ":" H(A2)).
    const std::string cnonce = fixed_cnonce_.empty() ? RandomCnonce() : fixed_cnonce_;
    std::string ha1 = Md5Hex(user_ + ":" + challenge_.realm + ":" + password_);
    // MD5-sess mixes the cnonce into the first hash, so the server needs it to check the response;
    // that is why it is also sent below when there is no qop.
    if (challenge_.md5_sess)
        ha1 = Md5Hex(ha1 + ":" + challenge_.nonce + ":" + cnonce);
    const std::string ha2 = Md5Hex(std::string(method) + ":" + std::string(uri));
    std::string h = "Authorization: Digest username=" + Quote(user_) + ", realm=" + Quote(challenge_.realm) +
                    ", nonce=" + Quote(challenge_.nonce) + ", uri=" + Quote(uri);
    if (challenge_.qop_auth) {
        char nc[9];
        // Incremented before use, so the first request under a nonce carries 00000001. The same
        // eight digits must go into the hash and the nc field.
        std::snprintf(nc, sizeof nc, "%08x", ++nonce_count_);
        const std::string response =
            Md5Hex(ha1 + ":" + challenge_.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        h += ", response=" + Quote(response) + ", qop=auth, nc=" + nc + ", cnonce=" + Quote(cnonce);
    } else {
        h += ", response=" + Quote(Md5Hex(ha1 + ":" + challenge_.nonce + ":" + ha2));
        if (challenge_.md5_sess)
            h += ", cnonce=" + Quote(cnonce);
    }
    if (challenge_.md5_sess)
        h += ", algorithm=MD5-sess";
    else
        h += ", algorithm=MD5";
    if (!challenge_.opaque.empty())
        h += ", opaque=" + Quote(challenge_.opaque);
    return h;
}

}  // namespace brevicam
