// Language texts on widgets. A control's text id is its dynamic property
// "ctrl_id" (int); a menu entry's command id is its QAction's data().
#pragma once

class QMenu;
class QWidget;

namespace talvoro {

enum class CtrlTextKind {
    MenuItem = 0,  // target is a QMenu; the entry whose command id is id
    DialogItem = 1,  // target is a dialog; its child whose ctrl_id is id
    Window = 2,  // the target's own text
};

inline constexpr char kCtrlIdProperty[] = "ctrl_id";

// Gives a widget its control id and returns it.
template <class W>
W* WithCtrlId(W* widget, int id)
{
    widget->setProperty(kCtrlIdProperty, id);
    return widget;
}

// Sets CTRLSTRINGTABLE id as the text of the menu entry, dialog item or
// window; nothing when no language is current or the target is missing.
void SetCtrlText(QWidget* target, int id, CtrlTextKind kind);
// The menu entry with the command id (searched in sub-menus too) gets
// CTRLSTRINGTABLE text_id.
void SetMenuText(QMenu* menu, int command_id, int text_id);
// The entry at position (separators count) gets CTRLSTRINGTABLE text_id.
void SetMenuTextByPos(QMenu* menu, int position, int text_id);
// Opens the current language's help file from the folder "help" of the
// program folder with the desktop's handler; false when there is none.
bool OpenHelpFile();
// Whether the current language names a help file that is there.
bool HasHelpFile();

}  // namespace talvoro
