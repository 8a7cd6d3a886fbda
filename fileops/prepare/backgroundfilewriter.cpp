#include "fileops/prepare/backgroundfilewriter.h"

#include "fileops/prepare/backgroundpriority.h"
#include "fileops/durable/filesync.h"

#include <QCryptographicHash>
#include <QFile>
#include <QThread>

#include <cerrno>

namespace {
// Enough to keep the writer busy while the producer fills the next chunks.
constexpr int chunkCount = 4;
// How much written data is handed to the disk at a time, so that the final flush is short.
constexpr qint64 writebackSize = 8 * 1024 * 1024;
}

BackgroundFileWriter::BackgroundFileWriter(QFile& file, QCryptographicHash* hash)
    : file(file),
      hash(hash),
      chunks(chunkCount)
{
    // It starts with its creator's scheduling policy; work at background priority includes it, so
    // that hurrying the work raises it too (a lowered thread nobody raises would keep the producer,
    // and with it the run, waiting).
    BackgroundPriority* priority = BackgroundPriority::current();
    thread = QThread::create([this, priority] {
        if (priority)
            priority->enter();
        writeLoop();
        if (priority)
            priority->leave();
    });
    thread->start();
    if (!thread->isRunning() && !thread->isFinished()) {
        delete thread;
        thread = nullptr;
    }
}

BackgroundFileWriter::~BackgroundFileWriter()
{
    finish();
}

char* BackgroundFileWriter::nextChunk()
{
    Chunk& chunk = chunks[producerIndex];
    std::unique_lock lock(mutex);
    changed.wait(lock, [&chunk] { return !chunk.full; });
    return chunk.data.get();
}

bool BackgroundFileWriter::submit(qint64 length)
{
    Chunk& chunk = chunks[producerIndex];
    producerIndex = (producerIndex + 1) % chunks.size();
    if (!thread) {
        chunk.length = length;
        failed = failed || !writeChunk(chunk);
        return !failed;
    }
    std::lock_guard lock(mutex);
    chunk.length = length;
    chunk.full = true;
    changed.notify_all();
    return !failed;
}

bool BackgroundFileWriter::finish()
{
    if (thread) {
        {
            std::lock_guard lock(mutex);
            closing = true;
            changed.notify_all();
        }
        thread->wait();
        delete thread;
        thread = nullptr;
    }
    return !failed;
}

void BackgroundFileWriter::writeLoop()
{
    for (;;) {
        Chunk& chunk = chunks[writerIndex];
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this, &chunk] { return chunk.full || closing; });
            if (!chunk.full)
                return; // closing, and everything submitted is written
        }
        // After a failure the rest is only drained, so that the producer never waits forever.
        const bool ok = failed || writeChunk(chunk);
        std::lock_guard lock(mutex);
        failed = failed || !ok;
        chunk.full = false;
        writerIndex = (writerIndex + 1) % chunks.size();
        changed.notify_all();
    }
}

bool BackgroundFileWriter::writeChunk(const Chunk& chunk)
{
    if (file.write(chunk.data.get(), chunk.length) != chunk.length) {
        const int error = errno;
        failure = file.error() != QFileDevice::NoError ? file.errorString() : qt_error_string(error);
        return false;
    }
    if (hash)
        hash->addData(QByteArrayView(chunk.data.get(), chunk.length));
    written += chunk.length;
    if (written - writebackStart >= writebackSize) {
        FileSync::startWriteback(file, writebackStart, written - writebackStart);
        writebackStart = written;
    }
    return true;
}
