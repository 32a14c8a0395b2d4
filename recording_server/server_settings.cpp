/*
 * Turns config.ini beside the program into the settings the server runs with. ReadServerSettings
 * looks up each key's text and hands it to a parser that gives a default for text it cannot use.
 * The storage folders come from the shared reader, whose callback logs each folder it refuses.
 */
#include "server_settings.h"

#include <limits>

#include "server_log.h"
#include "schedora/storage_roots.h"
#include "system/ini_file.h"

namespace cantorel {

uint64_t GiBSettingBytes(const std::optional<std::string>& text, uint64_t default_gib)
{
    uint64_t gib = 0;
    if (text) {
        size_t i = 0;
        while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t'))
            ++i;
        for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i) {
            gib = gib * 10 + uint64_t((*text)[i] - '0');
            // The limit is 2^34 - 1 GiB, the largest count whose product with kGiB still fits 64
            // bits. Checked after each digit, it also keeps the multiplication by 10 from
            // wrapping.
            if (gib > std::numeric_limits<uint64_t>::max() / kGiB) {
                gib = std::numeric_limits<uint64_t>::max() / kGiB;
                break;
            }
        }
    }
    if (gib == 0)
        gib = default_gib;
    return gib * kGiB;
}

int64_t SyncSecondsSetting(const std::optional<std::string>& text)
{
    constexpr int64_t kDefault = 2, kMax = 60;
    int64_t v = 0;
    size_t i = 0, digits = 0;
    if (!text)
        return kDefault;
    while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t'))
        ++i;
    // Stops once v passes 60, so a long number cannot overflow: "600" gives the default, "15s"
    // gives 15.
    for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9' && v <= kMax; ++i, ++digits)
        v = v * 10 + ((*text)[i] - '0');
    return digits && v >= 1 && v <= kMax ? v : kDefault;
}

ServerSettings ReadServerSettings(const std::string& program_dir)
{
    ServerSettings s;
    platform::IniFile ini;
    ini.Load(program_dir + "/config.ini");
    s.VolumeFreeBytes = GiBSettingBytes(ini.Find("Cantorel", "VolumeFree"), 5);
    s.RecycleSpaceBytes = GiBSettingBytes(ini.Find("Cantorel", "RecycleSpace"), 10);
    s.SyncSeconds = SyncSecondsSetting(ini.Find("Cantorel", "SyncSeconds"));
    s.storage_roots = schedora::ReadStorageRoots(ini, [](const char* key, const std::string& value) {
        LogEvent("storage %s=%s ignored: not an absolute folder", key, value.c_str());
    });
    return s;
}

}  // namespace cantorel
