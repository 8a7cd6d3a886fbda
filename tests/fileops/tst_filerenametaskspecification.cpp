/*
 * Tests the rename task: it moves a file to a new name and, when given a journal, records a Rename
 * entry holding both names. A rename that fails must leave both names and the journal untouched
 * and emit one message with the system's reason. Three refusals are covered: an existing
 * destination, a destination that is a dangling link planted by another user, and a read-only
 * mount. The last two tests skip themselves when their support helpers report that the setup is
 * unavailable.
 */
#include <QtTest>

#include "fileops/filerenametaskspecification.h"
#include "fileops/journal/rollbackdatalist.h"
#include "support/otheruser.h"
#include "support/scratchmount.h"
#include "support/spytexts.h"
#include "support/testfiles.h"

class TestFileRenameTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void renamesAndJournals();
    void refusedRenameChangesNothing_data();
    void refusedRenameChangesNothing();
    void withoutJournal();
    void linkPlantedByAnotherUserIsNotWrittenThrough();
    void readOnlyInstallationSaysWhy();
};

void TestFileRenameTaskSpecification::renamesAndJournals()
{
    QTemporaryDir root;
    const QString from = root.filePath(QStringLiteral("voice.so"));
    const QString to = root.filePath(QStringLiteral("_old_voice.so"));
    QVERIFY(TestFiles::writeFile(from, "installed"));

    RollbackDataList journal;
    FileRenameTaskSpecification task(from, to, &journal, nullptr, 0.1);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);

    QCOMPARE(finished.count(), 1);
    QVERIFY(!QFileInfo::exists(from));
    QCOMPARE(TestFiles::readFile(to), QByteArray("installed"));
    QCOMPARE(journal.size(), 1);
    const RollbackData& entry = journal.entries().first();
    // The entry keeps the old name and the new name, which is what undoing the rename requires.
    QCOMPARE(entry.getOperation(), RollbackData::Rename);
    QCOMPARE(entry.getOldFileName(), from);
    QCOMPARE(entry.getFileName(), to);
}

// A rename that cannot be made ends the task with the reason and changes nothing.
void TestFileRenameTaskSpecification::refusedRenameChangesNothing_data()
{
    QTest::addColumn<QByteArray>("fromContent"); // null: there is no such file
    QTest::addColumn<QByteArray>("toContent");
    QTest::addColumn<QString>("reason");

    // The reason "File exists" shows the task refuses to replace an existing destination instead
    // of overwriting it.
    QTest::newRow("onto an existing name") << QByteArray("installed") << QByteArray("taken") << "File exists";
    // Null contents mean neither file is created, so the source is missing.
    QTest::newRow("missing source") << QByteArray() << QByteArray() << "No such file or directory";
}

void TestFileRenameTaskSpecification::refusedRenameChangesNothing()
{
    QFETCH(QByteArray, fromContent);
    QFETCH(QByteArray, toContent);
    QFETCH(QString, reason);
    QTemporaryDir root;
    const QString from = root.filePath(QStringLiteral("voice.so"));
    const QString to = root.filePath(QStringLiteral("_old_voice.so"));
    if (!fromContent.isNull())
        QVERIFY(TestFiles::writeFile(from, fromContent));
    if (!toContent.isNull())
        QVERIFY(TestFiles::writeFile(to, toContent));

    RollbackDataList journal;
    FileRenameTaskSpecification task(from, to, &journal, nullptr, 0.1);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);

    QCOMPARE(canceled.count(), 1);
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Could not rename '%1' to '%2': %3").arg(from, to, reason));
    // Only a rename that succeeds is journaled.
    QVERIFY(journal.isEmpty());
    // Nothing was overwritten, nothing made.
    QCOMPARE(QFileInfo::exists(from), !fromContent.isNull());
    QCOMPARE(QFileInfo::exists(to), !toContent.isNull());
    // Both names must still hold exactly what they held before; a missing name compares against a
    // null QByteArray.
    QCOMPARE(TestFiles::readFile(from), fromContent);
    QCOMPARE(TestFiles::readFile(to), toContent);
}

void TestFileRenameTaskSpecification::withoutJournal()
{
    QTemporaryDir root;
    const QString from = root.filePath(QStringLiteral("a"));
    const QString to = root.filePath(QStringLiteral("b"));
    QVERIFY(TestFiles::writeFile(from, "a"));
    // A null journal is accepted, and the rename proceeds without recording anything.
    FileRenameTaskSpecification task(from, to, nullptr, nullptr, 1.0);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(to), QByteArray("a"));
}

// In a directory where another user may add names, a link planted under the new name must not
// receive the file: a link that leads nowhere yet looks like a free name to a check that follows it.
void TestFileRenameTaskSpecification::linkPlantedByAnotherUserIsNotWrittenThrough()
{
    const QString unavailable = OtherUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir root;
    QTemporaryDir elsewhere;
    // After this the other user can add names in root, which is the situation the link attack
    // needs.
    QVERIFY(OtherUser::shareDirectory(root.path()));
    const QString from = root.filePath(QStringLiteral("voice.so"));
    const QString to = root.filePath(QStringLiteral("_old_voice.so"));
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    QVERIFY(TestFiles::writeFile(from, "installed"));
    // The link at "to" points to victim, which does not exist, so the link dangles and looks like
    // a free name to a check that follows links.
    QVERIFY(OtherUser::plantLink(victim, to));

    RollbackDataList journal;
    FileRenameTaskSpecification task(from, to, &journal, nullptr, 0.1);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);

    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Could not rename '%1' to '%2': File exists").arg(from, to));
    QVERIFY(journal.isEmpty());
    // Nothing was created through the link, and the link itself is left in place, still pointing
    // at victim.
    QVERIFY(!QFileInfo::exists(victim));
    QCOMPARE(TestFiles::readFile(from), QByteArray("installed"));
    QCOMPARE(QFileInfo(to).symLinkTarget(), victim);
}

void TestFileRenameTaskSpecification::readOnlyInstallationSaysWhy()
{
    const QString unavailable = ScratchMount::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir root;
    const QString from = root.filePath(QStringLiteral("voice.so"));
    const QString to = root.filePath(QStringLiteral("_old_voice.so"));
    QVERIFY(TestFiles::writeFile(from, "installed"));
    ScratchMount mount;
    // The source is written before the mount, since afterwards root cannot be changed.
    QVERIFY(mount.mountReadOnly(root.path()));

    FileRenameTaskSpecification task(from, to, nullptr, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);
    // Unmounting comes before the checks, because a failing QCOMPARE returns from the function at
    // once.
    QVERIFY(mount.unmount());

    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(texts(messages),
             QStringList { QStringLiteral("Could not rename '%1' to '%2': Read-only file system").arg(from, to) });
    // The source file is unchanged after the refused rename.
    QCOMPARE(TestFiles::readFile(from), QByteArray("installed"));
}

QTEST_GUILESS_MAIN(TestFileRenameTaskSpecification)
#include "tst_filerenametaskspecification.moc"
