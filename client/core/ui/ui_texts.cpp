/*
 * Puts texts looked up by number through GetCtrlText on menu entries, dialog controls and windows,
 * and opens the help file of the current language. The setters check the target and look up the
 * text first; when either is missing the widget keeps the text it has. Menu entries are then found
 * by command id or by position, dialog controls by their id property. Both help functions share
 * one lookup, so they agree on what counts as a help file.
 */
#include "ui_texts.h"

#include <QAbstractButton>
#include <QAction>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QUrl>

#include "language.h"
#include "system/program_dir.h"

namespace talvoro {

namespace {

// Searches depth first in menu order, so the first match wins. An entry that opens a sub-menu is
// only descended into, not matched itself. The isValid test matters for id 0, because an entry
// without data would also convert to 0.
QAction* FindCommand(QMenu* menu, int command_id)
{
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* found = FindCommand(a->menu(), command_id))
                return found;
        } else if (!a->isSeparator() && a->data().isValid() && a->data().toInt() == command_id) {
            return a;
        }
    }
    return nullptr;
}

// w must not be null: every cast would then fail and the last branch would use it.
void SetWidgetText(QWidget* w, const QString& text)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        b->setText(text);
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(text);
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(text);
    else if (auto* g = qobject_cast<QGroupBox*>(w))
        g->setTitle(text);
    else if (auto* m = qobject_cast<QMenu*>(w))
        m->setTitle(text);
    else
        w->setWindowTitle(text);
}

}  // namespace

void SetCtrlText(QWidget* target, int id, CtrlTextKind kind)
{
    std::string text;
    if (!target || !GetCtrlText(id, text))
        return;
    const QString q = QString::fromStdString(text);
    switch (kind) {
    case CtrlTextKind::MenuItem:
        if (auto* menu = qobject_cast<QMenu*>(target))
            if (QAction* a = FindCommand(menu, id))
                a->setText(q);
        break;
    case CtrlTextKind::DialogItem:
        // findChildren also returns nested controls, such as those inside a group box.
        for (QWidget* child : target->findChildren<QWidget*>())
            if (child->property(kCtrlIdProperty).isValid() && child->property(kCtrlIdProperty).toInt() == id) {
                SetWidgetText(child, q);
                break;
            }
        break;
    case CtrlTextKind::Window:
        SetWidgetText(target, q);
        break;
    }
}

void SetMenuText(QMenu* menu, int command_id, int text_id)
{
    std::string text;
    if (!menu || !GetCtrlText(text_id, text))
        return;
    if (QAction* a = FindCommand(menu, command_id))
        a->setText(QString::fromStdString(text));
}

void SetMenuTextByPos(QMenu* menu, int position, int text_id)
{
    std::string text;
    if (!menu || !GetCtrlText(text_id, text))
        return;
    const QList<QAction*> actions = menu->actions();
    // With five entries, positions 0 to 4 pass.
    if (position < 0 || position >= actions.size())
        return;
    actions[position]->setText(QString::fromStdString(text));
}

namespace {

// The current language's help file, "" when it names none or the file is
// not there.
QString HelpFile()
{
    const std::string path = ClientLanguage().HelpFilePath(platform::ProgramDir("TALVORO_HOME"));
    if (path.empty() || !QFileInfo(QString::fromStdString(path)).isFile())
        return {};
    return QString::fromStdString(path);
}

}  // namespace

bool HasHelpFile() { return !HelpFile().isEmpty(); }

bool OpenHelpFile()
{
    const QString path = HelpFile();
    return !path.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace talvoro
