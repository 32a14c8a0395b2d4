// Shared by the client's offscreen widget tests: one QApplication and one
// program folder (TALVORO_HOME) for the run, holding the shipped English
// texts and the images, and a message-box presenter that records the boxes
// and answers from a script.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <chrono>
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

// One QApplication for the whole run (offscreen unless the caller chose a
// platform), ended before static destruction.
class QtEnvironment : public ::testing::Environment {
public:
    explicit QtEnvironment(const char* name) { std::snprintf(name_, sizeof name_, "%s", name); }
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

protected:
    const char* Name() const { return name_; }

private:
    int argc_ = 1;
    char name_[32] = {};
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// The same with a program folder: the shipped English texts (selected as
// the client's language), the images and an empty config folder.
class UiEnvironment : public QtEnvironment {
public:
    explicit UiEnvironment(const char* name) : QtEnvironment(name) {}
    void SetUp() override
    {
        namespace fs = std::filesystem;
        home_ = std::make_unique<testsupport::TempDir>(Name());
        const fs::path home = home_->path();
        fs::create_directories(home / "lan");
        fs::create_directories(home / "config");
        fs::copy_file(fs::path(TALVORO_SOURCE_DIR) / "client/resources/lan/English.ini", home / "lan/English.ini");
        fs::copy(fs::path(TALVORO_BIN_DIR) / "image", home / "image");
        qputenv("TALVORO_HOME", QByteArray::fromStdString(home.string()));
        QtEnvironment::SetUp();
        SelectLanguage();
    }
    void TearDown() override
    {
        QtEnvironment::TearDown();
        home_.reset();
    }

private:
    std::unique_ptr<testsupport::TempDir> home_;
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

// Runs the event loop until done() holds; false once limit has passed.
// done() may turn true on another thread with no event after it (a
// worker's count of running jobs), so the wait for events ends every few
// milliseconds to ask again.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::minutes(1))
{
    QTimer wake;  // only to look again while nothing else happens
    wake.start(5);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    }
    return true;
}

// The same, failing the test (rather than hanging it) after a minute.
inline void RunUntil(const std::function<bool()>& done)
{
    if (!WaitFor(done))
        ADD_FAILURE() << "what the test waits for did not come within a minute";
}

// Saves a picture as grabs/<name>.png in the build's program folder, for a
// look by hand; true when it was written.
inline bool SaveGrab(const QImage& image, const std::string& name)
{
    const QString dir = QString(TALVORO_BIN_DIR) + "/grabs";
    QDir().mkpath(dir);
    return image.save(dir + "/" + QString::fromStdString(name) + ".png");
}

// The same of a widget's picture, which it returns.
inline QImage SaveGrab(QWidget* w, const std::string& name)
{
    const QImage image = w->grab().toImage();
    SaveGrab(image, name);
    return image;
}

// Pure red pixels inside a rectangle of an image.
inline int RedPixels(const QImage& image, const QRect& rect)
{
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (image.valid(x, y) && image.pixel(x, y) == qRgb(255, 0, 0))
                ++n;
    return n;
}

}  // namespace talvoro::ui_test
