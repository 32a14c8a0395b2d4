// CDiskManager: the disk maps (table disk), at most two. The first map in
// the list is the current one: its drive letters (bit i = letter 'A' + i,
// each a storage root of the settings) are where recordings go.
//
// A monitor (every second) keeps one root of the current map chosen while
// it has more than VolumeFree bytes free, else moves on in letter order
// (wrapping from Z to A). A root whose whole filesystem is no larger than
// VolumeFree can never have room: the log says so at start and at each
// change of the map.
//
// When no root has room and the map's storage strategy is not 1, recycling
// deletes the oldest recordings overall that lie on the current map's
// roots, never the newest finished one of a channel of a device that is
// there (a removed device's last ones go too), until the goal is met:
// VolumeFree per filesystem plus RecycleSpace free. RecycleSpace counts for
// at most half of what a filesystem holds beyond VolumeFree, so that the
// goal fits the volume. It deletes no more than the difference between the
// goal and what is free. A recording whose file cannot be deleted keeps
// its row. Recycling holds, keeping the archive, until a root has room
// again, the map changes or devices are removed, when the goal is out of
// reach (what is free and what may be deleted together fall short: other
// data fills the roots) and when the space it freed does not show up as
// free space (another program fills them as it deletes).
//
// At start a clean-up takes the recordings that were interrupted (end time
// or size 0, not open for writing): each is finished from its journal
// (record_recovery.h) and its row completed, or, when it holds nothing
// playable, deleted with its row. Files of the two newest day folders of
// every storage root that have no row at all (a power cut came between a
// file's making and its row's commit) are finished the same way and
// listed, or deleted when nothing in them plays. Then the empty recording
// folders of earlier days go.
//
// Threads: the monitor, one recycling run at a time, the clean-up; the
// lock guards the maps; the current root is read by recorders without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager_thread.h"
#include "record_file_layout.h"
#include "schedora_records.h"
#include "server_settings.h"
#include "sql_worker.h"
#include "system_services.h"

namespace cantorel {

inline constexpr size_t kMaxDiskMaps = 2;

struct DiskTuning {
    // false: no threads; the owner calls MonitorPass (which then recycles
    // inline) and CleanUp (tests).
    bool own_threads = true;
    int monitor_ms = 1000;
};

class CDiskManager final : public IRecordingRoot {
public:
    CDiskManager(CSQLWorker& worker, const ServerSettings& settings, IFreeSpace& space, IClock& clock,
                 DiskTuning tuning = {})
        : worker_(worker), settings_(settings), space_(space), clock_(clock), tuning_(tuning)
    {
    }
    ~CDiskManager() override;

    // Loads the stored maps and waits for them; starts the clean-up and the monitor.
    void Start();
    // Ends the monitor, recycling and clean-up at their next step.
    void Stop();
    bool Stopping() const { return stopping_; }
    // Joins every thread (after Stop).
    void Join();

    // 7 stopping, 1 StrategyId 0, 11 two maps exist, else 0.
    SchedoraStatus AddDiskMap(const DiskMapRow& request);
    // 7 stopping, 1 StrategyId or UniqueId 0, else 0 (also when none matched).
    SchedoraStatus ModifyDiskMap(const DiskMapRow& request);
    // 7 stopping; 1 id 0, the current map's strategy, or only one map left;
    // else 0 with the strategy's maps deleted.
    SchedoraStatus DeleteStrategyDiskMaps(const StrategyRow& request);
    SchedoraStatus ListDiskMaps(std::vector<DiskMapRow>* out);

    // The current map's drive bits (0 without a map) and their count.
    uint32_t CurrentDiskMap() const;
    int DriveCount() const { return drive_count_; }

    // The chosen root ("" when none has room); the drive index, -1 none.
    std::string CurrentRoot() override;
    int CurrentDrive() const { return current_drive_; }

    // One monitor pass: keeps or chooses a root, recycles when none has room.
    void MonitorPass();
    enum class RecycleEnd {
        TargetMet,
        Freed,  // deleted what the goal asked for; free space follows later
        NothingLeft,
        Stopped,
        SpaceTakenElsewhere,
        GoalOutOfReach,
    };
    RecycleEnd Recycle();
    // Free bytes of the current map's roots, each filesystem once.
    uint64_t TotalFreeSpace();
    bool RecyclingHeld() const { return hold_; }
    // Devices were removed: their last recordings may go now, so a held
    // recycling tries again.
    void DevicesRemoved();
    // Finishes or deletes interrupted recordings, then removes the empty
    // folders of earlier days.
    void CleanUp();

private:
    struct MapView {
        uint32_t bits = 0;
        int32_t storage = 0;
    };
    MapView CurrentMap() const;
    void RecountLocked();
    void MapChanged();
    bool HasRoom(int drive);
    // Roots of the current map with a folder, and their filesystems.
    std::vector<std::string> MapRoots(uint32_t bits) const;
    void StartRecycling();
    // Recycle's run; deleted counts the recordings it deleted.
    RecycleEnd RecycleRun(size_t& deleted);
    // What recycling aims for on the roots, each filesystem once; roots too
    // small to ever have room are left out.
    struct Goal {
        uint64_t free = 0;
        uint64_t goal = 0;
        uint64_t recycle = 0;  // the RecycleSpace part of the goal
        size_t filesystems = 0;
    };
    Goal MeasureGoal(const std::vector<std::string>& roots);
    // Logs the roots of the map that can never have room.
    void ReportSmallRoots(uint32_t bits);
    // Journaled files in the newest day folders of every storage root.
    std::vector<CSQLWorker::FoundRecording> FindRecentFiles();
    // Finishes and lists the files that have no row (made just before a
    // power cut whose row never reached the disk); deletes those with
    // nothing to play.
    void AdoptUnlisted();

    CSQLWorker& worker_;
    const ServerSettings& settings_;
    IFreeSpace& space_;
    IClock& clock_;
    const DiskTuning tuning_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<DiskMapRow>> maps_;  // load or add order; front is current
    std::atomic<int> drive_count_{0};
    std::atomic<int> current_drive_{-1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> recycling_{false};
    std::atomic<bool> cleaning_{false};
    std::atomic<bool> hold_{false};
    std::atomic<bool> nothing_to_recycle_{false};  // the last run found nothing: say so once
    std::atomic<bool> clamp_noted_{false};  // the goal's clamp was logged for this map
    std::atomic<uint32_t> unreadable_{0};  // drives whose root could not be queried, said once
    ManagerThread monitor_;
    std::thread cleanup_thread_;
    std::mutex recycle_mutex_;  // recycle_thread_
    std::thread recycle_thread_;
};

}  // namespace cantorel
