// The settings panel's decisions, without widgets: the form filled from
// the settings, the checks and the order of the save, and the rule that
// names the client's own folder under a chosen one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace talvoro {

class ClientSettings;

// MSGSTRINGTABLE texts of the settings panel.
namespace options_text {
inline constexpr int kTimeSyncRange = 329;
inline constexpr int kRecordLengthRange = 330;
inline constexpr int kTourRange = 331;
inline constexpr int kPathsChanged = 364;
inline constexpr int kSaved = 390;
inline constexpr int kConfigToolQuestion = 533;
}  // namespace options_text

// The folder each path gets when chosen.
inline constexpr char kSnapshotFolderName[] = "TalvoroImage";
inline constexpr char kRecordFolderName[] = "TalvoroVideo";
inline constexpr char kMediaFolderName[] = "TalvoroMedia";
// Most characters of a folder path.
inline constexpr size_t kOptionsPathChars = 259;

// The editable settings as the panel shows them (minutes as typed).
struct OptionsForm {
    bool auto_run = false;
    bool auto_stream = false;
    bool time_sync_on = false;
    int64_t time_sync_minutes = 30;
    bool auto_login = false;
    int64_t record_length_minutes = 10;
    int64_t tour_minutes = 30;
    int applog_months = 6;  // 1, 3 or 6
    std::string snap_path;
    std::string record_path;
    std::string media_path;

    bool operator==(const OptionsForm&) const = default;
};

struct OptionsSaveResult {
    int error = 0;  // an AppErrorCode for the error box (-55 a folder), or 0
    bool paths_changed = false;  // warn with kPathsChanged first
    int refusal = 0;  // the MSGSTRINGTABLE text of a value out of range, or 0
    bool saved = false;  // settings stored and config.ini written (kSaved)
    int autorun_error = 0;  // errno of the autostart entry's change, 0 done
};

class OptionsModel {
public:
    // folder_usable: the check a folder must pass (FolderUsable by default).
    explicit OptionsModel(ClientSettings& settings, std::function<bool(const std::string&)> folder_usable = {});

    OptionsForm Load() const;
    // Checks in this order, stopping at the first refusal: the three folders
    // (media, recordings, snapshots; absolute, at most 259 characters,
    // usable), then the warning for changed folders, then recording length
    // 5-30, tour 5-30, time sync 30-120 minutes when on. Then auto_run's
    // entry when it changed, the settings and config.ini. A refusal stores
    // nothing.
    OptionsSaveResult Save(const OptionsForm& form);

    // The list entry of a log age: 1 month 0, 3 months 1, 6 months 2.
    static int ApplogIndex(int32_t applog_alive);
    // A chosen folder with the client's folder name appended unless it is
    // already the last component; trailing slashes go. "" stays "".
    static std::string FolderRule(std::string chosen, std::string_view name);

private:
    ClientSettings& settings_;
    std::function<bool(const std::string&)> folder_usable_;
};

}  // namespace talvoro
