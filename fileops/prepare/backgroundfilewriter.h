#ifndef BACKGROUNDFILEWRITER_H
#define BACKGROUNDFILEWRITER_H

#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class QCryptographicHash;
class QFile;
class QThread;

// Writes a file on a thread of its own, chunk by chunk, so that producing the data (unpacking)
// and writing it overlap, and hands the written data to the disk as it goes. Used from one
// producer thread; a producer inside a BackgroundPriority takes the writer in with it. If no thread can be started, chunks are written by the producer instead.
class BackgroundFileWriter
{
public:
    static constexpr qint64 chunkSize = 1024 * 1024;

    // file: open for writing; not owned. hash, when given: fed every written byte in order, on
    // the writer's thread, so that the digest costs the producer nothing; not owned, and not to
    // be read before finish().
    explicit BackgroundFileWriter(QFile& file, QCryptographicHash* hash = nullptr);
    ~BackgroundFileWriter();

    // The chunk to fill next, chunkSize bytes; waits until the writer has one free.
    char* nextChunk();
    // Hands over the chunk from nextChunk() with its first length bytes filled. False once any
    // write has failed.
    bool submit(qint64 length);
    // Waits until everything submitted is written; true if every write succeeded.
    bool finish();
    // After finish() returned false: why the first write failed, in the system's words.
    QString errorString() const { return failure; }

private:
    struct Chunk {
        std::unique_ptr<char[]> data { new char[chunkSize] };
        qint64 length = 0;
        bool full = false;
    };

    void writeLoop();
    bool writeChunk(const Chunk& chunk);

    QFile& file;
    QCryptographicHash* hash;
    std::vector<Chunk> chunks;
    size_t producerIndex = 0;
    size_t writerIndex = 0;
    qint64 written = 0;
    qint64 writebackStart = 0;
    bool failed = false;
    QString failure; // written by the writing thread before failed is set; read after finish()
    bool closing = false;
    std::mutex mutex;
    std::condition_variable changed;
    QThread* thread = nullptr; // owned; null when writing inline
};

#endif
