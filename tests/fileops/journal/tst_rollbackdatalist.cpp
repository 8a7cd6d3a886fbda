/*
 * Checks the journal that collects undo entries: rollback() undoes them last added first, carries
 * on past a failed step, returns false if any step failed, and empties the journal either way.
 * Each test records entries for changes it made itself in a temporary directory. It then rolls
 * back against a ManualTask whose message signal is spied on and compares the result, the warnings
 * and the tree. appendList() and clear() are checked for what they copy and what they leave.
 */
#include "fileops/journal/rollbackdatalist.h"
#include "support/manualtask.h"
#include "support/spytexts.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

}

class TestRollbackDataList : public QObject
{
    Q_OBJECT
private slots:
    void emptyJournalUndoesNothing();
    void fileGoesBeforeItsDirectory();
    void failedStepsAreReportedAndCounted();
    void renameBackFailsWhenOldNameTaken();
    void secondRollbackIsNoOp();
    void appendListKeepsOrder();
    void undoRestoresReplacedTree();
    void clearForgetsWithoutUndoing();
};

void TestRollbackDataList::emptyJournalUndoesNothing()
{
    RollbackDataList journal;
    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    // An empty journal succeeds without a message.
    QVERIFY(journal.rollback(&target));
    QCOMPARE(messages.count(), 0);
}

void TestRollbackDataList::fileGoesBeforeItsDirectory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto before = TreeSnapshot::of(dir.path());
    const QString d = dir.filePath("D");
    QVERIFY(QDir().mkdir(d));
    QVERIFY(TestFiles::writeFile(d + "/f", "new"));
    RollbackDataList journal;
    // The directory is recorded before the file inside it, so only undoing in reverse order can
    // remove both.
    journal.add(RollbackData(RollbackData::CreateDir, d));
    journal.add(RollbackData(RollbackData::CreateFile, d + "/f"));
    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    QVERIFY(journal.rollback(&target));
    QCOMPARE(messages.count(), 0);
    // A rollback empties the journal.
    QVERIFY(journal.isEmpty());
    QCOMPARE(TreeSnapshot::of(dir.path()), before);
}

void TestRollbackDataList::failedStepsAreReportedAndCounted()
{
    // D/f cannot be removed: a directory with content took its name. Then D is not empty either.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString d = dir.filePath("D");
    // mkpath makes D/f a directory, so the file entry for D/f fails, and D, which still holds it,
    // cannot be removed either.
    QVERIFY(QDir().mkpath(d + "/f"));
    QVERIFY(TestFiles::writeFile(d + "/f/inner", "x"));
    RollbackDataList journal;
    journal.add(RollbackData(RollbackData::CreateDir, d));
    journal.add(RollbackData(RollbackData::CreateFile, d + "/f"));
    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    // The first failure does not stop the second step; both warnings come, in undo order.
    QVERIFY(!journal.rollback(&target));
    QCOMPARE(texts(messages), QStringList({"warning: rollback create file " + d + "/f failed",
                                           "warning: rollback create dir " + d + " failed"}));
    QVERIFY(journal.isEmpty());
    // A failed step deletes nothing.
    QVERIFY(QFileInfo::exists(d + "/f/inner"));
}

void TestRollbackDataList::renameBackFailsWhenOldNameTaken()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString oldName = dir.filePath("client");
    const QString newName = dir.filePath("_old_client");
    QVERIFY(TestFiles::writeFile(newName, "installed"));
    QVERIFY(TestFiles::writeFile(oldName, "someone else"));
    const auto before = TreeSnapshot::of(dir.path());
    RollbackDataList journal;
    // Records client renamed to _old_client while a new client already exists, so moving the file
    // back would overwrite that one.
    journal.add(RollbackData(RollbackData::Rename, oldName, newName));
    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    QVERIFY(!journal.rollback(&target));
    QCOMPARE(texts(messages),
             QStringList({"warning: rollback rename " + oldName + " to " + newName + " failed"}));
    // Both files are exactly as before.
    QCOMPARE(TreeSnapshot::of(dir.path()), before);
}

void TestRollbackDataList::secondRollbackIsNoOp()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RollbackDataList journal;
    journal.add(RollbackData(RollbackData::CreateFile, dir.filePath("missing")));
    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    // Fails because the recorded file was never there.
    QVERIFY(!journal.rollback(&target));
    QCOMPARE(messages.count(), 1);
    // A file of that name now exists; a second undo must not touch it.
    QVERIFY(TestFiles::writeFile(dir.filePath("missing"), "later"));
    // The first rollback already emptied the journal, so the second succeeds with no new message
    // and leaves the new file alone.
    QVERIFY(journal.rollback(&target));
    QCOMPARE(messages.count(), 1);
    QVERIFY(QFileInfo::exists(dir.filePath("missing")));
}

void TestRollbackDataList::appendListKeepsOrder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Each entry fails and so names itself in the log, in the order of undoing.
    const auto entry = [&](const QString& name) {
        return RollbackData(RollbackData::CreateFile, dir.filePath(name));
    };
    RollbackDataList a;
    a.add(entry("a1"));
    a.add(entry("a2"));
    RollbackDataList b;
    b.add(entry("b1"));
    b.add(entry("b2"));
    // Copies b's entries after a's own; b keeps its two.
    a.appendList(b);
    QCOMPARE(a.size(), 4);
    QCOMPARE(b.size(), 2);
    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    // None of the four files exists, so every step fails and names itself.
    QVERIFY(!a.rollback(&target));
    QStringList expected;
    // Undo order is the reverse of the combined order: b's entries were added last, so they come
    // first.
    for (const char* name : {"b2", "b1", "a2", "a1"})
        expected << "warning: rollback create file " + dir.filePath(name) + " failed";
    QCOMPARE(texts(messages), expected);
    // Rolling back a leaves the entries copied from b still in b.
    QCOMPARE(b.size(), 2);
}

void TestRollbackDataList::undoRestoresReplacedTree()
{
    // What a replacement journals: the installed file moved aside, a new directory, the new files.
    // Merged into a list-level journal and undone, the tree is as before.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    QVERIFY(TestFiles::writeFile(root + "/client", "version 1"));
    QVERIFY(TestFiles::writeFile(root + "/readme", "keep"));
    const auto before = TreeSnapshot::of(root);

    RollbackDataList fileJournal;
    QVERIFY(QFile::rename(root + "/client", root + "/_old_client"));
    // Recorded only after the rename succeeded, as old name then new name.
    fileJournal.add(RollbackData(RollbackData::Rename, root + "/client", root + "/_old_client"));
    QVERIFY(TestFiles::writeFile(root + "/client", "version 2"));
    fileJournal.add(RollbackData(RollbackData::CreateFile, root + "/client"));

    RollbackDataList listJournal;
    QVERIFY(QDir().mkdir(root + "/plugins"));
    listJournal.add(RollbackData(RollbackData::CreateDir, root + "/plugins"));
    QVERIFY(TestFiles::writeFile(root + "/plugins/voice.so", "plugin"));
    listJournal.add(RollbackData(RollbackData::CreateFile, root + "/plugins/voice.so"));
    // Undo order: remove client version 2, move _old_client back to client, remove
    // plugins/voice.so, then remove plugins.
    listJournal.appendList(fileJournal);
    // Guards against a test that passes only because nothing changed.
    QVERIFY(TreeSnapshot::of(root) != before);

    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    QVERIFY(listJournal.rollback(&target));
    QCOMPARE(messages.count(), 0);
    QCOMPARE(TreeSnapshot::of(root), before);
}

void TestRollbackDataList::clearForgetsWithoutUndoing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(TestFiles::writeFile(dir.filePath("made"), "x"));
    RollbackDataList journal;
    journal.add(RollbackData(RollbackData::CreateFile, dir.filePath("made")));
    journal.clear();
    QVERIFY(journal.isEmpty());
    // After clear() nothing is left to undo, so even a null target succeeds, and the made file
    // stays.
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(QFileInfo::exists(dir.filePath("made")));
}

QTEST_GUILESS_MAIN(TestRollbackDataList)
#include "tst_rollbackdatalist.moc"
