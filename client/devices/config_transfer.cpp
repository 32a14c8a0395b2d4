/*
 * Names the export files for a list of devices, reads a device back out of such a name, and runs
 * the rows of a configuration transfer. ChooseFolder or ChooseFile sets the chosen path and fills
 * the path of the rows present at that moment, so rows are added first and Start comes last. Start
 * gives each row's session a record carrying the row's index, and OnText finds the row again by
 * that index. Rows are only ever appended, which keeps an index valid.
 */
#include "config_transfer.h"

#include <cstdio>
#include <set>

#include "language.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

std::string ExportTimeText(const std::tm& t)
{
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024 and 03. The result
    // holds digits and no underscore, which ExportFileDevice relies on to find where the time
    // ends.
    std::snprintf(text, sizeof text, "%d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return text;
}

bool SafeFileNamePart(const std::string& part)
{
    // The loop below lets single dots through, so the pair needs its own test: "a.b" passes and
    // "a..b" does not.
    if (part.empty() || part.find("..") != std::string::npos)
        return false;
    for (const char c : part) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::vector<std::string> ExportFileNames(const std::string& time_text, const std::vector<ExportIdentity>& rows)
{
    std::vector<std::string> names;
    // Parts handed out so far in this call. Names are unique within one list; the folder's
    // existing files are not looked at.
    std::set<std::string> taken;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string mac = rows[i].mac;
        for (char& c : mac)
            if (c == ':')
                c = '-';
        // Order is preference. Two rows sharing a MAC but with serials S1 and S2 get the MAC for
        // the first and S2 for the second.
        const std::string candidates[] = {mac, rows[i].serial, rows[i].device_id, "device" + std::to_string(i + 1)};
        std::string part;
        for (const std::string& c : candidates) {
            if (SafeFileNamePart(c) && !taken.count(c)) {
                part = c;
                break;
            }
        }
        // "deviceN" can only be taken by a device that calls itself so.
        for (int n = 2; part.empty(); ++n) {
            // If an earlier row's serial was "device3", the third row tries "device3_2", then
            // "device3_3", until one is free; filling part ends the loop.
            const std::string c = "device" + std::to_string(i + 1) + "_" + std::to_string(n);
            if (!taken.count(c))
                part = c;
        }
        taken.insert(part);
        names.push_back(time_text + "_" + part + ".xml");
    }
    return names;
}

std::optional<std::string> ExportFileDevice(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The first underscore ends the time text, so the part may contain more of them:
    // "2024_a_b.xml" yields "a_b".
    const size_t underscore = name.find('_');
    constexpr std::string_view kXml = ".xml";
    // The length test asks for at least one character between underscore and extension: "1_a.xml"
    // has the required 7, "1_.xml" has only 6. It also runs before the substr, which would
    // otherwise start out of range on a short name.
    if (underscore == 0 || underscore == std::string::npos || name.size() < underscore + 1 + kXml.size() + 1 ||
        !platform::IEquals(name.substr(name.size() - kXml.size()), kXml))
        return std::nullopt;
    for (size_t i = 0; i < underscore; ++i)
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
    const std::string part = name.substr(underscore + 1, name.size() - underscore - 1 - kXml.size());
    if (part.rfind("device", 0) == 0 && part.find_first_not_of("0123456789_", 6) == std::string::npos)
        return std::nullopt;
    return part;
}

bool ExportPartNames(const std::string& part, const ExportIdentity& device)
{
    std::string mac = device.mac;
    for (char& c : mac)
        if (c == ':')
            c = '-';
    // The MAC is compared in its dashed form because ExportFileNames writes it that way. Empty
    // fields are skipped so that they cannot match.
    const std::string* const own[] = {&mac, &device.serial, &device.device_id};
    for (const std::string* o : own)
        if (!o->empty() && platform::IEquals(part, *o))
            return true;
    return false;
}

std::string RowTextString(const RowText& text)
{
    if (text.id == 0)
        return {};
    std::string out;
    GetLanguageText(text.section == kTransferErrorText ? "ERRORDESCRIPTION" : "CTRLSTRINGTABLE", text.id, out);
    return out;
}

ConfigTransferList::ConfigTransferList(int mode, WindowId list_window) : mode_(mode), list_window_(list_window) {}

std::vector<size_t> ConfigTransferList::ForeignRows() const
{
    std::vector<size_t> out;
    // In export mode chosen_ is a folder, so the mode test below returns before any row is
    // compared.
    const std::optional<std::string> named = ExportFileDevice(chosen_);
    if (mode_ != kConfigImportMode || !named)
        return out;
    for (size_t i = 0; i < rows_.size(); ++i) {
        const DeviceRecord r = rows_[i].session->Record();
        if (!ExportPartNames(*named, {r.mac, r.serial, r.cloud_id}))
            out.push_back(i);
    }
    return out;
}

void ConfigTransferList::AddRow(SessionRef session)
{
    if (!session)
        return;
    Row row;
    // The alias has to be read before session is moved into the row.
    row.alias = session->Record().alias;
    row.session = std::move(session);
    rows_.push_back(std::move(row));
}

void ConfigTransferList::ChooseFolder(const std::string& folder, const std::string& time_text)
{
    if (folder.empty())
        return;
    chosen_ = folder.back() == '/' ? folder : folder + "/";
    std::vector<ExportIdentity> ids;
    for (const Row& r : rows_) {
        const DeviceRecord d = r.session->Record();
        ids.push_back({d.mac, d.serial, d.cloud_id});
    }
    // ids was filled in row order and one name comes back per id, so names[i] belongs to rows_[i].
    const std::vector<std::string> names = ExportFileNames(time_text, ids);
    for (size_t i = 0; i < rows_.size(); ++i)
        rows_[i].path = chosen_ + names[i];
}

void ConfigTransferList::ChooseFile(const std::string& path)
{
    // An empty path keeps the earlier choice and the rows' paths.
    if (path.empty())
        return;
    chosen_ = path;
    for (Row& r : rows_)
        r.path = path;
}

int ConfigTransferList::Start()
{
    if (chosen_.empty())
        return kChoosePathMessage;
    for (size_t i = 0; i < rows_.size(); ++i) {
        Row& r = rows_[i];
        r.record = std::make_shared<ConfigTransferRow>(
            ConfigTransferRow{list_window_, int32_t(i), kConfigStatusColumn, r.session.get(), r.path});
        const int code = mode_ == kConfigImportMode ? r.session->PostConfigUpload(r.record)
                                                    : r.session->PostConfigDownload(r.record);
        // A refusal marks only its own row; the loop goes on and Start still returns 0.
        if (code != 0) {
            r.status = {kTransferErrorText, AppErrorTextId(code)};
            DropUnwrittenPath(r);
        }
    }
    return 0;
}

void ConfigTransferList::DropUnwrittenPath(Row& row) const
{
    // An export row names its file only while the file may still be written.
    if (mode_ == kConfigExportMode)
        row.path.clear();
}

int ConfigTransferList::OnText(const ConfigTransferText& text)
{
    // The sign is tested before the cast, since a negative row would turn into a huge size_t.
    if (text.row < 0 || size_t(text.row) >= rows_.size() || text.column != kConfigStatusColumn)
        return -1;
    Row& row = rows_[size_t(text.row)];
    row.status = {text.section, text.text_id};
    // The section is part of the test because an id means something only within its section. Any
    // text besides these three, errors included, takes the file name off an export row.
    const bool pending_or_written = text.section == kTransferCtrlText &&
                                    (text.text_id == kTextDownloading || text.text_id == kTextCleaningUp ||
                                     text.text_id == kTextConfigurationObtained);
    if (!pending_or_written)
        DropUnwrittenPath(row);
    return text.row;
}

}  // namespace talvoro
