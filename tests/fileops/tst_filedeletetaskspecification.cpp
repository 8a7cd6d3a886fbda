/*
 * Runs one deletion per data row, crossing mustSucceed with what sits at the target path: a file,
 * a non-empty directory, or nothing. For each row it checks the finished or canceled signal, the
 * final state, the single error message and whether the path is gone afterwards.
 */
#include <QtTest>

#include "fileops/filedeletetaskspecification.h"
#include "support/testfiles.h"

class TestFileDeleteTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void deletion_data();
    void deletion();
};

void TestFileDeleteTaskSpecification::deletion_data()
{
    QTest::addColumn<bool>("mustSucceed");
    QTest::addColumn<QString>("present"); // "file", "dir" or "none"
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<bool>("goneAfterwards");

    QTest::newRow("existing file, must succeed") << true << "file" << true << true;
    QTest::newRow("existing file, best effort") << false << "file" << true << true;
    // With mustSucceed, a missing file is an error even though the end result, an absent path, is
    // the same.
    QTest::newRow("missing file, must succeed") << true << "none" << false << true;
    QTest::newRow("missing file, best effort") << false << "none" << true << true;
    // A directory is never removed. Best effort only changes whether the task still finishes.
    QTest::newRow("directory in the way, must succeed") << true << "dir" << false << false;
    QTest::newRow("directory in the way, best effort") << false << "dir" << true << false;
}

void TestFileDeleteTaskSpecification::deletion()
{
    QFETCH(bool, mustSucceed);
    QFETCH(QString, present);
    QFETCH(bool, succeeds);
    QFETCH(bool, goneAfterwards);

    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("plugins/_old_voice.so"));
    QVERIFY(QDir(root.path()).mkdir(QStringLiteral("plugins")));
    if (present == QLatin1String("file"))
        QVERIFY(TestFiles::writeFile(path, "old"));
    else if (present == QLatin1String("dir"))
        QVERIFY(TestFiles::writeFile(path + QStringLiteral("/inside"), "x"));

    FileDeleteTaskSpecification task(mustSucceed, path, nullptr, 0.5);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);

    QCOMPARE(finished.count(), succeeds ? 1 : 0);
    QCOMPARE(canceled.count(), succeeds ? 0 : 1);
    QCOMPARE(task.getState(), succeeds ? TaskSpecification::Finished
                                       : TaskSpecification::ErrorCanceled);
    if (succeeds) {
        QCOMPARE(messages.count(), 0);
        // A successful task reports its full parent range of 0.5 and emits no message.
        QCOMPARE(task.getProgress(), 0.5);
    } else {
        QCOMPARE(messages.count(), 1);
        // The reasons are the system's error texts for a directory target and for a missing
        // target.
        const QString reason = present == QLatin1String("dir") ? QStringLiteral("Is a directory")
                                                               : QStringLiteral("No such file or directory");
        QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Could not delete '%1': %2").arg(path, reason));
    }
    QCOMPARE(!QFileInfo::exists(path), goneAfterwards);
}

QTEST_GUILESS_MAIN(TestFileDeleteTaskSpecification)
#include "tst_filedeletetaskspecification.moc"
