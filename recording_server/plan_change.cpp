/*
 * Queues undo and after-commit steps on the calling thread's current change. Constructing one
 * stacks it over the previous, so changes must be destroyed in reverse order on the same thread.
 */
#include "plan_change.h"

namespace cantorel {

namespace {
thread_local PlanChange* t_change = nullptr;
}  // namespace

PlanChange::PlanChange() : outer_(t_change) { t_change = this; }

PlanChange::~PlanChange()
{
    Undo();
    t_change = outer_;
}

void PlanChange::Committed()
{
    if (ended_)
        return;
    // Set first, so the destructor's Undo does nothing after a commit.
    ended_ = true;
    // Steps are no command's any more: what they defer runs at once.
    t_change = outer_;
    for (auto& step : after_commit_)
        step();
    after_commit_.clear();
    undo_.clear();
    t_change = this;
}

void PlanChange::Undo()
{
    if (ended_)
        return;
    ended_ = true;
    t_change = outer_;
    // An undo that notes something in turn cannot grow this list, since this change has ended.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
        (*it)();
    undo_.clear();
    after_commit_.clear();
    t_change = this;
}

void PlanChange::OnUndo(std::function<void()> undo)
{
    if (t_change && !t_change->ended_)
        t_change->undo_.push_back(std::move(undo));
}

void PlanChange::AfterCommit(std::function<void()> step)
{
    if (t_change && !t_change->ended_)
        t_change->after_commit_.push_back(std::move(step));
    else
        step();
}

}  // namespace cantorel
