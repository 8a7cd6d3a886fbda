#ifndef PROGRESSMETER_H
#define PROGRESSMETER_H

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

#include <cstdio>

// Progress of a long step on the terminal: one line redrawn in place on a terminal, a line per
// tenth of the work otherwise (logs of scripted builds), nothing for small trees.
class ProgressMeter
{
public:
    // always: show progress whatever the size of the work.
    ProgressMeter(const QString& what, quint64 totalBytes, int totalFiles, bool always, std::FILE* out = stdout);

    void update(quint64 bytesDone, int filesDone);
    void finish();

private:
    void print(quint64 bytesDone, int filesDone, bool newline);

    QString what;
    quint64 totalBytes;
    int totalFiles;
    std::FILE* out; // not owned
    bool terminal;
    bool enabled;
    int lastTenth = 0;
    QElapsedTimer sinceDraw;
    QElapsedTimer sinceStart;
};

#endif
