// The settings panel's model over a real config.ini in a temporary folder:
// ranges and their texts, values read back by a fresh ClientSettings, the
// folder checks and the folder rule, the warning for changed folders, and
// the autostart entry following auto_run.
#include "options_model.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app_settings.h"
#include "test_support.h"
#include "text_ids.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

// dir_ is declared before settings_ and so outlives it; the settings object never holds paths into
// a folder whose owner is already gone.
class OptionsModelTest : public ::testing::Test {
protected:
    // All paths lie under dir_, so the tests do not touch the real home or autostart folder. Each
    // call gives the same paths, which lets a second ClientSettings read the config.ini the first
    // one wrote.
    SettingsEnvironment Env()
    {
        SettingsEnvironment env;
        env.config_dir = dir_.file("config");
        env.home = dir_.file("home");
        env.autostart_dir = dir_.file("autostart");
        env.program_path = dir_.file("bin/Talvoro");
        env.folder_usable = Usable;
        return env;
    }
    // rfind with position 0 can match just at the start, so this is a prefix test. It never looks
    // at the disk, and the /ok/ folders need not exist.
    static bool Usable(const std::string& f) { return f.rfind("/ok/", 0) == 0; }

    // Created on first use, then the same object for the rest of the test, so the model and the
    // checks look at the same settings.
    ClientSettings& Settings()
    {
        if (!settings_) {
            settings_ = std::make_unique<ClientSettings>(Env());
            settings_->ReadSettings();
        }
        return *settings_;
    }
    // The smallest form that Save accepts: three usable folders, the rest at its defaults. Tests
    // change single fields of it, so a refusal comes from the field they changed.
    OptionsForm Valid()
    {
        OptionsForm f;
        f.snap_path = "/ok/snap/TalvoroImage";
        f.record_path = "/ok/rec/TalvoroVideo";
        f.media_path = "/ok/media/TalvoroMedia";
        return f;
    }

    testsupport::TempDir dir_{"options_model"};
    std::unique_ptr<ClientSettings> settings_;
};

TEST_F(OptionsModelTest, RangesAreCheckedInOrderAndARefusalStoresNothing)
{
    OptionsModel model(Settings(), Usable);
    // Stores a known good state first, so the comparison with before covers real values.
    ASSERT_TRUE(model.Save(Valid()).saved);
    const AppSettings before = Settings().Settings();
    struct Case {
        const char* name;
        std::function<void(OptionsForm&)> edit;
        // The number expected in OptionsSaveResult::refusal, which tells the range that failed.
        int refusal;
    };
    // Values just outside each range: 4 and 31 for the recording length, 31 for the tour, 29 and
    // 121 for time sync. In the last case length and tour are both 0, and the length's 330 is
    // reported because it is checked first.
    const Case cases[] = {
        {"recording length 31", [](OptionsForm& f) { f.record_length_minutes = 31; }, 330},
        {"recording length 4", [](OptionsForm& f) { f.record_length_minutes = 4; }, 330},
        {"negative recording length", [](OptionsForm& f) { f.record_length_minutes = -10; }, 330},
        {"tour 31", [](OptionsForm& f) { f.tour_minutes = 31; }, 331},
        {"time sync 29", [](OptionsForm& f) { f.time_sync_on = true, f.time_sync_minutes = 29; }, 329},
        {"time sync 121", [](OptionsForm& f) { f.time_sync_on = true, f.time_sync_minutes = 121; }, 329},
        {"length before tour before time sync",
         [](OptionsForm& f) { f.record_length_minutes = 0, f.tour_minutes = 0, f.time_sync_on = true; }, 330},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptionsForm f = Valid();
        c.edit(f);
        // A valid change in the same form. A Save that stored fields one by one until it met the
        // bad one would be caught by the comparison below.
        f.auto_login = true;
        const OptionsSaveResult r = model.Save(f);
        EXPECT_EQ(r.refusal, c.refusal);
        EXPECT_FALSE(r.saved);
        EXPECT_EQ(Settings().Settings(), before);
    }
}

TEST_F(OptionsModelTest, SavedValuesAreReadBackFromConfigIni)
{
    OptionsModel model(Settings(), Usable);
    OptionsForm f = Valid();
    f.record_length_minutes = 30;
    f.tour_minutes = 5;
    f.time_sync_on = false;
    f.time_sync_minutes = 999;  // ignored while off
    f.auto_login = true;
    f.auto_stream = true;
    f.applog_months = 3;
    const OptionsSaveResult r = model.Save(f);
    ASSERT_TRUE(r.saved);
    EXPECT_EQ(r.refusal, 0);

    // A second object on the same folder has nothing in memory from the first, so what it returns
    // must come from the file.
    ClientSettings fresh(Env());
    fresh.ReadSettings();
    const AppSettings s = fresh.Settings();
    // The form works in minutes, the stored values in other units: 30 minutes become 1800 seconds,
    // the tour's 5 minutes become 300000 milliseconds, and a time sync that is off is stored as
    // -1.
    EXPECT_EQ(s.record_length, 1800u);
    EXPECT_EQ(s.loop_interval, 300000u);
    EXPECT_EQ(s.time_sync, -1);
    EXPECT_EQ(s.auto_login, 1);
    EXPECT_EQ(s.auto_stream, 1);
    EXPECT_EQ(s.applog_alive, 3);
    EXPECT_EQ(s.snap_path, f.snap_path);
    OptionsForm back = f;
    back.time_sync_minutes = 30;  // off: the box shows the default
    EXPECT_EQ(OptionsModel(fresh, Usable).Load(), back);

    f.time_sync_on = true;
    // The upper end of the range is accepted: 120 minutes are stored as 7200 seconds.
    f.time_sync_minutes = 120;
    ASSERT_TRUE(model.Save(f).saved);
    ClientSettings again(Env());
    again.ReadSettings();
    EXPECT_EQ(again.Settings().time_sync, 7200);
    // Turns a number of months into a position in the choice: 1, 3 and 6 give 0, 1 and 2.
    EXPECT_EQ(OptionsModel::ApplogIndex(6), 2);
    EXPECT_EQ(OptionsModel::ApplogIndex(3), 1);
    EXPECT_EQ(OptionsModel::ApplogIndex(1), 0);
}

TEST_F(OptionsModelTest, FoldersMustBeUsableAndAChangeWarnsButSaves)
{
    OptionsModel model(Settings(), Usable);
    ASSERT_TRUE(model.Save(Valid()).saved);
    const struct {
        const char* name;
        // A pointer to member, so one loop can put a bad path into whichever field the case names.
        std::string OptionsForm::*field;
        // The last path has 4 + 256 = 260 characters and starts with /ok/, so Usable accepts it;
        // the length limit has to refuse it. With 255 the path below has 259 and passes.
        std::string path;
    } refused[] = {
        {"relative snapshot folder", &OptionsForm::snap_path, "pics/TalvoroImage"},
        {"empty recording folder", &OptionsForm::record_path, ""},
        {"unusable media folder", &OptionsForm::media_path, "/readonly/TalvoroMedia"},
        {"260 characters", &OptionsForm::snap_path, "/ok/" + std::string(256, 'x')},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        OptionsForm f = Valid();
        f.*(c.field) = c.path;
        const OptionsSaveResult r = model.Save(f);
        EXPECT_EQ(r.error, kAppInvalidPath);
        EXPECT_FALSE(r.paths_changed);
        EXPECT_FALSE(r.saved);
    }
    OptionsForm f = Valid();
    f.snap_path = "/ok/" + std::string(255, 'x');  // 259 characters
    OptionsSaveResult r = model.Save(f);
    EXPECT_TRUE(r.paths_changed);
    EXPECT_TRUE(r.saved);
    EXPECT_EQ(Settings().Settings().snap_path, f.snap_path);
    // The same form again: the comparison is with the stored folders, which the save before
    // already updated, so there is no warning.
    r = model.Save(f);
    EXPECT_FALSE(r.paths_changed);
    f.record_path = "/ok/rec/talvorovideo";  // case counts on Linux
    EXPECT_TRUE(model.Save(f).paths_changed);
}

// Trailing slashes are dropped, then the name is added unless the last part already equals it
// exactly. "TalvoroImages" and "talvoroimage" are different names and get a subfolder, "/" gives a
// single slash, and an empty choice stays empty.
TEST_F(OptionsModelTest, TheFolderRule)
{
    const struct {
        std::string chosen;
        std::string result;
    } cases[] = {
        {"/", "/TalvoroImage"},
        {"/media/disk/", "/media/disk/TalvoroImage"},
        {"/home/u/Pics", "/home/u/Pics/TalvoroImage"},
        {"/home/u/Pics/TalvoroImage", "/home/u/Pics/TalvoroImage"},
        {"/home/u/Pics/TalvoroImage//", "/home/u/Pics/TalvoroImage"},
        {"/home/u/TalvoroImages", "/home/u/TalvoroImages/TalvoroImage"},
        {"/home/u/talvoroimage", "/home/u/talvoroimage/TalvoroImage"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OptionsModel::FolderRule(c.chosen, kSnapshotFolderName), c.result) << c.chosen;
    EXPECT_EQ(OptionsModel::FolderRule("/data", kRecordFolderName), "/data/TalvoroVideo");
    EXPECT_EQ(OptionsModel::FolderRule("/data/TalvoroMedia", kMediaFolderName), "/data/TalvoroMedia");
}

TEST_F(OptionsModelTest, TheAutostartEntryFollowsAutoRun)
{
    OptionsModel model(Settings(), Usable);
    OptionsForm f = Valid();
    f.auto_run = true;
    OptionsSaveResult r = model.Save(f);
    ASSERT_TRUE(r.saved);
    EXPECT_EQ(r.autorun_error, 0);
    EXPECT_TRUE(fs::exists(Settings().AutoRunPath()));
    // 0 is the result while the entry exists.
    EXPECT_EQ(Settings().ReadAutoRun(), 0);
    f.auto_run = false;
    r = model.Save(f);
    EXPECT_EQ(r.autorun_error, 0);
    // Saving with auto_run off must delete the file written by the first save, not just change the
    // stored value.
    EXPECT_FALSE(fs::exists(Settings().AutoRunPath()));
    EXPECT_EQ(Settings().Settings().auto_run, 0);
}

}  // namespace
}  // namespace talvoro
