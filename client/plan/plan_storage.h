#pragma once

// The recording server's storage roots as the plan page lists them, and
// the free-space inputs of its Save: the roots of the server's config.ini,
// the file system figures behind an interface, the [Cantorel] keys of the
// client's settings.

#include <cstdint>
#include <string>
#include <vector>

#include "plan_controller.h"
#include "schedora/storage_roots.h"

namespace talvoro {

class ClientSettings;

struct FileSystemFigures {
    uint64_t free = 0;  // bytes available to the user
    uint64_t total = 0;
    uint64_t device = 0;  // the file system's id: roots on the system's share it
};

class IFileSystemStats {
public:
    virtual ~IFileSystemStats() = default;
    // False when the folder cannot be queried.
    virtual bool Query(const std::string& folder, FileSystemFigures& out) = 0;
};

// statvfs and stat.
class StatvfsStats : public IFileSystemStats {
public:
    bool Query(const std::string& folder, FileSystemFigures& out) override;
};

// One row of the page's root list.
struct PlanRoot {
    char letter = 'A';
    std::string folder;
    uint32_t bit = 0;
    bool queried = false;
    FileSystemFigures figures;
};

// The rows in letter order, one per configured root.
std::vector<PlanRoot> ListPlanRoots(const schedora::StorageRoots& roots, IFileSystemStats& stats);
// The automatic plan's roots: every root not on the file system of "/";
// all roots when that leaves none.
uint32_t AutomaticRootBits(const std::vector<PlanRoot>& rows, IFileSystemStats& stats);

// The recording server's folder: InstallPath of [Schedora77] in
// registry.ini of the client's config folder, or CANTOREL_HOME when set.
std::string RecordingServerFolder(const std::string& config_dir);

// The plan controller's storage in the product.
class ClientPlanStorage : public IPlanStorage {
public:
    ClientPlanStorage(ClientSettings& settings, std::vector<PlanRoot> rows, IFileSystemStats& stats);
    uint64_t FreeBytes(uint32_t disk_map) override;
    bool SpaceChecked() override;
    uint32_t RecycleSpaceGiB() override;
    void MarkSpaceChecked() override;
    uint32_t AutomaticRoots() override;

private:
    ClientSettings& settings_;
    std::vector<PlanRoot> rows_;
    IFileSystemStats& stats_;
};

}  // namespace talvoro
