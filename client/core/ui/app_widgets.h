// Qt forms of the common helpers: images of the folder "image" beside the
// program, the window title with the program's version, and the save-file
// dialog. The file dialog sits behind a chooser that tests replace.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <optional>
#include <string>
#include <string_view>

class QKeyEvent;
class QWidget;

namespace talvoro {

// The image file (PNG and what else Qt reads) of the folder "image"; a null
// image when the name is not a plain file name or the file does not load.
QImage LoadAppImage(std::string_view file_name);
// The image at its own size drawn over white (a button face); null when
// it does not load.
QPixmap LoadAppBitmap(std::string_view file_name);

// The title "<CTRLSTRINGTABLE 410>_v<a>.<b>.<c>.<d>" with the program's
// version.
QString VersionedTitle();
void SetVersionedTitle(QWidget* window);

// What a save-file dialog asks.
struct SaveFileRequest {
    std::string default_extension;  // without the dot, e.g. "htm"
    // Filters in the classic form "HTM Files (*.htm)|*.htm|All Files (*.*)|*.*||".
    std::string filter;
    std::string proposed_name;  // local time "%Y_%m_%d_%H_%M_%S" and the extension
};

// Qt's filter list ("A (*.a);;B (*.b)") of a classic filter: the texts of
// the pairs, in order.
QString QtFileFilter(std::string_view classic_filter);

class SaveFileChooser {
public:
    virtual ~SaveFileChooser() = default;
    // The chosen path, none when the operator cancels.
    virtual std::optional<std::string> Choose(QWidget* owner, const SaveFileRequest& request) = 0;
};
// Installs the chooser (null: QFileDialog); returns the previous one.
SaveFileChooser* SetSaveFileChooser(SaveFileChooser* chooser);

// A modal save-file dialog proposing the current local time as the file
// name; the current folder is not changed. 0 and the path when one is
// chosen, else ECANCELED and path left alone.
int ShowSaveFileDialog(const std::string& default_extension, const std::string& filter, std::string* path,
                       QWidget* owner);

struct ListContent;
// The export of a shown list: a save dialog for an "htm" file, then the
// list as HTML; MSGSTRINGTABLE 398 on success, the system's text of the
// error otherwise, nothing when the operator cancels.
void ExportListWithSaveDialog(const ListContent& content, QWidget* owner);

// Enter and Escape end none of the client's dialogs: true (the event
// accepted) for those keys, which the dialog then drops.
bool SwallowDialogKey(QKeyEvent* event);

}  // namespace talvoro
