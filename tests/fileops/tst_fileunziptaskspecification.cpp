/*
 * Drives FileUnzipTaskSpecification end to end. Each test writes a gzip source into a temporary
 * directory, runs the task against a RollbackDataList journal, and checks the unpacked file, the
 * journal entries, the task's messages and its final state. Success cases call execute() and wait
 * for the finished signal. Failure cases go through TaskEnd::of, whose result carries the
 * cancellation count, the end state and the messages. Every failure must leave neither a
 * destination file nor a journal entry, so there is nothing for a rollback to undo.
 */
#include <QtTest>

#include "fileops/fileunziptaskspecification.h"
#include "fileops/journal/rollbackdatalist.h"
#include "support/releasebuilder.h"
#include "support/scratchmount.h"
#include "support/taskend.h"
#include "support/testfiles.h"

class TestFileUnzipTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void emptyStream();
    void unpacksAndJournals();
    void failure_data();
    void failure();
    void withoutJournal();
    void fullOrReadOnlyDestinationSaysWhy_data();
    void fullOrReadOnlyDestinationSaysWhy();
};

void TestFileUnzipTaskSpecification::emptyStream()
{
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("empty.gz"));
    const QString destination = root.filePath(QStringLiteral("empty"));
    QVERIFY(TestFiles::writeGzip(source, QByteArray()));
    // An empty payload still produces a gzip header and trailer, so the source is not empty even
    // though the expected output is zero bytes.
    QVERIFY(QFileInfo(source).size() > 0);

    RollbackDataList journal;
    FileUnzipTaskSpecification task(&journal, source, destination, nullptr, 0.8);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    QTRY_COMPARE(finished.count(), 1);

    QVERIFY(QFileInfo(destination).isFile());
    QCOMPARE(QFileInfo(destination).size(), 0);
    // Even a zero-byte output is journalled as a created file, so a rollback would remove it.
    QCOMPARE(journal.size(), 1);
    QCOMPARE(journal.entries().first().getOperation(), RollbackData::CreateFile);
    QCOMPARE(journal.entries().first().getFileName(), destination);
}

void TestFileUnzipTaskSpecification::unpacksAndJournals()
{
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("tmp/bin/client.gz"));
    const QString destination = root.filePath(QStringLiteral("bin/client"));
    const QByteArray data = TestFiles::compressible(200000, 12345);
    QVERIFY(TestFiles::writeGzip(source, data));
    // Only the destination's parent directory is made beforehand; the source's tmp/bin path is
    // created by writeGzip.
    QVERIFY(QDir().mkpath(QFileInfo(destination).path()));

    RollbackDataList journal;
    FileUnzipTaskSpecification task(&journal, source, destination, nullptr, 0.6);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_COMPARE(finished.count(), 1);

    // The last constructor argument is the progress the task reports once it has finished.
    QCOMPARE(task.getProgress(), 0.6);
    // A successful unpack emits no message at all.
    QCOMPARE(messages.count(), 0);
    QCOMPARE(TestFiles::readFile(destination), data);
    QCOMPARE(journal.size(), 1);
    // What the replacement's check compares instead of reading the file again.
    QCOMPARE(task.getWrittenMd5(), TestFiles::md5Hex(data));
    // reset() clears the digest, so a later run cannot report the previous run's value.
    task.reset();
    QVERIFY(task.getWrittenMd5().isEmpty());
}

void TestFileUnzipTaskSpecification::failure_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason"); // zlib's words for a damaged stream, the system's for a file
    QTest::newRow("corrupt stream (invalid block type)") << "corrupt" << "invalid block type";
    QTest::newRow("corrupt checksum after all data") << "crc" << "incorrect data check";
    QTest::newRow("truncated in the middle") << "truncated" << "unexpected end of file";
    QTest::newRow("truncated trailer") << "trailer" << "unexpected end of file";
    QTest::newRow("not gzip at all") << "plain" << "not a gzip stream";
    QTest::newRow("source missing") << "missing" << "No such file or directory";
}

void TestFileUnzipTaskSpecification::failure()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("voice.so.gz"));
    const QString destination = root.filePath(QStringLiteral("voice.so"));
    const QByteArray data = TestFiles::compressible(300000, 12345);
    QByteArray packed = ReleaseBuilder::gzip(data);
    // Over 1000 packed bytes, so halving the stream or chopping its trailer still leaves a real
    // header and some compressed data in front.
    QVERIFY(packed.size() > 1000);
    // 'crc' flips a byte inside the CRC-32 at the start of the 8-byte gzip trailer (CRC, then
    // length), so every block inflates but the check fails. 'trailer' drops 4 of those 8 bytes.
    // 'truncated' keeps the first half. 'plain' stores the uncompressed data. 'missing' writes
    // nothing.
    if (damage == QLatin1String("corrupt"))
        packed[10] = char(0x07); // first block: final, reserved type 3
    else if (damage == QLatin1String("crc"))
        packed[packed.size() - 6] = char(packed.at(packed.size() - 6) ^ 0x5a);
    else if (damage == QLatin1String("truncated"))
        packed.truncate(packed.size() / 2);
    else if (damage == QLatin1String("trailer"))
        packed.chop(4);
    else if (damage == QLatin1String("plain"))
        packed = data;
    if (damage != QLatin1String("missing"))
        QVERIFY(TestFiles::writeFile(source, packed));

    RollbackDataList journal;
    FileUnzipTaskSpecification task(&journal, source, destination, nullptr, 1.0);
    // The end's fields hold the cancellations, the final state and the messages checked below.
    const TaskEnd end = TaskEnd::of(task);

    QCOMPARE(end.cancellations, 1);
    QCOMPARE(end.state, TaskSpecification::ErrorCanceled);
    // Exactly one message, naming both paths and ending in the reason given by zlib or the system.
    QCOMPARE(end.messages,
             QStringList { QStringLiteral("Could not unzip '%1' to '%2': %3").arg(source, destination, reason) });
    QVERIFY(!QFileInfo::exists(destination));
    // Nothing is journalled, because the destination was never created.
    QVERIFY(journal.isEmpty());
}

void TestFileUnzipTaskSpecification::withoutJournal()
{
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("a.gz"));
    const QString destination = root.filePath(QStringLiteral("a"));
    QVERIFY(TestFiles::writeGzip(source, "abc"));
    // A null journal is accepted: the task unpacks without recording anything.
    FileUnzipTaskSpecification task(nullptr, source, destination, nullptr, 1.0);
    task.execute();
    // Waits on the state rather than a finished spy, since no signal is watched here.
    QTRY_COMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(destination), QByteArray("abc"));
}

void TestFileUnzipTaskSpecification::fullOrReadOnlyDestinationSaysWhy_data()
{
    // ScratchMount supplies the rows, each with a fault kind and the reason text the message must
    // end in.
    ScratchMount::addFullOrReadOnlyRows();
}

void TestFileUnzipTaskSpecification::fullOrReadOnlyDestinationSaysWhy()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    // Mount-based rows are skipped wherever ScratchMount reports that it cannot mount.
    const QString unavailable = ScratchMount::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("tmp/data.pak.gz"));
    const QString installation = root.filePath(QStringLiteral("install"));
    const QString destination = installation + QStringLiteral("/data.pak");
    // The 3 MB unpacked output is far larger than the 256 * 1024 passed to mountFault below.
    const QByteArray data = TestFiles::compressible(3 * 1024 * 1024, 12345);
    QVERIFY(TestFiles::writeFile(source, ReleaseBuilder::gzip(data)));
    QVERIFY(QDir().mkpath(installation));
    ScratchMount mount;
    QVERIFY2(mount.mountFault(fault, installation, 256 * 1024), qPrintable(mount.errors()));

    RollbackDataList journal;
    FileUnzipTaskSpecification task(&journal, source, destination, nullptr, 1.0);
    const TaskEnd end = TaskEnd::of(task);

    QCOMPARE(end.cancellations, 1);
    QCOMPARE(end.state, TaskSpecification::ErrorCanceled);
    QCOMPARE(end.messages,
             QStringList { QStringLiteral("Could not unzip '%1' to '%2': %3").arg(source, destination, reason) });
    QVERIFY(!QFileInfo::exists(destination));
    QVERIFY(journal.isEmpty());
    // The unmount is checked so that a leftover mount cannot disturb the next row.
    QVERIFY(mount.unmount());
}

QTEST_GUILESS_MAIN(TestFileUnzipTaskSpecification)
#include "tst_fileunziptaskspecification.moc"
