/*
 * Puts one live cell on screen: a title strip, two buttons and a video surface driven by a
 * LiveCell. Hub messages, mouse events, button clicks and two timers are passed into the cell. The
 * cell answers through the LiveCellView methods, which set the title, show the buttons, place the
 * surface and start the timers. The widget makes no playback decisions itself, and its surface
 * must outlive the cell.
 */
#include "live_cell_widget.h"

#include <QPainter>

#include "language.h"
#include "skin_button.h"

namespace talvoro {

namespace {

constexpr int kButtonSize = 20;

QColor Colour(uint32_t rgb) { return QColor::fromRgb(rgb); }

}  // namespace

LiveCellWidget::LiveCellWidget(QtMessageHub& hub, int index, LiveCellEnv env, QWidget* parent)
    : QWidget(parent), hub_(hub), cell_(std::make_unique<LiveCell>(index, std::move(env)))
{
    title_ = new QLabel(this);
    title_->setStyleSheet("color: white; background: transparent;");
    close_ = new SkinButton(this);
    close_->SetImages(LoadSkinImages({"close.png"}), 0);
    qr_ = new SkinButton(this);
    qr_->SetImages(LoadSkinImages({"qrcode.png"}), 0);
    close_->hide();
    qr_->hide();
    surface_ = new VideoSurface(this);

    window_ = hub_.OpenWindow(this, [this](const HubMessage& m) { OnMessage(m); });
    // Attach needs the finished view: Surface() and SetTitleText dereference surface_ and title_,
    // and window_ must already hold the opened id.
    cell_->Attach(this, window_);
    cell_->SetDrawProc(&CellRubberBandCallback<LiveCell>);
    close_->setToolTip(QString::fromStdString([&] {
        std::string t;
        GetCtrlText(kTextCloseTip, t);
        return t;
    }()));
    qr_->setToolTip(QString::fromStdString([&] {
        std::string t;
        GetCtrlText(kTextQrTip, t);
        return t;
    }()));
    connect(close_, &QAbstractButton::clicked, this, [this] { cell_->OnCloseButton(); });
    connect(qr_, &QAbstractButton::clicked, this, [this] { cell_->OnQrButton(); });
    connect(&error_timer_, &QTimer::timeout, this, [this] { cell_->OnErrorTimer(); });
    // Fires once per StartRetryTimer, whereas error_timer_ repeats until StopErrorTimer.
    retry_timer_.setSingleShot(true);
    connect(&retry_timer_, &QTimer::timeout, this, [this] { cell_->OnRetryTimer(); });

    surface_->SetMouseHandlers(CellMouseHandlers(*cell_));
    surface_->SetPictureHandler([this] { cell_->OnPicture(); });
    ShowButtons(false, false, false);
}

LiveCellWidget::~LiveCellWidget()
{
    // The window closes first because OnMessage dereferences cell_, which is reset next.
    hub_.CloseWindow(window_);
    // The cell goes before the surface it names to the libraries.
    cell_.reset();
}

QAbstractButton& LiveCellWidget::closeButton() { return *close_; }
QAbstractButton& LiveCellWidget::qrButton() { return *qr_; }

void LiveCellWidget::OnMessage(const HubMessage& m)
{
    switch (m.message) {
    case kUmSessionEvent:
        cell_->OnSessionEvent(m.wparam, m.lparam, m.payload);
        break;
    case kUmSwitchStream:
        cell_->OnSwitchStream(int(m.wparam));
        break;
    default:
        break;
    }
}

void LiveCellWidget::SurfaceSize(int* width, int* height)
{
    *width = surface_->width();
    *height = surface_->height();
}

void LiveCellWidget::SetTitleText(const std::string& text)
{
    title_text_ = QString::fromStdString(text);
    ShowTitle();
    update(0, 0, width(), kCellTitleHeight);
}

void LiveCellWidget::ShowTitle()
{
    const QFontMetrics fm = title_->fontMetrics();
    const int width = title_->contentsRect().width();
    QString shown = title_text_;
    if (fm.horizontalAdvance(shown) > width) {
        // The tail starts at the last dash: Gate-1-recording splits into Gate-1 and -recording. A
        // dash at position 0 gives no tail, since no name would be left to shorten.
        const qsizetype dash = title_text_.lastIndexOf('-');
        const QString tail = dash > 0 ? title_text_.mid(dash) : QString();
        // With a strip of 100 pixels and a tail of 60, the name gets 40. If the room cannot hold a
        // wide letter and an ellipsis, the whole title is cut at its end instead.
        const int room = width - fm.horizontalAdvance(tail);
        if (!tail.isEmpty() && room > fm.horizontalAdvance(QStringLiteral("W…")))
            shown = fm.elidedText(title_text_.left(dash), Qt::ElideRight, room) + tail;
        else
            shown = fm.elidedText(title_text_, Qt::ElideRight, width);
    }
    title_->setText(shown);
    // The tooltip carries the full title just while the strip shows a shortened one.
    title_->setToolTip(shown == title_text_ ? QString() : title_text_);
}

void LiveCellWidget::ShowButtons(bool close, bool qr, bool open_look)
{
    open_look_ = open_look;
    const QString style = QString("background-color: %1;").arg(Colour(open_look ? kCellTitleColour : kCellIdleColour).name());
    close_->setStyleSheet(style);
    qr_->setStyleSheet(style);
    close_->setVisible(close);
    qr_->setVisible(qr);
    update(0, 0, width(), kCellTitleHeight);
}

void LiveCellWidget::PlaceSurface(const Rect& r)
{
    surface_->setGeometry(r.left, r.top, r.Width(), r.Height());
}

void LiveCellWidget::CellSize(int* width, int* height)
{
    *width = this->width();
    *height = this->height();
}

void LiveCellWidget::StartErrorTimer(int ms) { error_timer_.start(ms); }
void LiveCellWidget::StopErrorTimer() { error_timer_.stop(); }
void LiveCellWidget::StartRetryTimer(int ms) { retry_timer_.start(ms); }

void LiveCellWidget::GrabPointer(bool grab) { surface_->GrabPointer(grab); }

Rect LiveCellWidget::SurfaceScreenRect() { return surface_->ScreenRect(); }

void LiveCellWidget::resizeEvent(QResizeEvent* event)
{
    const int w = width();
    // At a width of 200 the title spans 0 to 180, the close button 180 to 200 and the QR button
    // 160 to 180, on top of the title's end. The max keeps a cell narrower than a button from
    // asking for a negative width.
    title_->setGeometry(0, 0, std::max(0, w - kButtonSize), kCellTitleHeight);
    close_->setGeometry(w - kButtonSize, 0, kButtonSize, kButtonSize);
    qr_->setGeometry(w - 2 * kButtonSize, 0, kButtonSize, kButtonSize);
    // A new width changes what fits, so the text is shortened again from the whole title.
    ShowTitle();
    cell_->LayoutSurface();
    QWidget::resizeEvent(event);
}

void LiveCellWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Colour(kCellIdleColour));
    // The title label is transparent, so the strip's colour has to be painted here.
    if (cell_->IsOpen())
        painter.fillRect(QRect(0, 0, width(), title_->height()), Colour(kCellTitleColour));
}

}  // namespace talvoro
