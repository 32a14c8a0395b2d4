/*
 * Chooses the drive that recordings go to, deletes recordings when no drive has room, and mends
 * what an interrupted run left behind. Start loads the disk maps and starts a monitor thread,
 * which repeats MonitorPass, and a clean-up thread, which runs once. The first map in the list
 * steers the choice, and its letters become folders through settings_.storage_roots. A recycling
 * run started by the monitor waits until the clean-up has dealt with interrupted files. Requests
 * change the map list under mutex_ and queue the same change to the SQL worker, with undo or
 * commit steps registered through PlanChange.
 */
#include "disk_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string_view>

#include "plan_change.h"
#include "record_recovery.h"
#include "server_log.h"
#include "text_utils.h"

namespace cantorel {

namespace {

constexpr int kIdWaitMs = 1000;
// Bit 0 is drive A and bit 25 drive Z, so the mask is 0x3FFFFFF; higher bits of a stored DiskMap
// are dropped before the drive loops see them.
constexpr uint32_t kDriveBits = (1u << 26) - 1;
constexpr int kDrives = 26;
constexpr int32_t kNeverRecycle = 1;
constexpr auto kCleanupWait = std::chrono::milliseconds(70);
// Day folders (the newest) searched for files without a row at start.
constexpr size_t kUnlistedDays = 2;

// Removes the empty folders below folder, deepest first, and folder itself
// when it ends up empty. Links count as entries: never followed, never
// removed. True when folder was removed.
bool RemoveEmptyFolders(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec)
        return false;
    bool occupied = false;
    // Collected first and removed after the listing, so that no folder is deleted while the
    // iterator still walks its parent.
    std::vector<std::string> subfolders;
    for (; it != end; it.increment(ec)) {
        if (ec)
            return false;
        if (it->symlink_status(ec).type() == fs::file_type::directory)
            subfolders.push_back(it->path().string());
        else
            occupied = true;
    }
    for (const std::string& sub : subfolders)
        if (!RemoveEmptyFolders(sub))
            occupied = true;
    // rmdir refuses a folder that is not empty, so a file that appears after the listing keeps its
    // folder.
    return !occupied && rmdir(folder.c_str()) == 0;
}

// A day folder's name: YYYY_MM_DD.
bool IsDayFolderName(const std::string& name)
{
    if (name.size() != 10 || name[4] != '_' || name[7] != '_')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// Digits only, no sign or blanks. Nine digits at most keep the sum within int32_t: 999999999 is
// below 2147483647. The value is written only on success.
bool ParseDecimal(std::string_view text, int32_t* value)
{
    if (text.empty() || text.size() > 9)
        return false;
    int32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// "<mask>_<start>.mp4", as the recorder names its journaled files.
bool ParseRecordFileName(const std::string& name, int32_t* mask, int64_t* start)
{
    const size_t bar = name.find('_');
    const std::string_view ext = ".mp4";
    // The sizes require at least one character between the underscore and the extension. For
    // "4_1700000000.mp4" bar is 1, the mask text is "4" and seconds is the 10 characters from
    // index 2.
    if (bar == std::string::npos || name.size() <= bar + 1 + ext.size() ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return false;
    const std::string_view seconds(name.data() + bar + 1, name.size() - bar - 1 - ext.size());
    // Twelve digits fit int64_t. The mask is written here already, so a name that fails on its
    // seconds leaves *mask changed; FindRecentFiles then drops the whole entry.
    if (!ParseDecimal(std::string_view(name.data(), bar), mask) || seconds.empty() || seconds.size() > 12)
        return false;
    int64_t v = 0;
    for (char c : seconds) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *start = v;
    return true;
}

}  // namespace

// The monitor runs until it sees stopping_, and the threads use this object, so they must have
// ended before its members go.
CDiskManager::~CDiskManager()
{
    Stop();
    Join();
}

void CDiskManager::Start()
{
    std::vector<DiskMapRow> rows;
    platform::Event done(true);
    if (worker_.QueueLoadDiskMaps(&rows, &done))
        done.Wait();
    {
        std::lock_guard lock(mutex_);
        for (DiskMapRow& r : rows)
            maps_.push_back(std::make_shared<DiskMapRow>(r));
        RecountLocked();
    }
    ReportSmallRoots(CurrentMap().bits);
    if (!tuning_.own_threads)
        return;
    // Set before either thread starts: a recycling run waits on this flag, and would overtake the
    // clean-up if it still read false.
    cleaning_ = true;
    cleanup_thread_ = std::thread([this] { CleanUp(); });
    monitor_.Start(
        [this] {
            MonitorPass();
            return stopping_.load();
        },
        std::chrono::milliseconds(tuning_.monitor_ms));
}

void CDiskManager::Stop()
{
    // The flag goes first, so that the woken monitor finds it set. The recycling, recovery and
    // drive loops test it too.
    stopping_ = true;
    monitor_.Wake();
}

void CDiskManager::Join()
{
    // The monitor is waited for first because MonitorPass is what starts recycling threads: once
    // it has ended, no new recycle_thread_ can appear behind the join below.
    monitor_.WaitEnded(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (cleanup_thread_.joinable())
        cleanup_thread_.join();
    std::lock_guard lock(recycle_mutex_);
    if (recycle_thread_.joinable())
        recycle_thread_.join();
}

std::string CDiskManager::CurrentRoot()
{
    // Copied once, so that the range check and the index use the same value even if the monitor
    // changes the drive meanwhile. -1, no drive chosen, gives an empty root.
    const int drive = current_drive_;
    return drive >= 0 && drive < kDrives ? settings_.storage_roots[size_t(drive)] : std::string();
}

// The front of the list steers recording; later maps are only stored. The result is a copy, so
// callers can query filesystems without holding mutex_.
CDiskManager::MapView CDiskManager::CurrentMap() const
{
    std::lock_guard lock(mutex_);
    if (maps_.empty())
        return {};
    return {maps_.front()->DiskMap & kDriveBits, maps_.front()->StorageStrategy};
}

// Roots of the set bits in letter order: 0b101 gives the folders of A and C. Letters without a
// folder are skipped. Two letters may share a filesystem, so code that adds up space must count by
// filesystem.
std::vector<std::string> CDiskManager::MapRoots(uint32_t bits) const
{
    std::vector<std::string> roots;
    for (int i = 0; i < kDrives; ++i)
        if ((bits >> i) & 1 && !settings_.storage_roots[size_t(i)].empty())
            roots.push_back(settings_.storage_roots[size_t(i)]);
    return roots;
}

bool CDiskManager::HasRoom(int drive)
{
    FreeSpace f;
    const std::string& root = settings_.storage_roots[size_t(drive)];
    if (!space_.Query(root, &f)) {
        // fetch_or returns the earlier bits, so the failure is logged the first time only; a later
        // successful query clears the bit and arms the message again. A letter without a folder
        // fails silently.
        if (!root.empty() && !(unreadable_.fetch_or(1u << drive) & (1u << drive)))
            LogEvent("drive %c (%s): free space cannot be read; not recorded to", char('A' + drive), root.c_str());
        return false;
    }
    unreadable_ &= ~(1u << drive);
    return f.bytes > settings_.VolumeFreeBytes;
}

uint64_t CDiskManager::TotalFreeSpace()
{
    uint64_t total = 0;
    std::set<uint64_t> seen;
    for (const std::string& root : MapRoots(CurrentMap().bits)) {
        FreeSpace f;
        // insert tells whether the filesystem is new, so two roots on one volume with 100 GiB free
        // add 100, not 200.
        if (space_.Query(root, &f) && seen.insert(f.filesystem).second)
            total += f.bytes;
    }
    return total;
}

// Call with mutex_ held. It reads maps_ directly because CurrentMap would lock the same mutex
// again and deadlock.
void CDiskManager::MapChanged()
{
    // A new map may bring new room: recycling may try again, and the
    // monitor checks the choice at once.
    hold_ = false;
    clamp_noted_ = false;
    ReportSmallRoots(maps_.empty() ? 0 : maps_.front()->DiskMap & kDriveBits);
    monitor_.Wake();
}

void CDiskManager::DevicesRemoved()
{
    // exchange clears the hold and tells whether there was one; without a hold the monitor was not
    // barred from recycling and needs no wake.
    if (hold_.exchange(false))
        monitor_.Wake();
}

void CDiskManager::ReportSmallRoots(uint32_t bits)
{
    for (int i = 0; i < kDrives; ++i) {
        const std::string& root = settings_.storage_roots[size_t(i)];
        FreeSpace f;
        // A total of 0 means the size is unknown, so nothing is reported. A total equal to
        // VolumeFree is reported, since HasRoom asks for more than that.
        if (!((bits >> i) & 1) || root.empty() || !space_.Query(root, &f) || f.total == 0 ||
            f.total > settings_.VolumeFreeBytes)
            continue;
        LogEvent("drive %c (%s) holds %llu MiB in all, no more than the %llu MiB that VolumeFree keeps free: "
                 "nothing is recorded there",
                 char('A' + i), root.c_str(), (unsigned long long)(f.total >> 20),
                 (unsigned long long)(settings_.VolumeFreeBytes >> 20));
    }
}

// Adds up free space and target over the distinct filesystems of the roots: VolumeFree for each,
// plus one shared recycle amount. With VolumeFree 10 GiB, RecycleSpace 20 GiB and one 30 GiB
// volume, beyond_keep is 20, recycle is min(20, 10) = 10 and the goal is 20 GiB free.
CDiskManager::Goal CDiskManager::MeasureGoal(const std::vector<std::string>& roots)
{
    const uint64_t keep = settings_.VolumeFreeBytes;
    Goal g;
    std::set<uint64_t> seen;
    uint64_t beyond_keep = 0;  // what the filesystems hold beyond VolumeFree
    bool size_unknown = false;
    for (const std::string& root : roots) {
        FreeSpace f;
        if (!space_.Query(root, &f) || !seen.insert(f.filesystem).second)
            continue;
        // Such a volume can never have room; counted, it would raise the goal by more than its
        // deletions could supply.
        if (f.total != 0 && f.total <= keep)
            continue;
        g.free += f.bytes;
        g.goal += keep;
        ++g.filesystems;
        if (f.total == 0)
            size_unknown = true;
        else
            beyond_keep += f.total - keep;
    }
    // A goal beyond the volume can never be met: recycling would delete
    // every recording each time it runs. At least one byte beyond VolumeFree
    // all the same, or a goal met would still leave no room.
    g.recycle = size_unknown ? settings_.RecycleSpaceBytes
                             : std::min(settings_.RecycleSpaceBytes, std::max<uint64_t>(beyond_keep / 2, 1));
    // With recycle above 0 the goal exceeds VolumeFree times the number of filesystems, so meeting
    // it means that at least one of them has more than VolumeFree free, which is what HasRoom
    // asks.
    g.goal += g.recycle;
    return g;
}

// Keeps the current drive while it has room, else takes the next letter with room, else starts a
// recycling run unless the map or a hold forbids it. It does nothing while a run is under way, so
// current_drive_ stays at -1 until recycling is over.
void CDiskManager::MonitorPass()
{
    if (stopping_ || recycling_)
        return;
    const MapView map = CurrentMap();
    if (map.bits == 0) {
        current_drive_ = -1;
        return;
    }
    const int current = current_drive_;
    if (current >= 0 && (map.bits >> current) & 1 && HasRoom(current)) {
        hold_ = false;
        return;
    }
    // From the current letter to Z, then from A.
    const int from = current < 0 ? 0 : current;
    int chosen = -1;
    for (int n = 0; n < kDrives && chosen < 0 && !stopping_; ++n) {
        // Wraps round the alphabet: from drive 24 (Y) the order is Y, Z, A, B and on to X, each
        // letter once.
        const int drive = (from + n) % kDrives;
        if ((map.bits >> drive) & 1 && HasRoom(drive))
            chosen = drive;
    }
    current_drive_ = chosen;
    if (chosen >= 0) {
        if (chosen != current)
            LogEvent("recording to drive %c (%s)", char('A' + chosen), settings_.storage_roots[size_t(chosen)].c_str());
        hold_ = false;
        return;
    }
    // Only the pass that loses the drive logs this; later ones begin with current at -1.
    if (current >= 0)
        LogEvent("no recording drive has more than %llu GiB free",
                 (unsigned long long)(settings_.VolumeFreeBytes / kGiB));
    if (map.storage == kNeverRecycle || hold_)
        return;
    StartRecycling();
}

void CDiskManager::StartRecycling()
{
    // Set before the thread exists, so that the next MonitorPass cannot start a second run. The
    // thread clears it as its last act, so the join below does not wait for a run.
    recycling_ = true;
    if (!tuning_.own_threads) {
        Recycle();
        recycling_ = false;
        return;
    }
    std::lock_guard lock(recycle_mutex_);
    if (recycle_thread_.joinable())
        recycle_thread_.join();  // the last run has ended: recycling_ was clear
    recycle_thread_ = std::thread([this] {
        // Interrupted recordings go first; the clean-up takes those.
        while (cleaning_ && !stopping_)
            std::this_thread::sleep_for(kCleanupWait);
        Recycle();
        recycling_ = false;
    });
}

CDiskManager::RecycleEnd CDiskManager::Recycle()
{
    size_t deleted = 0;
    const RecycleEnd end = RecycleRun(deleted);
    // A removed device's table that this emptied goes with its last file.
    if (deleted)
        worker_.QueueDropForgottenTables();
    return end;
}

CDiskManager::RecycleEnd CDiskManager::RecycleRun(size_t& deleted)
{
    const std::vector<std::string> roots = MapRoots(CurrentMap().bits);
    const Goal g = MeasureGoal(roots);
    // Only roots too small to ever have room: said at the map's change.
    if (g.filesystems == 0)
        return RecycleEnd::GoalOutOfReach;
    if (g.recycle < settings_.RecycleSpaceBytes && !clamp_noted_.exchange(true))
        LogEvent("recycling frees at most %llu MiB beyond VolumeFree, half of what the roots hold beyond it "
                 "(RecycleSpace is %llu GiB)",
                 (unsigned long long)(g.recycle >> 20), (unsigned long long)(settings_.RecycleSpaceBytes / kGiB));
    // Space may have come back since the pass that asked for this run, for instance during the
    // wait for the clean-up.
    if (g.free >= g.goal)
        return RecycleEnd::TargetMet;
    const uint64_t deficit = g.goal - g.free;
    std::vector<std::string> folders;
    for (const std::string& root : roots)
        folders.push_back(root + "/");

    uint64_t freed = 0;  // bytes of the files deleted
    bool first = true;
    CSQLWorker::RowKeys kept;  // rows whose file could not be deleted
    while (!stopping_) {
        // Each turn fetches a batch and deletes it. The rows in kept are named to the worker
        // because, handed back each time, they could keep the loop from ending.
        std::vector<RecordFileRow> rows;
        uint64_t recyclable = 0;
        platform::Event done(true);
        if (!worker_.QueueCollectOldest(folders, kept, &rows, &done, first ? &recyclable : nullptr))
            return RecycleEnd::Stopped;
        done.Wait();
        if (first) {
            first = false;
            // With 5 GiB free, 10 GiB recyclable and a goal of 20, the sum of 15 falls short, so
            // nothing is deleted.
            if (g.free + recyclable < g.goal) {
                // Deleting every recording that may go would not reach the
                // goal: the roots are filled by other data. Keep the archive.
                hold_ = true;
                LogEvent("recycling cannot reach %llu MiB free: %llu MiB are free and the recordings that may go "
                         "hold %llu MiB (other data fills the roots); the recordings are kept, and recording waits "
                         "for free space",
                         (unsigned long long)(g.goal >> 20), (unsigned long long)(g.free >> 20),
                         (unsigned long long)(recyclable >> 20));
                return RecycleEnd::GoalOutOfReach;
            }
            if (!nothing_to_recycle_)
                LogEvent("recycling: %llu MiB to free on %zu root(s)", (unsigned long long)(deficit >> 20),
                         roots.size());
        }
        if (rows.empty()) {
            // The monitor tries again each second (files being written now
            // become recyclable once closed); the log says it once.
            if (deleted || !nothing_to_recycle_.exchange(true))
                LogEvent("recycling: nothing left to delete after %zu recording(s)", deleted);
            // A run that deleted something re-arms the message for the next run that finds
            // nothing.
            if (deleted)
                nothing_to_recycle_ = false;
            return RecycleEnd::NothingLeft;
        }
        for (const RecordFileRow& row : rows) {
            if (stopping_)
                return RecycleEnd::Stopped;
            struct stat st {};
            // Measured before the deletion, and in allocated blocks of 512 bytes rather than file
            // length, since blocks are what the filesystem gets back. A file that stat cannot
            // reach counts 0.
            const uint64_t bytes = stat(row.FilePath.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
            // The row goes only after its file; a failed deletion leaves both.
            if (!DeleteRecordedFile(settings_.storage_roots, row.FilePath)) {
                kept.insert({row.TableName, row.UniqueId});
                continue;
            }
            worker_.QueueRecordFileDelete(row);
            freed += bytes;
            ++deleted;
            nothing_to_recycle_ = false;
            // Measured afresh after each file, so the run also stops early when space comes back
            // from elsewhere.
            const uint64_t now_free = MeasureGoal(roots).free;
            if (now_free >= g.goal) {
                LogEvent("recycling: %zu recording(s) deleted, target met", deleted);
                return RecycleEnd::TargetMet;
            }
            if (freed < deficit)
                continue;
            // Everything meant to be freed is deleted: no more than that.
            const uint64_t gained = now_free > g.free ? now_free - g.free : 0;
            // With 10 GiB freed and 4 gained, 4 < 5 sets the hold. A gain of 6 ends the run as
            // Freed, without a hold, so the monitor may start another. If free space fell, gained
            // is 0, as the unsigned difference would wrap.
            if (gained < freed / 2) {
                // Less than half of it came back: the root fills with other data.
                hold_ = true;
                LogEvent("recycling stops: %llu MiB of recordings deleted, but the roots gained only %llu MiB "
                         "(another program fills them); recording waits for free space",
                         (unsigned long long)(freed >> 20), (unsigned long long)(gained >> 20));
                return RecycleEnd::SpaceTakenElsewhere;
            }
            LogEvent("recycling: %zu recording(s) deleted, %llu MiB", deleted, (unsigned long long)(freed >> 20));
            return RecycleEnd::Freed;
        }
    }
    return RecycleEnd::Stopped;
}

void CDiskManager::CleanUp()
{
    std::vector<RecordFileRow> rows;
    platform::Event done(true);
    if (worker_.QueueCollectUnfinished(&rows, &done))
        done.Wait();
    size_t removed = 0, recovered = 0;
    for (const RecordFileRow& row : rows) {
        if (stopping_)
            break;
        // An interrupted recording has no index at its end; its journal
        // lets recovery write one. A closed one (its row's completion was
        // lost) plays as it is. Only a file with nothing to play goes.
        RecordFileRow finished = row;
        // Recovery works on the copy; the deletion and the messages below use the row as stored.
        const RecoveryResult r = FinishInterruptedRecording(settings_.storage_roots, clock_, finished);
        if (r.outcome == RecoveryResult::Outcome::Finished) {
            worker_.QueueRecordFileUpdate(finished);
            ++recovered;
            LogEvent("start-up recovery: %s %s: %llu samples, %.1f s", row.FilePath.c_str(),
                     r.unchanged ? "was closed; kept as it is, its row finished" : "finished",
                     (unsigned long long)r.samples, r.seconds);
            continue;
        }
        if (r.outcome == RecoveryResult::Outcome::Failed) {
            LogEvent("start-up recovery: %s left for the next start: %s", row.FilePath.c_str(), r.why.c_str());
            continue;
        }
        if (DeleteRecordedFile(settings_.storage_roots, row.FilePath)) {
            worker_.QueueRecordFileDelete(row);
            ++removed;
            LogEvent("start-up recovery: %s deleted with its row: %s", row.FilePath.c_str(), r.why.c_str());
        }
    }
    if (recovered)
        LogEvent("start-up recovery: %zu interrupted recording(s) finished", recovered);
    if (removed)
        LogEvent("start-up clean-up: %zu interrupted recording(s) deleted", removed);
    AdoptUnlisted();
    // Lets a waiting recycling run begin. It comes after AdoptUnlisted, so that no run deletes
    // files while recovery is still working on them; removing folders below does not hold
    // recycling up.
    cleaning_ = false;
    // Day folders of today are being filled; below those of earlier days,
    // folders that hold nothing any more go (the day folder too when it
    // ends up empty). The Schedora folder and anything else stay.
    const tm today = clock_.Local(clock_.Now());
    char today_name[48];
    std::snprintf(today_name, sizeof today_name, "%04d_%02d_%02d", today.tm_year + 1900, today.tm_mon + 1,
                  today.tm_mday);
    size_t folders = 0;
    for (const std::string& root : MapRoots(CurrentMap().bits)) {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::path(root) / kRecordFolder;
        for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end && !stopping_; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Zero-padded names compare as dates: "2024_01_09" < "2024_01_10". The strict
            // comparison also leaves out folders dated after today.
            if (it->symlink_status(ec).type() == std::filesystem::file_type::directory && IsDayFolderName(name) &&
                name < today_name && RemoveEmptyFolders(it->path().string()))
                ++folders;
        }
    }
    if (folders)
        LogEvent("start-up clean-up: %zu empty day folder(s) removed", folders);
}

// Walks root, kRecordFolder, day, serial, channel and file, and returns the files whose names
// parse as recordings. The table name is "_" plus the serial folder's name. AdoptUnlisted passes
// the result to the worker, which answers with the rows to recover.
std::vector<CSQLWorker::FoundRecording> CDiskManager::FindRecentFiles()
{
    namespace fs = std::filesystem;
    std::vector<CSQLWorker::FoundRecording> found;
    // A set, so that one folder given to several letters is walked once. All configured roots are
    // taken, not just the current map's, since files may lie on drives the map no longer names.
    std::set<std::string> roots;
    for (const std::string& root : settings_.storage_roots)
        if (!root.empty())
            roots.insert(root);
    for (const std::string& root : roots) {
        std::error_code ec;
        const fs::path base = fs::path(root) / kRecordFolder;
        std::vector<std::string> days;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
            if (it->symlink_status(ec).type() == fs::file_type::directory && IsDayFolderName(it->path().filename()))
                days.push_back(it->path().filename());
        // Ascending name order is date order, so the newest folders come last; of five, the first
        // three are erased.
        std::sort(days.begin(), days.end());
        // Earlier cuts were mended at the starts that followed them; the
        // last one's files lie in the newest day folder, or in the one
        // before it when midnight came between two channels' openings.
        if (days.size() > kUnlistedDays)
            days.erase(days.begin(), days.end() - kUnlistedDays);
        for (const std::string& day : days) {
            for (fs::directory_iterator device(base / day, ec), end; !ec && device != end; device.increment(ec)) {
                const std::string serial = device->path().filename();
                if (device->symlink_status(ec).type() != fs::file_type::directory || !IsSafePathComponent(serial))
                    continue;
                for (fs::directory_iterator channel(device->path(), ec); !ec && channel != end; channel.increment(ec)) {
                    int32_t number = 0;
                    if (channel->symlink_status(ec).type() != fs::file_type::directory ||
                        !ParseDecimal(channel->path().filename().string(), &number))
                        continue;
                    for (fs::directory_iterator file(channel->path(), ec); !ec && file != end; file.increment(ec)) {
                        CSQLWorker::FoundRecording f;
                        if (file->symlink_status(ec).type() != fs::file_type::regular ||
                            !ParseRecordFileName(file->path().filename(), &f.type, &f.start))
                            continue;
                        f.path = file->path().string();
                        f.table = "_" + serial;
                        f.channel = number;
                        found.push_back(std::move(f));
                    }
                    // The loops around this one test ec as well; left set, an error in one channel
                    // folder would end the walk of the whole device.
                    ec.clear();
                }
                ec.clear();
            }
            ec.clear();
        }
    }
    return found;
}

// Differs from the recovery in CleanUp in that a finished file gets a new row instead of an
// update, and a file with nothing to play has no row to delete.
void CDiskManager::AdoptUnlisted()
{
    std::vector<RecordFileRow> rows;
    platform::Event done(true);
    if (!worker_.QueueFindUnlisted(FindRecentFiles(), &rows, &done))
        return;
    done.Wait();
    size_t adopted = 0;
    for (RecordFileRow& row : rows) {
        if (stopping_)
            break;
        // A power cut between the file's making and its row's commit: the
        // journal holds what was recorded.
        const RecoveryResult r = FinishInterruptedRecording(settings_.storage_roots, clock_, row);
        if (r.outcome == RecoveryResult::Outcome::Finished) {
            worker_.QueueRecordFileInsert(row, {});
            ++adopted;
            LogEvent("start-up recovery: %s had no row: finished and listed: %llu samples, %.1f s",
                     row.FilePath.c_str(), (unsigned long long)r.samples, r.seconds);
        } else if (r.outcome == RecoveryResult::Outcome::Failed) {
            LogEvent("start-up recovery: %s has no row; left for the next start: %s", row.FilePath.c_str(),
                     r.why.c_str());
        } else if (DeleteRecordedFile(settings_.storage_roots, row.FilePath)) {
            LogEvent("start-up recovery: %s had no row and nothing to play: deleted (%s)", row.FilePath.c_str(),
                     r.why.c_str());
        }
    }
    if (adopted)
        LogEvent("start-up recovery: %zu recording(s) without a row listed", adopted);
}

// Call with mutex_ held after a change to maps_. Counts the letters of the front map: 0b1011 gives
// 3, whether or not each has a folder.
void CDiskManager::RecountLocked()
{
    const uint32_t bits = maps_.empty() ? 0 : maps_.front()->DiskMap & kDriveBits;
    drive_count_ = std::popcount(bits);
    for (int i = 0; i < 26; ++i)
        if ((bits >> i) & 1 && settings_.storage_roots[size_t(i)].empty())
            LogEvent("disk map names drive %c, which has no storage folder in config.ini [Storage]", char('A' + i));
}

// The mask as stored, with bits above 25 left in, unlike CurrentMap.
uint32_t CDiskManager::CurrentDiskMap() const
{
    std::lock_guard lock(mutex_);
    return maps_.empty() ? 0 : maps_.front()->DiskMap;
}

SchedoraStatus CDiskManager::AddDiskMap(const DiskMapRow& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    if (request.StrategyId == 0)
        return SchedoraStatus::BadRequest;
    std::lock_guard lock(mutex_);
    if (maps_.size() >= kMaxDiskMaps)
        return SchedoraStatus::DiskMapLimit;
    auto row = std::make_shared<DiskMapRow>(request);
    // 0 marks a map whose insert has not run yet; the callback below replaces it with the
    // database's id. Modify, delete and list look for this mark.
    row->UniqueId = 0;
    maps_.push_back(row);
    // The undo removes the row by pointer, not by id, since the id may still be 0.
    PlanChange::OnUndo([this, row] {
        std::lock_guard undo_lock(mutex_);
        maps_.remove(row);
        RecountLocked();
        MapChanged();
    });
    // Weak, because an undo may drop the map before the insert reports its id; the callback then
    // does nothing.
    std::weak_ptr<DiskMapRow> weak = row;
    worker_.QueueDiskInsert(*row, [this, weak](uint64_t id) {
        std::lock_guard id_lock(mutex_);
        if (auto r = weak.lock())
            r->UniqueId = id;
    });
    RecountLocked();
    LogEvent("disk map 0x%x added to strategy %llu", request.DiskMap, (unsigned long long)request.StrategyId);
    MapChanged();
    return SchedoraStatus::Ok;
}

SchedoraStatus CDiskManager::ModifyDiskMap(const DiskMapRow& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    if (request.StrategyId == 0 || request.UniqueId == 0)
        return SchedoraStatus::BadRequest;
    // Looked up under a lock of its own, released before the flush: the insert's callback takes
    // mutex_ to store the id, so waiting with the lock held would block the very id waited for.
    bool known = false, pending = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& m : maps_) {
            known = known || m->UniqueId == request.UniqueId;
            pending = pending || m->UniqueId == 0;
        }
    }
    // The id may belong to a map whose insert has not run yet.
    if (!known && pending)
        worker_.Flush(kIdWaitMs);
    std::lock_guard lock(mutex_);
    // An id that is still unknown changes no map, and the answer is Ok all the same.
    for (const auto& m : maps_) {
        if (m->UniqueId != request.UniqueId)
            continue;
        PlanChange::OnUndo([this, m, bits = m->DiskMap, storage = m->StorageStrategy] {
            std::lock_guard undo_lock(mutex_);
            m->DiskMap = bits;
            m->StorageStrategy = storage;
            RecountLocked();
            MapChanged();
        });
        m->DiskMap = request.DiskMap;
        m->StorageStrategy = request.StorageStrategy;
        worker_.QueueDiskUpdate(*m);
        LogEvent("disk map %llu changed to 0x%x", (unsigned long long)m->UniqueId, m->DiskMap);
        break;
    }
    RecountLocked();
    MapChanged();
    return SchedoraStatus::Ok;
}

SchedoraStatus CDiskManager::DeleteStrategyDiskMaps(const StrategyRow& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    if (request.UniqueId == 0)
        return SchedoraStatus::BadRequest;
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        // The front map is the one in use, so its strategy cannot lose its maps; the only map left
        // cannot go either.
        if (!maps_.empty() && maps_.front()->StrategyId == request.UniqueId)
            return SchedoraStatus::BadRequest;
        if (maps_.size() == 1)
            return SchedoraStatus::BadRequest;
        for (const auto& m : maps_)
            pending = pending || (m->StrategyId == request.UniqueId && m->UniqueId == 0);
    }
    // A map whose insert has not run yet has no id to delete by.
    if (pending)
        worker_.Flush(kIdWaitMs);
    std::vector<std::shared_ptr<DiskMapRow>> gone;
    {
        std::lock_guard lock(mutex_);
        // The maps stay in the list until the commit, so a change that is rolled back has nothing
        // to restore here.
        for (const auto& m : maps_) {
            if (m->StrategyId != request.UniqueId)
                continue;
            worker_.QueueDiskDelete(*m);
            gone.push_back(m);
        }
    }
    // Forgotten once the database has let them go.
    PlanChange::AfterCommit([this, gone = std::move(gone)] {
        std::lock_guard lock(mutex_);
        for (const auto& m : gone)
            maps_.remove(m);
        RecountLocked();
    });
    return SchedoraStatus::Ok;
}

SchedoraStatus CDiskManager::ListDiskMaps(std::vector<DiskMapRow>* out)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    // Waits for pending ids so that a new map is not listed with id 0; if the wait runs out, it
    // still may be.
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& m : maps_)
            pending = pending || m->UniqueId == 0;
    }
    if (pending)
        worker_.Flush(kIdWaitMs);
    std::lock_guard lock(mutex_);
    for (const auto& m : maps_)
        out->push_back(*m);
    return SchedoraStatus::Ok;
}

}  // namespace cantorel
