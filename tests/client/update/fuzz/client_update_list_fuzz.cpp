// Feeds arbitrary bytes to the update-list reader and the installer path
// rule. Whatever the list holds, the reader takes only texts that fit their
// fields (valid UTF-8, no control characters), leaves everything else as it
// was, and an accepted installer path can never leave the update host's
// tree or carry a query, fragment or scheme.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client_update.h"

namespace {

using namespace talvoro;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool Utf8WithoutControls(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

void CheckText(const std::string& s, size_t limit)
{
    Check(s.size() <= limit && Utf8WithoutControls(s));
}

void CheckPath(std::string_view path)
{
    if (!IsInstallerFilePath(path))
        return;
    Check(!path.empty() && path.front() != '/' && path.size() <= kClientUpdateTextBytes);
    Check(path.find_first_of("?#\\ ") == std::string_view::npos);
    Check(path.find("//") == std::string_view::npos && path.back() != '/');
    const std::string_view first = path.substr(0, path.find('/'));
    Check(first.find(':') == std::string_view::npos);
    const std::string slashed = "/" + std::string(path) + "/";
    Check(slashed.find("/../") == std::string::npos && slashed.find("/./") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    ClientUpdateInfo fresh;
    ReadClientUpdateList(text, fresh);
    CheckText(fresh.host, kClientUpdateTextBytes);
    CheckText(fresh.file_path, kClientUpdateTextBytes);
    CheckText(fresh.sha256, 65);
    Check(fresh.installer_path.empty() && fresh.query_flag == 0);
    CheckPath(fresh.file_path);

    // Over a filled record each field is either the list's or unchanged.
    ClientUpdateInfo filled;
    filled.host = "kept.example";
    filled.file_path = "kept.run";
    filled.sha256 = "kept";
    filled.port = 1;
    filled.query_flag = 1;
    ReadClientUpdateList(text, filled);
    Check(filled.host == (fresh.host.empty() ? "kept.example" : fresh.host) || filled.host == fresh.host);
    Check(filled.file_path == (fresh.file_path.empty() ? "kept.run" : fresh.file_path) ||
          filled.file_path == fresh.file_path);
    Check(filled.sha256 == (fresh.sha256.empty() ? "kept" : fresh.sha256) || filled.sha256 == fresh.sha256);
    Check(filled.port == (fresh.port == 0 ? 1 : fresh.port));
    Check(filled.version_ms == fresh.version_ms && filled.version_ls == fresh.version_ls);
    Check(filled.query_flag == 1);

    // The raw bytes as a version text and as a path.
    const ClientVersion v = ParseClientVersion(text);
    Check(!IsNewerVersion(v, v));
    CheckPath(text);
    return 0;
}
