// The configuration dialog's rules without drawing: the export file names,
// the rows with their transfer records, Start and the row texts the
// sessions post back.
//
// Every Start gives each row a fresh ConfigTransferRow, shared with the
// commands it queues: a transfer still running reads its own record while
// the list takes a new path, and a record lives as long as a command or a
// connected transfer holds it, whether or not the list is still there.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_messages.h"
#include "device_info_executors.h"
#include "device_session.h"

namespace talvoro {

inline constexpr int kConfigExportMode = 0;
inline constexpr int kConfigImportMode = 1;
inline constexpr int kConfigStatusColumn = 2;
inline constexpr int kChoosePathMessage = 661;  // MSGSTRINGTABLE: choose a file path

// "%d%02d%02d%02d%02d%02d" of a local time: year, month, day, hour,
// minute, second.
std::string ExportTimeText(const std::tm& local);

// A file name part that stays inside its folder: only [A-Za-z0-9_.-], not
// empty, no "..".
bool SafeFileNamePart(const std::string& part);

// What names a device's export file.
struct ExportIdentity {
    std::string mac;
    std::string serial;
    std::string device_id;
};

// One file name ("<time text>_<part>.xml") per row, in row order. The part
// is the MAC with ":" as "-"; when that is empty, not safe or already taken
// in this list, the serial, then the device id, then "device<row + 1>"
// stand in (each under the same rule; a taken one gets the next).
std::vector<std::string> ExportFileNames(const std::string& time_text, const std::vector<ExportIdentity>& rows);

// The device an export file's name names: the part of a name
// "<digits>_<part>.xml" as ExportFileNames gives it; none for another
// name and for the stand-in "device<n>".
std::optional<std::string> ExportFileDevice(const std::string& path);
// Whether an export name's part names the device: its MAC (":" as "-"),
// serial or device id, without case.
bool ExportPartNames(const std::string& part, const ExportIdentity& device);

// A status text of a row: a text id of a section of the language file;
// id 0 is an empty column.
struct RowText {
    int32_t section = kTransferCtrlText;
    int32_t id = 0;

    bool operator==(const RowText&) const = default;
};
std::string RowTextString(const RowText& text);

class ConfigTransferList {
public:
    struct Row {
        SessionRef session;
        std::string alias;
        std::string path;  // column 1
        RowText status;    // column 2
        std::shared_ptr<ConfigTransferRow> record;  // of the last Start
    };

    // list_window: where the sessions post the rows' texts.
    ConfigTransferList(int mode, WindowId list_window);

    int Mode() const { return mode_; }
    // Appends a row (devices counted in list order); null is skipped.
    void AddRow(SessionRef session);
    const std::vector<Row>& Rows() const { return rows_; }
    const std::string& ChosenPath() const { return chosen_; }

    // Export: the folder with a trailing "/" and one file per row.
    void ChooseFolder(const std::string& folder, const std::string& time_text);
    // Import: the same file for every row.
    void ChooseFile(const std::string& path);
    // Import: the rows whose device the chosen file's name does not name
    // (it was exported from another device); none when the name names no
    // device.
    std::vector<size_t> ForeignRows() const;

    // 661 without a chosen path (nothing queued); else 0, every row queued
    // in order and a refused one showing the text of its code (and, on
    // export, no file name).
    int Start();

    // A text a session posted; the row it changed, -1 when none. An export
    // row whose transfer failed or was refused shows no file name.
    int OnText(const ConfigTransferText& text);

private:
    void DropUnwrittenPath(Row& row) const;

    int mode_;
    WindowId list_window_;
    std::string chosen_;
    std::vector<Row> rows_;
};

}  // namespace talvoro
