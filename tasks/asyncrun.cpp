/*
 * Hands one work object to a pool thread, runs it there once, and deletes it when the pool deletes
 * the runnable.
 */
#include "tasks/asyncrun.h"

#include "tasks/asyncfunc.h"

ASyncRun::ASyncRun(ASyncFunc* function)
    : function(nullptr)
{
    this->function.store(function, std::memory_order_release);
}

ASyncRun::~ASyncRun()
{
    delete function.load(std::memory_order_acquire);
}

void ASyncRun::run()
{
    if (ASyncFunc* work = function.load(std::memory_order_acquire))
        work->execute();
}
