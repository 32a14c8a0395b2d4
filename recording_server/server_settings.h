// The recording server's settings: config.ini beside the program, read
// once at start.
//   [Cantorel]  VolumeFree   GiB kept free on each recording root (default 5)
//               RecycleSpace GiB freed beyond that when recycling (default 10)
//               SyncSeconds  seconds between syncs of a file being recorded
//                            (1 to 60, default 2): what a power cut may cost
//   [Storage]   A=/srv/rec1  the folder behind each drive letter of a disk
//               map (A to Z); letters without a folder are not usable
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace cantorel {

inline constexpr uint64_t kGiB = 1073741824;

struct ServerSettings {
    uint64_t VolumeFreeBytes = 5 * kGiB;
    uint64_t RecycleSpaceBytes = 10 * kGiB;
    int64_t SyncSeconds = 2;
    std::array<std::string, 26> storage_roots;  // index 0 = letter A; empty = none
};

// Missing file or keys give the defaults.
ServerSettings ReadServerSettings(const std::string& program_dir);

// A GiB count as the settings file holds it: leading blanks, then decimal
// digits up to the first other character. Missing, empty or 0 gives
// default_gib. The byte count saturates instead of wrapping.
uint64_t GiBSettingBytes(const std::optional<std::string>& text, uint64_t default_gib);

// SyncSeconds as the settings file holds it: leading blanks, then decimal
// digits; missing, or outside 1 to 60, gives 2.
int64_t SyncSecondsSetting(const std::optional<std::string>& text);

}  // namespace cantorel
