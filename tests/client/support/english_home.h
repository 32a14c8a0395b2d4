// A program folder for tests without Qt: a temporary TALVORO_HOME holding
// the shipped English texts (lan/) and an empty config/, chosen as the
// client's language. Installed with ::testing::AddGlobalTestEnvironment.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "language.h"
#include "test_support.h"

namespace client_test {

class EnglishHomeEnvironment : public ::testing::Environment {
public:
    // name: the temporary folder's.
    explicit EnglishHomeEnvironment(std::string name) : name_(std::move(name)) {}
    void SetUp() override
    {
        namespace fs = std::filesystem;
        home_ = std::make_unique<testsupport::TempDir>(name_);
        fs::create_directories(fs::path(home_->path()) / "lan");
        fs::create_directories(fs::path(home_->path()) / "config");
        fs::copy_file(fs::path(TALVORO_SOURCE_DIR) / "client/resources/lan/English.ini",
                      fs::path(home_->path()) / "lan/English.ini");
        setenv("TALVORO_HOME", home_->path().c_str(), 1);
        talvoro::SelectLanguage();
    }
    void TearDown() override { home_.reset(); }

private:
    std::string name_;
    std::unique_ptr<testsupport::TempDir> home_;
};

}  // namespace client_test
