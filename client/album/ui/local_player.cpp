/*
 * Plays one recording in a dialog whose state lives in LocalPlayerModel. Button clicks, the
 * slider's release, a one-second timer and the end of the file are passed to the model, and
 * ShowState then copies images, range, position and time text back into the widgets, except after
 * a seek, which waits for the next update. Playback starts in the constructor. closed_ makes sure
 * the model is closed once, by closeEvent or else by the destructor.
 */
#include "local_player.h"

#include <QCloseEvent>
#include <QLabel>
#include <QSlider>
#include <QTimer>

#include "gui_call_queue.h"
#include "skin_button.h"
#include "video_surface.h"

namespace talvoro {

namespace {
constexpr QSize kOpeningSize(640, 480);
constexpr int kButtonSize = 32;
constexpr int kBottomBand = 44;  // buttons and time text
constexpr int kSliderHeight = 22;
}  // namespace

LocalPlayer::LocalPlayer(QWidget* owner, std::string path, std::unique_ptr<ILocalPlayPort> port,
                         const std::string& title)
    : QDialog(owner), path_(std::move(path)), port_(port ? std::move(port) : MakeFramixLocalPort())
{
    setWindowTitle(QString::fromStdString(title));
    calls_ = new GuiCallQueue(this);
    // Framix posts the end of the file from its decode thread.
    end_target_.user = this;
    end_target_.post = &LocalPlayer::PostFromFramix;

    surface_ = new VideoSurface(this);
    play_ = new SkinButton(this);
    speed_ = new SkinButton(this);
    for (SkinButton* b : {play_, speed_})
        b->SetSkinStyle(skin::kSelfManaged | skin::kSizeToImage);
    slider_ = new QSlider(Qt::Horizontal, this);
    time_ = new QLabel(this);
    time_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    timer_ = new QTimer(this);
    timer_->setInterval(1000);

    resize(kOpeningSize);
    setMinimumSize(kOpeningSize);
    Layout();

    // The model is handed the port, the surface's sink and the address of end_target_, so these
    // are set up first and must stay in place while it plays.
    model_ = std::make_unique<LocalPlayerModel>(*port_, surface_->Sink(), &end_target_);
    connect(play_, &QAbstractButton::clicked, this, [this] {
        model_->PlayPause();
        ShowState();
    });
    connect(speed_, &QAbstractButton::clicked, this, [this] {
        model_->Speed();
        ShowState();
    });
    // Seeking waits for the release, so dragging the handle does not send the model a seek for
    // each step.
    connect(slider_, &QSlider::sliderReleased, this, [this] { model_->SeekReleased(slider_->value()); });
    connect(timer_, &QTimer::timeout, this, &LocalPlayer::Tick);

    model_->Start(path_);
    ShowState();
}

LocalPlayer::~LocalPlayer()
{
    // Covers a dialog destroyed without having been closed, for example by its owner.
    if (!closed_)
        model_->Close();
}

void LocalPlayer::PostFromFramix(void* user, unsigned message, intptr_t, intptr_t)
{
    // Runs on the decode thread: it touches no widget and leaves the model and ShowState to the
    // posted call. Messages other than the file end are dropped.
    auto* self = static_cast<LocalPlayer*>(user);
    if (message != kLocalPlayerFileEndMessage)
        return;
    self->calls_->Post([self] {
        self->model_->OnFileEnd();
        self->ShowState();
    });
}

void LocalPlayer::Tick()
{
    model_->Tick();
    ShowState();
}

void LocalPlayer::ShowState()
{
    play_->SetImages(LoadSkinImages({model_->PlayImage(false), model_->PlayImage(true)}), 0, -1, 1);
    speed_->SetImages(LoadSkinImages({model_->SpeedImage(false), model_->SpeedImage(true)}), 0, -1, 1);
    // The range comes before the value because QSlider clamps to it: with the default 0 to 99,
    // position 120 of 300 would end up at 99.
    slider_->setRange(0, model_->Total());
    // A handle being dragged is left alone, or the timer would pull it away and the release would
    // seek to the wrong place.
    if (!slider_->isSliderDown())
        slider_->setValue(model_->SliderPosition());
    time_->setText(QString::fromStdString(model_->TimeText()));
    // Starting an active QTimer begins its interval again, so repeated ShowState calls would keep
    // putting off the tick.
    if (model_->TimerRunning() && !timer_->isActive())
        timer_->start();
    else if (!model_->TimerRunning())
        timer_->stop();
    Layout();
}

void LocalPlayer::Layout()
{
    // At 640 x 480 the video gets 410 rows, the slider sits at 414 to 436, and the buttons start
    // at 442, with x 10 and 50.
    const int w = width(), h = height();
    // The buttons keep their distance to the bottom, the time text to the
    // bottom and right, the slider stretches, the video takes the rest.
    play_->setGeometry(10, h - kBottomBand + 6, kButtonSize, kButtonSize);
    speed_->setGeometry(10 + kButtonSize + 8, h - kBottomBand + 6, kButtonSize, kButtonSize);
    time_->setGeometry(w - 170, h - kBottomBand + 6, 160, kButtonSize);
    slider_->setGeometry(10, h - kBottomBand - kSliderHeight, w - 20, kSliderHeight);
    surface_->setGeometry(0, 0, w, h - kBottomBand - kSliderHeight - 4);
}

void LocalPlayer::resizeEvent(QResizeEvent*)
{
    Layout();
    // Comes after Layout so the surface already has its new size. An event arriving before the
    // constructor has made the model finds null here.
    if (model_)
        model_->Refresh();
}

void LocalPlayer::moveEvent(QMoveEvent*)
{
    // A move leaves the layout alone but changes where the surface is on the screen, so the model
    // is told as well.
    if (model_)
        model_->Refresh();
}

void LocalPlayer::reject()
{
    // Escape ends up here; going through close() makes closeEvent stop the timer and the model,
    // which QDialog's reject would not.
    close();
}

void LocalPlayer::closeEvent(QCloseEvent* event)
{
    if (!closed_) {
        // Stopped along with the model, so that no later Tick reaches a closed one.
        timer_->stop();
        model_->Close();
        closed_ = true;
    }
    event->accept();
    // Ends a modal exec() with Rejected.
    done(QDialog::Rejected);
}

}  // namespace talvoro
