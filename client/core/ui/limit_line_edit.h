// LimitLineEdit: a line edit that keeps its text within a byte limit
// (UTF-8 bytes) and a list of accepted character ranges, by the rules of
// limit_edit.h: refused typed characters are dropped, and a change that
// breaks the rules (a paste) is cut back or emptied. It draws a one-pixel
// frame in RGB(66,112,176) and, disabled, its own face: RGB(142,174,213)
// with the text in RGB(8,45,98) ("*" per character in password mode).
//
// With paste blocked (the login's password box) neither the context menu,
// Ctrl+V (or the platform's other paste keys), a middle-button paste nor a
// drop reaches the text.
#pragma once

#include <QLineEdit>

#include "limit_edit.h"

namespace talvoro {

class LimitLineEdit : public QLineEdit {
public:
    explicit LimitLineEdit(QWidget* parent = nullptr);

    // 0: no limit.
    void SetByteLimit(size_t bytes);
    size_t ByteLimit() const { return limits_.byte_limit; }
    // Appends an accepted range (both ends included); the owner adds its
    // ranges once, before the user types.
    void AddRange(char32_t low, char32_t high);
    void SetLimits(EditLimits limits);
    const EditLimits& Limits() const { return limits_; }

    void SetPasteBlocked(bool blocked);
    bool PasteBlocked() const { return paste_blocked_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void OnTextChanged(const QString& text);

    EditLimits limits_;
    bool paste_blocked_ = false;
    bool fixing_ = false;
};

}  // namespace talvoro
