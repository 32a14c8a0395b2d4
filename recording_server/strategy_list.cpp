/*
 * Keeps the strategies as shared rows in one list under a mutex and mirrors each change to the
 * database through the worker's queue. Adding and modifying change memory at once and register an
 * undo with PlanChange, while deleting queues the database work first and drops the row from
 * memory after commit. A new row carries id 0 until the worker's callback writes the real one, so
 * modify, delete and Exists first call AwaitId, before they take the lock.
 */
#include "strategy_list.h"

#include "plan_change.h"
#include "server_log.h"
#include "text_utils.h"

namespace cantorel {

namespace {
constexpr int kIdWaitMs = 1000;
}

void CStrategyList::Load()
{
    std::vector<StrategyRow> rows;
    platform::Event done(true);
    if (!worker_.QueueLoadStrategies(&rows, &done))
        return;
    // The worker fills rows through a pointer into this stack frame, so the wait must end before
    // rows is read or goes out of scope.
    done.Wait();
    std::lock_guard lock(mutex_);
    for (StrategyRow& row : rows)
        strategies_.push_back(std::make_shared<StrategyRow>(std::move(row)));
}

SchedoraStatus CStrategyList::AddStrategy(const StrategyRow& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    std::lock_guard lock(mutex_);
    // The name check and the push_back below share one hold of the lock, so concurrent adds of
    // "Day" and "day" cannot both pass.
    for (const auto& s : strategies_)
        if (EqualsIgnoreCase(s->StrategyName, request.StrategyName))
            return SchedoraStatus::Duplicate;
    auto row = std::make_shared<StrategyRow>(request);
    // The caller's id is ignored; 0 marks a row whose insert has not reported an id yet.
    row->UniqueId = 0;
    row->flags = 0;
    strategies_.push_back(row);
    // The undo takes the mutex itself, so it must not run while this method holds it. It removes
    // by pointer and so hits exactly this row, whatever its name is by then.
    PlanChange::OnUndo([this, row] {
        std::lock_guard undo_lock(mutex_);
        strategies_.remove(row);
    });
    // The callback holds no share in the row: if an undo has removed it meanwhile, lock() yields
    // null and the id is dropped.
    std::weak_ptr<StrategyRow> weak = row;
    worker_.QueueStrategyInsert(*row, [this, weak](uint64_t id) {
        std::lock_guard lock(mutex_);
        if (auto r = weak.lock())
            r->UniqueId = id;
    });
    LogEvent("strategy \"%s\" added (mode %d)", request.StrategyName.c_str(), request.StrategyMode);
    return SchedoraStatus::Ok;
}

SchedoraStatus CStrategyList::ModifyStrategy(const StrategyRow& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    if (request.UniqueId == 0)
        return SchedoraStatus::NotFound;
    // Must come before the lock below, because AwaitId takes the same non-recursive mutex.
    AwaitId(request.UniqueId);
    std::lock_guard lock(mutex_);
    for (const auto& s : strategies_) {
        if (s->UniqueId != request.UniqueId)
            continue;
        // The old name and mode are copied into the undo before the assignments below overwrite
        // them.
        PlanChange::OnUndo([this, s, name = s->StrategyName, mode = s->StrategyMode] {
            std::lock_guard undo_lock(mutex_);
            s->StrategyName = name;
            s->StrategyMode = mode;
        });
        s->StrategyName = request.StrategyName;
        s->StrategyMode = request.StrategyMode;
        worker_.QueueStrategyUpdate(*s);
        LogEvent("strategy %llu changed: \"%s\", mode %d", (unsigned long long)s->UniqueId, s->StrategyName.c_str(),
                 s->StrategyMode);
        return SchedoraStatus::Ok;
    }
    return SchedoraStatus::NotFound;
}

void CStrategyList::DeleteStrategy(const StrategyRow& request)
{
    if (request.UniqueId == 0)
        return;
    AwaitId(request.UniqueId);
    std::shared_ptr<StrategyRow> gone;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : strategies_)
            if (s->UniqueId == request.UniqueId) {
                gone = s;
                break;
            }
        if (!gone)
            return;
        // The row stays in the list until commit, so a delete that is undone needs no repair in
        // memory.
        worker_.QueueStrategyDelete(*gone);
    }
    LogEvent("strategy %llu deleted", (unsigned long long)request.UniqueId);
    // Forgotten once the database has let it go.
    PlanChange::AfterCommit([this, gone] {
        std::lock_guard lock(mutex_);
        strategies_.remove(gone);
    });
}

void CStrategyList::AwaitId(uint64_t unique_id)
{
    // Callers rule out id 0 first, as it would match a pending row. With rows 5 and 0, asking for
    // 5 returns at once, while asking for 9 flushes the worker, since the pending row may become
    // 9.
    bool known = false, pending = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : strategies_) {
            known = known || s->UniqueId == unique_id;
            pending = pending || s->UniqueId == 0;
        }
    }
    // The id may belong to a strategy whose insert has not run yet.
    if (!known && pending)
        worker_.Flush(kIdWaitMs);
}

SchedoraStatus CStrategyList::ListStrategies(std::vector<StrategyRow>* out)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    bool pending;
    {
        std::lock_guard lock(mutex_);
        // The last row is enough: AddStrategy appends and queues under one lock, so list order is
        // queue order.
        pending = !strategies_.empty() && strategies_.back()->UniqueId == 0;
    }
    // The worker writes new ids in queue order: once it has run everything
    // queued so far, every insert that can succeed has its id.
    if (pending)
        worker_.Flush(kIdWaitMs);
    std::lock_guard lock(mutex_);
    // Appends to out without clearing it; a row still at id 0 after the wait is copied with that
    // 0.
    for (const auto& s : strategies_)
        out->push_back(*s);
    return SchedoraStatus::Ok;
}

bool CStrategyList::Exists(uint64_t unique_id)
{
    if (unique_id == 0)
        return false;
    AwaitId(unique_id);
    std::lock_guard lock(mutex_);
    for (const auto& s : strategies_)
        if (s->UniqueId == unique_id)
            return true;
    return false;
}

// Does not wait for pending inserts, so a strategy just added answers 0 until its id has arrived.
int32_t CStrategyList::GetStrategyMode(uint64_t unique_id) const
{
    if (unique_id == 0)
        return 0;
    std::lock_guard lock(mutex_);
    for (const auto& s : strategies_)
        if (s->UniqueId == unique_id)
            return s->StrategyMode;
    return 0;
}

}  // namespace cantorel
