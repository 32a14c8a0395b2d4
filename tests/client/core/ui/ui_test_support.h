// Shared by the client's offscreen widget tests: one QApplication and one
// program folder (TALVORO_HOME) for the run, holding the shipped English
// texts and the images, and a message-box presenter that records the boxes
// and answers from a script.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "language.h"
#include "message_box.h"
#include "test_support.h"

namespace talvoro::ui_test {

class UiEnvironment : public ::testing::Environment {
public:
    explicit UiEnvironment(const char* name) { std::snprintf(name_, sizeof name_, "%s", name); }
    void SetUp() override
    {
        namespace fs = std::filesystem;
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        home_ = std::make_unique<testsupport::TempDir>(name_);
        const fs::path home = home_->path();
        fs::create_directories(home / "lan");
        fs::create_directories(home / "config");
        fs::copy_file(fs::path(TALVORO_SOURCE_DIR) / "client/resources/lan/English.ini", home / "lan/English.ini");
        fs::copy(fs::path(TALVORO_BIN_DIR) / "image", home / "image");
        qputenv("TALVORO_HOME", QByteArray::fromStdString(home.string()));
        app_ = std::make_unique<QApplication>(argc_, argv_);
        SelectLanguage();
    }
    void TearDown() override
    {
        app_.reset();
        home_.reset();
    }
    static std::string Home() { return qEnvironmentVariable("TALVORO_HOME").toStdString(); }

private:
    std::unique_ptr<testsupport::TempDir> home_;
    int argc_ = 1;
    char name_[32] = {};
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Installed for its lifetime. Answers each box with the next scripted
// result, else with the box's default button.
class ScriptedPresenter : public MessageBoxPresenter {
public:
    ScriptedPresenter() { previous_ = SetMessageBoxPresenter(this); }
    ~ScriptedPresenter() override { SetMessageBoxPresenter(previous_); }
    int Present(QWidget*, const MessageBoxModel& box) override
    {
        boxes.push_back(box);
        if (!answers.empty()) {
            const int a = answers.front();
            answers.pop_front();
            return a;
        }
        return box.default_button;
    }
    // The texts of the boxes shown so far.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (const auto& b : boxes)
            out.push_back(b.text);
        return out;
    }
    std::vector<MessageBoxModel> boxes;
    std::deque<int> answers;

private:
    MessageBoxPresenter* previous_ = nullptr;
};

// Handles every event queued now, and those they queue, until none is left.
inline void Flush()
{
    for (int i = 0; i < 100; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Runs the event loop until done() holds after an event.
inline void RunUntil(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
}

}  // namespace talvoro::ui_test
