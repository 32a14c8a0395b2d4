/*
 * Gives each configured storage folder a letter and a bit, and answers the plan's space questions
 * from file system figures. ListPlanRoots sets the bits, AutomaticRootBits chooses among them, and
 * ClientPlanStorage adds up the free bytes behind a mask. The device number from stat shows which
 * folders share a file system.
 */
#include "plan_storage.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>

#include "app_settings.h"
#include "recording_server_seam.h"
#include "system/ini_file.h"

namespace talvoro {

bool StatvfsStats::Query(const std::string& folder, FileSystemFigures& out)
{
    struct statvfs v {};
    struct stat st {};
    if (statvfs(folder.c_str(), &v) != 0 || stat(folder.c_str(), &st) != 0)
        return false;
    // Block counts are in units of f_frsize. f_bavail leaves out blocks reserved for privileged
    // users, and the casts keep the products in 64 bits.
    out.free = uint64_t(v.f_bavail) * v.f_frsize;
    out.total = uint64_t(v.f_blocks) * v.f_frsize;
    out.device = uint64_t(st.st_dev);
    return true;
}

std::vector<PlanRoot> ListPlanRoots(const schedora::StorageRoots& roots, IFileSystemStats& stats)
{
    std::vector<PlanRoot> rows;
    for (size_t i = 0; i < roots.size(); ++i) {
        // Skipped entries leave a gap: with only entries 0 and 2 set, the rows are A with bit 1
        // and C with bit 4.
        if (roots[i].empty())
            continue;
        PlanRoot r;
        r.letter = char('A' + i);
        r.folder = roots[i];
        r.bit = uint32_t(1) << i;
        r.queried = stats.Query(r.folder, r.figures);
        rows.push_back(std::move(r));
    }
    return rows;
}

uint32_t AutomaticRootBits(const std::vector<PlanRoot>& rows, IFileSystemStats& stats)
{
    FileSystemFigures system;
    const bool known = stats.Query("/", system);
    uint32_t all = 0, others = 0;
    for (const PlanRoot& r : rows) {
        all |= r.bit;
        // A root that cannot be queried is not known to share the system's.
        if (!known || !r.queried || r.figures.device != system.device)
            others |= r.bit;
    }
    return others ? others : all;
}

std::string RecordingServerFolder(const std::string& config_dir)
{
    // A variable that is set but empty counts as unset.
    if (const char* home = std::getenv("CANTOREL_HOME"); home && *home)
        return home;
    platform::IniFile ini;
    if (!ini.Load(config_dir + "/" + kRecordingServerKeyFile))
        return {};
    return ini.Get(kRecordingServerSection, "InstallPath");
}

ClientPlanStorage::ClientPlanStorage(ClientSettings& settings, std::vector<PlanRoot> rows, IFileSystemStats& stats)
    : settings_(settings), rows_(std::move(rows)), stats_(stats)
{
}

uint64_t ClientPlanStorage::FreeBytes(uint32_t disk_map)
{
    // Roots that share a file system share its free space: counted once.
    uint64_t sum = 0;
    std::vector<uint64_t> counted;
    for (const PlanRoot& r : rows_) {
        // Queried afresh, not read from the row's figures. Two roots on one file system with 50
        // GiB free add 50, not 100; a root that fails the query adds nothing.
        FileSystemFigures f;
        if (!(disk_map & r.bit) || !stats_.Query(r.folder, f))
            continue;
        if (std::find(counted.begin(), counted.end(), f.device) != counted.end())
            continue;
        counted.push_back(f.device);
        sum += f.free;
    }
    return sum;
}

bool ClientPlanStorage::SpaceChecked() { return settings_.SpaceChecked(); }
uint32_t ClientPlanStorage::RecycleSpaceGiB() { return settings_.RecycleSpaceGiB(); }
void ClientPlanStorage::MarkSpaceChecked() { settings_.MarkSpaceChecked(); }
uint32_t ClientPlanStorage::AutomaticRoots() { return AutomaticRootBits(rows_, stats_); }

}  // namespace talvoro
