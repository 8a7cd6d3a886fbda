#ifndef TASKEXECUTION_H
#define TASKEXECUTION_H

#include <QtGlobal>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

class QObject;

// The one way an asynchronous step of a task (or of the engine's run) ends: post a job for the
// owner's current execution, then continue with its result on the owner's thread. The job runs on
// the durable queue's thread, after everything posted before it; the continuation is dropped when
// the owner has been deleted, has begun another execution since (a reset, a retry), or, unless
// told otherwise, is no longer running. A late result can then neither end nor touch an
// execution it does not belong to.
class TaskExecution
{
public:
    // Which continuations run: those of the current execution while the owner runs; those of
    // the current execution whatever state the owner is in; or every one, also a late one, for
    // a step that must take over what its job did in any case and asks isCurrent() itself
    // before it ends anything.
    enum Guard { WhileRunning, InAnyState, EveryResult };

    // isRunning tells whether the owner runs now; it is asked on the owner's thread.
    TaskExecution(QObject* owner, std::function<bool()> isRunning);

    // Begins a new execution; results of earlier ones are dropped from now on.
    void begin();
    // The current execution is over for results still on their way (a reset).
    void end() { begin(); }

    // Runs work on the durable queue's thread, then then(result) on the owner's thread if the
    // guard lets it (then() without an argument when work returns nothing). work must touch
    // only data of its own and thread-safe objects.
    template<typename Work, typename Then>
    void post(Work work, Then then, Guard guard = WhileRunning)
    {
        using Result = std::invoke_result_t<Work>;
        if constexpr (std::is_void_v<Result>) {
            postJob(std::move(work), std::move(then), guard);
        } else {
            auto result = std::make_shared<Result>();
            postJob([result, work = std::move(work)]() mutable { *result = work(); },
                    [result, then = std::move(then)]() mutable { then(std::move(*result)); }, guard);
        }
    }

    // For a result that comes another way (a queued signal): the current execution's ticket,
    // and whether a result stamped with one may still be taken.
    quint64 ticket() const { return current; }
    bool isCurrent(quint64 ticket, Guard guard = WhileRunning) const;

private:
    void postJob(std::function<void()> work, std::function<void()> then, Guard guard);

    QObject* owner; // not owned; holds this object
    std::function<bool()> isRunning;
    quint64 current = 0;
};

#endif
