/*
 * Loads pictures for the widgets, puts the program's version in window titles and asks the
 * operator where to save a file. ShowSaveFileDialog fills a SaveFileRequest and hands it to the
 * chooser held in g_chooser, or to the Qt-based DialogChooser when that is null.
 * ExportListWithSaveDialog builds on it: it writes the list to the chosen path and reports the
 * outcome in a box. The chooser pointer is the one state shared between calls.
 */
#include "app_widgets.h"

#include <QFileDialog>
#include <QKeyEvent>
#include <QPainter>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "common_helpers.h"
#include "language.h"
#include "message_box.h"

namespace talvoro {

namespace {

constexpr int kProgramNameTextId = 410;

// Not owned: whoever installs a chooser keeps it alive until another one, or null, has replaced
// it.
std::atomic<SaveFileChooser*> g_chooser{nullptr};

class DialogChooser : public SaveFileChooser {
public:
    std::optional<std::string> Choose(QWidget* owner, const SaveFileRequest& request) override
    {
        QFileDialog dialog(owner);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilter(QtFileFilter(request.filter));
        dialog.setDefaultSuffix(QString::fromStdString(request.default_extension));
        dialog.selectFile(QString::fromStdString(request.proposed_name));
        // An accepted dialog with no file counts as cancelled, which also keeps first() off an
        // empty list.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().first().toStdString();
    }
};

}  // namespace

QImage LoadAppImage(std::string_view file_name)
{
    const std::string path = AppImagePath(file_name);
    if (path.empty())
        return {};
    QImage image;
    image.load(QString::fromStdString(path));
    return image;
}

QPixmap LoadAppBitmap(std::string_view file_name)
{
    const QImage image = LoadAppImage(file_name);
    if (image.isNull())
        return {};
    // Filled with opaque white first, so transparent parts of the picture come out white.
    QImage face(image.size(), QImage::Format_ARGB32);
    face.fill(Qt::white);
    QPainter p(&face);
    p.drawImage(0, 0, image);
    p.end();
    return QPixmap::fromImage(face);
}

QString VersionedTitle()
{
    uint32_t ms = 0, ls = 0;
    // On Linux this path leads to the running executable itself, so the version does not depend on
    // the current folder.
    GetFileVersion("/proc/self/exe", &ms, &ls);
    return QString::fromStdString(FormatVersionedTitle(CtrlText(kProgramNameTextId), ms, ls));
}

void SetVersionedTitle(QWidget* window)
{
    if (window)
        window->setWindowTitle(VersionedTitle());
}

QString QtFileFilter(std::string_view classic_filter)
{
    // The classic form ends in "||", which leaves empty parts at the end. "HTM Files
    // (*.htm)|*.htm|All Files (*.*)|*.*||" splits into six; the pair at index 4 has an empty text
    // and is skipped, giving "HTM Files (*.htm);;All Files (*.*)".
    const QStringList parts = QString::fromUtf8(classic_filter.data(), qsizetype(classic_filter.size())).split('|');
    QStringList filters;
    // Pairs of (text, pattern); the text already names the pattern.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        if (!parts[i].isEmpty())
            filters << parts[i];
    return filters.join(QStringLiteral(";;"));
}

SaveFileChooser* SetSaveFileChooser(SaveFileChooser* chooser) { return g_chooser.exchange(chooser); }

int ShowSaveFileDialog(const std::string& default_extension, const std::string& filter, std::string* path,
                       QWidget* owner)
{
    SaveFileRequest request;
    request.default_extension = default_extension;
    request.filter = filter;
    request.proposed_name = DefaultSaveFileName(std::time(nullptr));
    if (!default_extension.empty())
        request.proposed_name += "." + default_extension;
    static DialogChooser dialog;
    SaveFileChooser* chooser = g_chooser.load();
    const std::optional<std::string> chosen = (chooser ? chooser : &dialog)->Choose(owner, request);
    // An empty path from a chooser is treated like a cancel, so 0 always comes with a usable name.
    if (!chosen || chosen->empty())
        return ECANCELED;
    if (path)
        *path = *chosen;
    return 0;
}

bool SwallowDialogKey(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        return true;
    default:
        return false;
    }
}

}  // namespace talvoro

namespace talvoro {

void ExportListWithSaveDialog(const ListContent& content, QWidget* owner)
{
    static constexpr char kFilter[] = "HTM Files (*.htm)|*.htm|All Files (*.*)|*.*||";
    static constexpr int kExportedTextId = 398;
    std::string path;
    // Cancelling is the operator's choice, so it ends here without a box.
    if (ShowSaveFileDialog("htm", kFilter, &path, owner) != 0)
        return;
    const int rc = ExportListToHtml(content, path);
    if (rc == 0)
        ShowMessageBox(kMsgStringTable, owner, kExportedTextId, mb::kOk | mb::kIconInformation);
    else
        ShowSystemErrorBox(rc, owner);
}

}  // namespace talvoro
