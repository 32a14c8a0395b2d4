/*
 * Filters a line edit's text at two points. keyPressEvent refuses a typed character before it is
 * inserted, while OnTextChanged corrects the whole text after a change from elsewhere, such as a
 * paste or setText. Both use the rules in limits_, and each setter applies new rules to the
 * present text at once. Paste blocking is separate and stops the events themselves.
 */
#include "limit_line_edit.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace talvoro {

namespace {

const QColor kFrame(66, 112, 176);
const QColor kDisabledFace(142, 174, 213);
const QColor kDisabledText(8, 45, 98);

}  // namespace

LimitLineEdit::LimitLineEdit(QWidget* parent) : QLineEdit(parent)
{
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) { OnTextChanged(text); });
}

void LimitLineEdit::SetByteLimit(size_t bytes)
{
    limits_.byte_limit = bytes;
    OnTextChanged(text());
}

void LimitLineEdit::AddRange(char32_t low, char32_t high)
{
    limits_.ranges.push_back({low, high});
    OnTextChanged(text());
}

void LimitLineEdit::SetLimits(EditLimits limits)
{
    limits_ = std::move(limits);
    OnTextChanged(text());
}

void LimitLineEdit::SetPasteBlocked(bool blocked)
{
    paste_blocked_ = blocked;
    // Drops do not pass through the key or mouse handlers below, so they are turned off at the
    // widget.
    setAcceptDrops(!blocked);
}

void LimitLineEdit::keyPressEvent(QKeyEvent* event)
{
    if (paste_blocked_ && event->matches(QKeySequence::Paste)) {
        event->accept();
        return;
    }
    const QString typed = event->text();
    // Control characters (backspace, the copy, cut and paste keys) take the
    // default way; a printable character must pass the rules.
    if (!typed.isEmpty() && typed.at(0).isPrint()) {
        const std::string current = text().toStdString();
        // Code points are tested, so a surrogate pair counts as one character. One refusal drops
        // the whole key event.
        for (const char32_t ch : typed.toUcs4()) {
            if (!AcceptTypedChar(limits_, current, ch, hasSelectedText())) {
                event->accept();
                return;
            }
        }
    }
    QLineEdit::keyPressEvent(event);
}

void LimitLineEdit::mouseReleaseEvent(QMouseEvent* event)
{
    // A middle-button release pastes the selection on X11.
    if (paste_blocked_ && event->button() == Qt::MiddleButton) {
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void LimitLineEdit::contextMenuEvent(QContextMenuEvent* event)
{
    if (paste_blocked_) {
        event->accept();
        return;
    }
    QLineEdit::contextMenuEvent(event);
}

void LimitLineEdit::OnTextChanged(const QString& now)
{
    if (fixing_)
        return;
    const std::string current = now.toStdString();
    const std::string fixed = ApplyChangeRule(limits_, current);
    if (fixed == current)
        return;
    // setText emits textChanged before it returns; the flag makes that nested call leave at once.
    fixing_ = true;
    setText(QString::fromStdString(fixed));
    setCursorPosition(int(text().size()));
    fixing_ = false;
}

void LimitLineEdit::paintEvent(QPaintEvent* event)
{
    // drawRect with a one-pixel pen covers one pixel more than the size given, so a 100x20 widget
    // needs a 99x19 rectangle.
    const QRect outline = rect().adjusted(0, 0, -1, -1);
    if (isEnabled()) {
        QLineEdit::paintEvent(event);
        // The frame is drawn after the base class has painted, or its background would cover it.
        QPainter p(this);
        p.setPen(kFrame);
        p.setBrush(Qt::NoBrush);
        p.drawRect(outline);
        return;
    }
    QPainter p(this);
    p.setPen(kFrame);
    p.setBrush(kDisabledFace);
    p.drawRect(outline);
    p.setFont(font());
    p.setPen(kDisabledText);
    QString shown = text();
    // Counted in code points: a character stored as two UTF-16 units shows one star.
    if (echoMode() == QLineEdit::Password || echoMode() == QLineEdit::PasswordEchoOnEdit)
        shown = QString(qsizetype(shown.toUcs4().size()), QLatin1Char('*'));
    else if (echoMode() == QLineEdit::NoEcho)
        shown.clear();
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    p.drawText(area.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

}  // namespace talvoro
