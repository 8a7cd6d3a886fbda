#ifndef STOPPROCESS_H
#define STOPPROCESS_H

class QProcess;

// Ends a process a test started: asked first (SIGTERM), killed if it has not ended within graceMs.
// True when it was not running or ended when asked, so a test can check that a program ends on
// request; false when it had to be killed.
bool stopProcess(QProcess& process, int graceMs = 10000);

#endif
