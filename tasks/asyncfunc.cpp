#include "tasks/asyncfunc.h"

ASyncFunc::ASyncFunc()
    : QObject(nullptr)
{
}

void ASyncFunc::execute()
{
    // Emitted after run() has returned, so the result is the last signal the task receives.
    const bool result = run();
    emit runResult(result);
}
