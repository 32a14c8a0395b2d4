// A config folder of its own with a key file, and settings environments
// over it (with or without the key), for tests of the default logins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app_settings.h"
#include "system/ini_file.h"
#include "system/secret_box.h"
#include "test_support.h"

namespace client_test {

class SettingsDir {
public:
    explicit SettingsDir(const std::string& tag) : dir_(tag)
    {
        std::filesystem::create_directories(config_);
        box_ = platform::SecretBox::Open((config_ / "talvoro.key").string());
    }
    bool Ready() const { return box_.has_value(); }
    talvoro::SettingsEnvironment Env(bool with_key = true) const
    {
        talvoro::SettingsEnvironment env;
        env.config_dir = config_.string();
        env.home = (std::filesystem::path(dir_.path()) / "home").string();
        env.autostart_dir = (std::filesystem::path(dir_.path()) / "autostart").string();
        env.folder_usable = [](const std::string&) { return true; };
        env.secrets = with_key ? &*box_ : nullptr;
        return env;
    }
    std::string ConfigFile() const { return (config_ / "config.ini").string(); }
    platform::IniFile Ini() const
    {
        platform::IniFile ini;
        EXPECT_TRUE(ini.Load(ConfigFile()));
        return ini;
    }

private:
    testsupport::TempDir dir_;
    std::filesystem::path config_ = std::filesystem::path(dir_.path()) / "config";
    std::optional<platform::SecretBox> box_;
};

}  // namespace client_test
