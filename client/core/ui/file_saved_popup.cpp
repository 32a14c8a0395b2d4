/*
 * Shows a small window about a saved picture or video that closes itself after a delay. The
 * constructor fills in the environment's missing hooks, places the window, loads the image and
 * starts the timer. A left press stops that timer and begins a drag; a release or a lost grab ends
 * in EndDrag, which starts the full delay again. The timer's callback points at the window, so the
 * destructor stops it.
 */
#include "file_saved_popup.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include "app_widgets.h"
#include "common_helpers.h"
#include "language.h"
#include "skin_button.h"
#include "stream_helpers.h"
#include "ui_texts.h"

namespace talvoro {

QRect FileSavedPopupRect(const QRect& work_area)
{
    // Adds x and width because QRect::right() is one less than their sum. A 1920x1040 area at (0,
    // 0) puts the popup at (1620, 834).
    return QRect(work_area.x() + work_area.width() - kPopupWidth, work_area.y() + work_area.height() - kPopupHeight,
                 kPopupWidth, kPopupHeight);
}

QRect KeepInsideArea(QRect rect, const QRect& area)
{
    // The moves shift the rectangle without resizing it. With an area spanning 0 to 1919, a 300
    // wide rectangle at 1700 ends at 1999 and is moved back to 1620.
    if (rect.left() < area.left())
        rect.moveLeft(area.left());
    else if (rect.right() > area.right())
        rect.moveRight(area.right());
    if (rect.top() < area.top())
        rect.moveTop(area.top());
    else if (rect.bottom() > area.bottom())
        rect.moveBottom(area.bottom());
    return rect;
}

namespace {

class QtPopupTimer : public PopupTimer {
public:
    QtPopupTimer()
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (fire_)
                fire_();
        });
    }
    void Start(int ms, std::function<void()> fire) override
    {
        fire_ = std::move(fire);
        // Starting a running QTimer restarts it, so a second Start replaces both the callback and
        // the remaining time.
        timer_.start(ms);
    }
    void Stop() override { timer_.stop(); }

private:
    QTimer timer_;
    std::function<void()> fire_;
};

QRect DesktopWorkArea(QPoint at)
{
    QScreen* screen = QGuiApplication::screenAt(at);
    // A point in a gap between screens belongs to none; the fixed rectangle covers having no
    // screen at all.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

QString LinkHtml(const std::string& path, const std::string& text)
{
    // The two-argument arg() substitutes both places in one pass, so a "%2" inside the path is not
    // replaced. Escaping keeps quotes and "<" in a path from breaking the tag.
    return QStringLiteral("<a href=\"%1\" style=\"color:#0066cc\">%2</a>")
        .arg(QString::fromStdString(path).toHtmlEscaped(), QString::fromStdString(text).toHtmlEscaped());
}

}  // namespace

FileSavedPopup::FileSavedPopup(std::string path, SavedFileKind kind, FileSavedPopupEnv env)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      path_(std::move(path)),
      kind_(kind),
      env_(std::move(env))
{
    setAttribute(Qt::WA_DeleteOnClose);
    // The hooks are filled before setGeometry below calls work_area; later code calls them without
    // a null check.
    if (!env_.work_area)
        env_.work_area = DesktopWorkArea;
    if (!env_.timer)
        env_.timer = std::make_unique<QtPopupTimer>();
    if (!env_.open_file)
        env_.open_file = [](const std::string& p) { RunProgram("xdg-open", {p}); };
    if (!env_.show_in_folder)
        env_.show_in_folder = [](const std::string& p) { OpenFolderAndSelect(p); };

    setGeometry(FileSavedPopupRect(env_.work_area(QCursor::pos())));
    setFixedSize(kPopupWidth, kPopupHeight);

    title_ = new QLabel(this);
    title_->setGeometry(10, 0, 150, kPopupTitleHeight);
    title_->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    title_->setText(VersionedTitle());

    close_ = new SkinButton(this);
    close_->SetImages(LoadSkinImages({"close.png"}), 0, -1, 0);
    close_->setGeometry(277, 5, 13, 13);
    close_->SetTooltipText(CtrlText(399));
    connect(close_, &QAbstractButton::clicked, this, &QWidget::close);

    link_ = new QLabel(this);
    link_->setGeometry(250, 178, 50, 28);
    link_->setStyleSheet(QStringLiteral("background: transparent;"));
    link_->setTextFormat(Qt::RichText);
    link_->setText(LinkHtml(path_, CtrlText(kind_ == SavedFileKind::Picture ? 461 : 460)));
    // The href passed by the signal is ignored, since ActivateLink works from path_ and kind_.
    connect(link_, &QLabel::linkActivated, this, [this](const QString&) { ActivateLink(); });

    // A failed load leaves the image null, and paintEvent then leaves that area white.
    picture_.load(QString::fromStdString(kind_ == SavedFileKind::Picture ? path_ : CoverPathOf(path_)));
    StartCloseTimer();
}

FileSavedPopup::~FileSavedPopup()
{
    env_.timer->Stop();
}

void FileSavedPopup::StartCloseTimer()
{
    env_.timer->Start(kPopupAutoCloseMs, [this] {
        // close() deletes through deleteLater, so the timer holding this callback outlives the
        // call.
        if (!dragging_)
            close();
    });
}

void FileSavedPopup::ActivateLink()
{
    if (kind_ == SavedFileKind::Picture)
        env_.open_file(path_);
    else
        env_.show_in_folder(path_);
}

void FileSavedPopup::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(QRect(0, 0, kPopupWidth, kPopupTitleHeight), QColor::fromRgb(kPopupTitleColor));
    p.fillRect(QRect(0, kPopupTitleHeight, kPopupWidth, kPopupHeight - kPopupTitleHeight), Qt::white);
    if (!picture_.isNull())
        p.drawImage(kPopupPictureRect, picture_);
}

void FileSavedPopup::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging_ = true;
    // Global coordinates are used because the window moves under the cursor, which would shift
    // local ones.
    anchor_ = event->globalPosition().toPoint();
    grabMouse();
    env_.timer->Stop();
}

void FileSavedPopup::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_)
        return;
    const QPoint at = event->globalPosition().toPoint();
    // Each move adds only the step since the last event: from (500, 400) to (510, 395) shifts the
    // window by (10, -5). The anchor takes the full step even when the window is held at an edge.
    const QRect moved = geometry().translated(at - anchor_);
    anchor_ = at;
    // The area is looked up under the cursor, so a drag can carry the popup to another screen.
    setGeometry(KeepInsideArea(moved, env_.work_area(at)));
}

void FileSavedPopup::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && dragging_)
        EndDrag();
}

bool FileSavedPopup::event(QEvent* event)
{
    // A lost grab (another window took the mouse) ends the drag as a release does.
    if (event->type() == QEvent::UngrabMouse && dragging_)
        EndDrag();
    return QWidget::event(event);
}

void FileSavedPopup::EndDrag()
{
    // Cleared before the release, so an UngrabMouse event caused by releaseMouse does not enter
    // EndDrag again through event().
    dragging_ = false;
    releaseMouse();
    StartCloseTimer();
}

FileSavedPopup* ShowMediaThumb(const std::string& path)
{
    auto* popup = new FileSavedPopup(path, SavedFileKind::Picture);
    popup->show();
    return popup;
}

FileSavedPopup* ShowSavedFileThumb(const QWidget& page, const HubMessage& m)
{
    // The cast gives null for a missing payload as well as for one of another type.
    const auto* saved = dynamic_cast<const SavedFilePayload*>(m.payload.get());
    if (!saved || saved->path.empty() || !page.isVisible())
        return nullptr;
    return ShowMediaThumb(saved->path);
}

}  // namespace talvoro
