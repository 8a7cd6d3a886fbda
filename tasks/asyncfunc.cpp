#include "tasks/asyncfunc.h"

ASyncFunc::ASyncFunc()
    : QObject(nullptr)
{
}

void ASyncFunc::execute()
{
    // Emitted after run() has returned, so the result is the last signal the task receives.
    const bool result = run();
    if (!result && !failureReason.isEmpty())
        emit failed(failureReason);
    emit runResult(result);
}

void ASyncFunc::noteFailure(const QString& reason)
{
    if (failureReason.isEmpty())
        failureReason = reason;
}

void ASyncFunc::noteErrno(int errorNumber)
{
    if (errorNumber != 0)
        noteFailure(qt_error_string(errorNumber));
}
