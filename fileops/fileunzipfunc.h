#ifndef FILEUNZIPFUNC_H
#define FILEUNZIPFUNC_H

#include "tasks/slowfileopfunc.h"

#include <QString>

// Unpacks one gzip file on a pool thread, streaming: reads of readSize bytes into a few fixed
// chunks that a second thread writes out; the file is never held in memory. It never writes over
// an existing file, leaves no partial output when it fails, and has the output and its name on
// disk when it succeeds.
class FileUnzipFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnzipFunc(const QString& sourcePath, const QString& destinationPath);

    bool run() override;
    // With md5Hex: also gives the MD5 (lower-case hex) of the unpacked bytes, taken as they are
    // written, so that checking the result needs no second read of it. flush false: for an output
    // that a later step moves and flushes; its writing out is only started.
    bool unzipFile(const QString& output, const QString& input, QString* md5Hex = nullptr, bool flush = true);
    // The mode the output gets (InstalledMode); without it, the one its name gives a new file.
    void setMode(unsigned permissions) { mode = int(permissions); }

    static constexpr int readSize = 16384;
    // zlib's own input buffer. Its default (8 KiB) costs one read() per 8 KiB of packed data;
    // a larger one lets inflate run longer between system calls.
    static constexpr unsigned int zlibBufferSize = 256 * 1024;

signals:
    // Before a successful runResult: the MD5 of what was written.
    void unpacked(QString md5Hex);

private:
    int mode = -1;
};

#endif
