// The file-saved popup: a small frameless window in the lower right corner
// of the work area announcing a saved picture or recording, with the
// program's title, the picture and a link that opens the file. It closes by
// itself 3 s after showing, or 3 s after the operator lets go of it, and
// stays inside the work area while dragged. It deletes itself when closed.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "message_hub.h"

class QLabel;

namespace talvoro {

class SkinButton;

inline constexpr int kPopupWidth = 300;
inline constexpr int kPopupHeight = 206;
inline constexpr int kPopupTitleHeight = 23;
inline constexpr uint32_t kPopupTitleColor = 0x484E5C;
inline constexpr int kPopupAutoCloseMs = 3000;
// Where the picture is drawn, stretched.
inline constexpr QRect kPopupPictureRect{10, 33, 280, 140};

// The popup's rectangle in the corner of the work area (whatever its origin).
QRect FileSavedPopupRect(const QRect& work_area);
// The rectangle moved back inside the area, keeping its size: the left edge
// wins over the right, the top over the bottom.
QRect KeepInsideArea(QRect rect, const QRect& area);

// The one-shot close timer; tests replace it with one they fire.
class PopupTimer {
public:
    virtual ~PopupTimer() = default;
    virtual void Start(int ms, std::function<void()> fire) = 0;
    virtual void Stop() = 0;
};

struct FileSavedPopupEnv {
    // The work area of the screen under a point (the desktop's by default).
    std::function<QRect(QPoint)> work_area;
    // Null: a QTimer.
    std::unique_ptr<PopupTimer> timer;
    // Opens a picture (xdg-open by default) and shows a file in its folder.
    std::function<void(const std::string&)> open_file;
    std::function<void(const std::string&)> show_in_folder;
};

enum class SavedFileKind { Picture = 1, Video = 2 };

class FileSavedPopup : public QWidget {
public:
    FileSavedPopup(std::string path, SavedFileKind kind, FileSavedPopupEnv env = {});
    ~FileSavedPopup() override;

    const std::string& Path() const { return path_; }
    bool Dragging() const { return dragging_; }
    // What the link does (its click).
    void ActivateLink();
    QLabel* Link() const { return link_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void EndDrag();
    void StartCloseTimer();

    std::string path_;
    SavedFileKind kind_;
    FileSavedPopupEnv env_;
    QImage picture_;
    QLabel* title_ = nullptr;
    QLabel* link_ = nullptr;
    SkinButton* close_ = nullptr;
    bool dragging_ = false;
    QPoint anchor_;
};

// UM_FILE_SAVED's popup for a saved picture (kind 1), shown at once.
FileSavedPopup* ShowMediaThumb(const std::string& path);
// A page's UM_FILE_SAVED: the popup for the saved file when the page is
// visible; null otherwise (and for a message without a path).
FileSavedPopup* ShowSavedFileThumb(const QWidget& page, const HubMessage& m);

}  // namespace talvoro
