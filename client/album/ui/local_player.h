// The local file player window: one raw recording played on Framix port
// 127 into its video surface, with play/pause, speed, a position slider and
// the played and total time. Modal; the album makes one per file.
#pragma once

#include <QDialog>
#include <QSize>
#include <memory>
#include <string>

#include "local_player_model.h"

class QLabel;
class QSlider;
class QTimer;

namespace talvoro {

class GuiCallQueue;
class SkinButton;
class VideoSurface;

class LocalPlayer : public QDialog {
public:
    // port null: libFramix.so. title empty: no title.
    LocalPlayer(QWidget* owner, std::string path, std::unique_ptr<ILocalPlayPort> port = nullptr,
                const std::string& title = {});
    ~LocalPlayer() override;

    LocalPlayerModel& Model() { return *model_; }
    VideoSurface* Surface() const { return surface_; }
    QSlider* Slider() const { return slider_; }
    QLabel* TimeLabel() const { return time_; }
    SkinButton* PlayButton() const { return play_; }
    SkinButton* SpeedButton() const { return speed_; }
    QTimer* Timer() const { return timer_; }
    // The one-second timer's work (tests call it with their own clock).
    void Tick();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void reject() override;

private:
    static void PostFromFramix(void* user, unsigned message, intptr_t wparam, intptr_t lparam);
    void ShowState();
    void Layout();

    std::string path_;
    std::unique_ptr<ILocalPlayPort> port_;
    GuiCallQueue* calls_ = nullptr;
    FramixMessageTarget end_target_{};
    VideoSurface* surface_ = nullptr;
    SkinButton* play_ = nullptr;
    SkinButton* speed_ = nullptr;
    QSlider* slider_ = nullptr;
    QLabel* time_ = nullptr;
    QTimer* timer_ = nullptr;
    std::unique_ptr<LocalPlayerModel> model_;
    bool closed_ = false;
};

}  // namespace talvoro
