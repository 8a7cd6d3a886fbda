/*
 * Checks BackgroundFileWriter, to which a caller hands data by filling the buffer from nextChunk()
 * and passing its length to submit(), then calls finish() to learn whether everything was written;
 * an optional hash sees the same bytes.
 */
#include <QtTest>

#include "fileops/prepare/backgroundfilewriter.h"
#include "support/testfiles.h"

#include <cstring>

class TestBackgroundFileWriter : public QObject
{
    Q_OBJECT
private slots:
    void writesChunksInOrder();
    void failedWriteIsReportedWithoutHanging();
    void finishWithoutChunks();
};

void TestBackgroundFileWriter::writesChunksInOrder()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("out")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray expected;
    QCryptographicHash md5(QCryptographicHash::Md5);
    {
        BackgroundFileWriter writer(file, &md5);
        // More chunks than the writer holds, of varying fill, so that the producer has to wait.
        for (int i = 0; i < 23; ++i) {
            char* chunk = writer.nextChunk();
            // Lengths fall by 4099 per chunk, from chunkSize at i = 0 to chunkSize - 90178 at i =
            // 22, so chunkSize must exceed that for every length to stay positive.
            const qint64 length = BackgroundFileWriter::chunkSize - i * 4099;
            std::memset(chunk, 'a' + i, size_t(length));
            expected.append(QByteArray(length, char('a' + i)));
            QVERIFY(writer.submit(length));
        }
        QVERIFY(writer.finish());
    }
    file.close();
    QCOMPARE(TestFiles::readFile(dir.filePath(QStringLiteral("out"))), expected);
    // The digest covers every byte written, in the order written.
    QCOMPARE(md5.result(), QCryptographicHash::hash(expected, QCryptographicHash::Md5));
}

void TestBackgroundFileWriter::failedWriteIsReportedWithoutHanging()
{
    // Every write to /dev/full fails with "no space left on device".
    QFile file(QStringLiteral("/dev/full"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    BackgroundFileWriter writer(file);
    bool refused = false;
    // Submitting stops at the first refusal; finish() must report the failure whether or not any
    // submit was refused.
    for (int i = 0; i < 12 && !refused; ++i) {
        std::memset(writer.nextChunk(), 'x', size_t(BackgroundFileWriter::chunkSize));
        refused = !writer.submit(BackgroundFileWriter::chunkSize);
    }
    QVERIFY(!writer.finish());
}

void TestBackgroundFileWriter::finishWithoutChunks()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("out")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    BackgroundFileWriter writer(file);
    QVERIFY(writer.finish());
    // A second finish() is allowed and still succeeds; no bytes reach the file.
    QVERIFY(writer.finish());
    QCOMPARE(file.size(), 0);
}

QTEST_GUILESS_MAIN(TestBackgroundFileWriter)
#include "tst_backgroundfilewriter.moc"
