#include "support/stopprocess.h"

#include <QProcess>

// Sends terminate, waits graceMs, then kills and waits up to five more seconds; a killed process
// gives false even once it has ended.
bool stopProcess(QProcess& process, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return true;
    process.terminate();
    if (process.waitForFinished(graceMs))
        return true;
    process.kill();
    process.waitForFinished(5000);
    return false;
}
