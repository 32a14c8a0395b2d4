// PlanChange: what one Schedora command does to the plan in memory, held
// until its changes are committed to the database. While a command runs,
// the managers note how to undo each change they make (an added strategy,
// device, channel or disk map; a changed one), and leave what cannot be
// undone (ending a device's connection, stopping a recorder, forgetting a
// strategy or a disk map) until the commit. Committed, the deferred steps
// run; not committed, the noted undos run, newest first, and the plan the
// server serves and acts on is again the one the database holds.
//
// Without a command on the thread (the start, a manager used alone) a
// deferred step runs at once and nothing is noted. Steps and undos run on
// the command's thread outside every manager's lock; they take the locks
// they need.
#pragma once

#include <functional>
#include <vector>

namespace cantorel {

class PlanChange {
public:
    PlanChange();
    // Neither committed nor undone: undone.
    ~PlanChange();
    PlanChange(const PlanChange&) = delete;
    PlanChange& operator=(const PlanChange&) = delete;

    // The changes are stored: the deferred steps run, in order.
    void Committed();
    // They are not: the undos run, newest first.
    void Undo();

    // Notes how to undo a change just made in memory.
    static void OnUndo(std::function<void()> undo);
    // Runs step once the command's changes are committed (never when they
    // are not); at once without a command.
    static void AfterCommit(std::function<void()> step);

private:
    PlanChange* outer_;
    std::vector<std::function<void()>> undo_;
    std::vector<std::function<void()>> after_commit_;
    bool ended_ = false;
};

}  // namespace cantorel
