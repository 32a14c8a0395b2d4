/*
 * Moves the settings between ClientSettings and the form the panel edits. Load copies the stored
 * values out, converted to minutes; Save checks an edited form against its limits and writes it
 * back. Save works on a local copy of the settings and hands it over only after the last check, so
 * an early return leaves the stored ones as they were. FolderRule stands apart and only builds a
 * path text.
 */
#include "options_model.h"

#include <algorithm>

#include "app_settings.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

namespace {

constexpr int64_t kSecondsPerMinute = 60;

bool InRange(int64_t v, int64_t low, int64_t high) { return v >= low && v <= high; }

}  // namespace

OptionsModel::OptionsModel(ClientSettings& settings, std::function<bool(const std::string&)> folder_usable)
    : settings_(settings), folder_usable_(folder_usable ? std::move(folder_usable) : FolderUsable)
{
}

// Integer division does the mapping: 1 / 3 = 0, 3 / 3 = 1, 6 / 3 = 2. The clamp keeps odd stored
// values inside the list.
int OptionsModel::ApplogIndex(int32_t applog_alive) { return std::clamp(applog_alive / 3, 0, 2); }

OptionsForm OptionsModel::Load() const
{
    const AppSettings s = settings_.Settings();
    OptionsForm f;
    f.auto_run = s.auto_run != 0;
    f.auto_stream = s.auto_stream != 0;
    // -1 stands for switched off, so it must not be divided; the form then shows 30.
    f.time_sync_on = s.time_sync != -1;
    f.time_sync_minutes = f.time_sync_on ? s.time_sync / kSecondsPerMinute : 30;
    f.auto_login = s.auto_login != 0;
    f.record_length_minutes = s.record_length / kSecondsPerMinute;
    // loop_interval is in milliseconds, unlike the other times: 300000 gives 5 minutes.
    f.tour_minutes = s.loop_interval / (kSecondsPerMinute * 1000);
    f.applog_months = s.applog_alive;
    f.snap_path = s.snap_path;
    f.record_path = s.record_path;
    f.media_path = s.media_path;
    return f;
}

OptionsSaveResult OptionsModel::Save(const OptionsForm& form)
{
    OptionsSaveResult result;
    AppSettings s = settings_.Settings();
    for (const std::string* path : {&form.media_path, &form.record_path, &form.snap_path}) {
        // A prefix shorter than the path means it has more than kOptionsPathChars characters;
        // bytes alone would refuse long non-ASCII names too early.
        const bool too_long = platform::Utf8PrefixChars(*path, kOptionsPathChars).size() != path->size();
        if (too_long || !folder_usable_(*path)) {
            result.error = kAppInvalidPath;
            return result;
        }
    }
    // Paths on Linux differ by case too.
    result.paths_changed =
        form.snap_path != s.snap_path || form.record_path != s.record_path || form.media_path != s.media_path;
    s.snap_path = form.snap_path;
    s.record_path = form.record_path;
    s.media_path = form.media_path;

    if (!InRange(form.record_length_minutes, 5, 30)) {
        result.refusal = options_text::kRecordLengthRange;
        return result;
    }
    s.record_length = uint32_t(form.record_length_minutes * kSecondsPerMinute);
    if (!InRange(form.tour_minutes, 5, 30)) {
        result.refusal = options_text::kTourRange;
        return result;
    }
    s.loop_interval = uint32_t(form.tour_minutes * kSecondsPerMinute * 1000);
    if (form.time_sync_on) {
        if (!InRange(form.time_sync_minutes, 30, 120)) {
            result.refusal = options_text::kTimeSyncRange;
            return result;
        }
        s.time_sync = int32_t(form.time_sync_minutes * kSecondsPerMinute);
    } else {
        s.time_sync = -1;
    }
    s.auto_login = form.auto_login;
    s.auto_stream = form.auto_stream;
    // Anything but 1 or 3 is stored as 6.
    s.applog_alive = form.applog_months == 1 || form.applog_months == 3 ? form.applog_months : 6;
    const uint8_t auto_run = form.auto_run;
    if (auto_run != s.auto_run)
        result.autorun_error = settings_.WriteAutoRun(auto_run != 0);
    s.auto_run = auto_run;
    settings_.SetSettings(s);
    result.saved = settings_.WriteSettings();
    return result;
}

std::string OptionsModel::FolderRule(std::string chosen, std::string_view name)
{
    // Stops at one character so that the root "/" survives.
    while (chosen.size() > 1 && chosen.back() == '/')
        chosen.pop_back();
    if (chosen.empty())
        return chosen;
    if (chosen == "/")
        return chosen + std::string(name);
    const size_t slash = chosen.rfind('/');
    const std::string_view last = std::string_view(chosen).substr(slash == std::string::npos ? 0 : slash + 1);
    // Compares the whole last component: "/a/TalvoroImage" stays, while "/a/MyTalvoroImage" gets
    // the name appended.
    if (last == name)
        return chosen;
    return chosen + "/" + std::string(name);
}

}  // namespace talvoro
