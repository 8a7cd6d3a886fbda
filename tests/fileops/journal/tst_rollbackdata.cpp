/*
 * Checks the single undo entry: how its constructors and copies fill the operation and both names,
 * what rollback() does on a real temporary tree for each operation, and how a warning reaches the
 * target through the static message(). The undo cases are data-driven: undo_data() gives a
 * starting tree, an entry relative to it, the expected result and warning, and the tree
 * afterwards. undo() builds both trees with build(), runs the entry against a ManualTask whose
 * message signal is spied on, and compares snapshots of the two directories. Two further tests
 * change the tree behind a rename before undoing it.
 */
#include "fileops/journal/rollbackdata.h"
#include "support/manualtask.h"
#include "support/testfiles.h"
#include "support/otheruser.h"
#include "support/treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// Builds a tree from "d:name" (directory) and "f:name=content" (file) items.
bool build(const QString& root, const QStringList& items)
{
    for (const QString& item : items) {
        // Drops the two-character kind prefix, leaving "name" or "name=content".
        const QString described = item.mid(2);
        // The part before the first '='; an item without '=' gives its whole text as the name.
        const QString path = root + '/' + described.section('=', 0, 0);
        // Any item not starting with "d:" is written as a file; section('=', 1) is all text after
        // the first '=', empty for an item such as "f:new". mkpath also makes missing parents,
        // which "d:sub/dir" relies on.
        const bool ok = item.startsWith("d:") ? QDir().mkpath(path)
                                                : TestFiles::writeFile(path, described.section('=', 1).toUtf8());
        // Stops at the first item that cannot be made, leaving later items unbuilt; the rows list
        // a directory before any file inside it.
        if (!ok)
            return false;
    }
    return true;
}

}

class TestRollbackData : public QObject
{
    Q_OBJECT
private slots:
    void constructorsFillFields();
    void copiesByValue();
    void undo_data();
    void undo();
    void messageReachesTargetSignal();
    void messageToNullTargetIsSilent();
    void messageToTargetWithoutSignalIsLost();
    void renameBackDoesNotWriteThroughPlantedLink();
    void renameCutShortBetweenLinkAndUnlink();
};

void TestRollbackData::constructorsFillFields()
{
    const RollbackData created(RollbackData::CreateFile, "/x/file");
    QCOMPARE(created.getOperation(), RollbackData::CreateFile);
    QCOMPARE(created.getFileName(), QStringLiteral("/x/file"));
    // A one-name entry has a null old file name, not just an empty one.
    QVERIFY(created.getOldFileName().isNull());

    // The two-name constructor takes the old name first and the new name second.
    const RollbackData renamed(RollbackData::Rename, "/x/before", "/x/after");
    QCOMPARE(renamed.getOperation(), RollbackData::Rename);
    QCOMPARE(renamed.getOldFileName(), QStringLiteral("/x/before"));
    QCOMPARE(renamed.getFileName(), QStringLiteral("/x/after"));

    // Pins the numeric value of each operation and the enum's four-byte size, so reordering the
    // enumerators or changing the underlying type fails here.
    QCOMPARE(int(RollbackData::Rename), 0);
    QCOMPARE(int(RollbackData::CreateFile), 1);
    QCOMPARE(int(RollbackData::CreateDir), 2);
    QCOMPARE(sizeof(RollbackData::Operation), size_t(4));
}

void TestRollbackData::copiesByValue()
{
    RollbackData a(RollbackData::Rename, "/old", "/new");
    RollbackData b = a;
    QCOMPARE(b.getFileName(), QStringLiteral("/new"));
    QCOMPARE(b.getOldFileName(), QStringLiteral("/old"));
    // Assigning a new entry to the copy leaves the source as it was and replaces both names in the
    // copy, the old one with null.
    b = RollbackData(RollbackData::CreateDir, "/dir");
    QCOMPARE(a.getOperation(), RollbackData::Rename);
    QCOMPARE(b.getOperation(), RollbackData::CreateDir);
    QVERIFY(b.getOldFileName().isNull());
}

void TestRollbackData::undo_data()
{
    // The tree before the undo, the entry (operation, file name, old file name; relative to the
    // tree), the expected result and warning (%1/%2 stand for the absolute paths named), and the
    // tree afterwards.
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("oldFileName");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QStringList>("treeAfter");

    // Undoing moves _old_a back to a; the unrelated b is untouched.
    QTest::newRow("rename back") << QStringList{"f:_old_a=1", "f:b=2"} << int(RollbackData::Rename)
                                 << "_old_a" << "a" << true << QString()
                                 << QStringList{"f:a=1", "f:b=2"};
    // An existing a is not overwritten: both files keep their contents and the entry reports
    // failure.
    QTest::newRow("rename, old name taken")
        << QStringList{"f:_old_a=1", "f:a=2"} << int(RollbackData::Rename) << "_old_a" << "a"
        << false << "warning: rollback rename %2 to %1 failed"
        << QStringList{"f:_old_a=1", "f:a=2"};
    QTest::newRow("rename, file gone") << QStringList{} << int(RollbackData::Rename) << "_old_a"
                                       << "a" << false
                                       << "warning: rollback rename %2 to %1 failed"
                                       << QStringList{};
    QTest::newRow("remove created file") << QStringList{"f:new", "f:keep"}
                                         << int(RollbackData::CreateFile) << "new" << QString()
                                         << true << QString() << QStringList{"f:keep"};
    QTest::newRow("created file gone") << QStringList{"f:keep"} << int(RollbackData::CreateFile)
                                       << "new" << QString() << false
                                       << "warning: rollback create file %1 failed"
                                       << QStringList{"f:keep"};
    // A directory now standing under the created file's name is left in place.
    QTest::newRow("created file is now a directory")
        << QStringList{"d:new"} << int(RollbackData::CreateFile) << "new" << QString() << false
        << "warning: rollback create file %1 failed" << QStringList{"d:new"};
    QTest::newRow("remove created dir") << QStringList{"d:sub/dir"} << int(RollbackData::CreateDir)
                                        << "sub/dir" << QString() << true << QString()
                                        << QStringList{"d:sub"};
    QTest::newRow("created dir with trailing slash")
        << QStringList{"d:sub/dir"} << int(RollbackData::CreateDir) << "sub/dir/" << QString()
        << true << QString() << QStringList{"d:sub"};
    // A directory with content is not removed, and nothing inside it is.
    QTest::newRow("created dir not empty")
        << QStringList{"d:dir", "f:dir/x"} << int(RollbackData::CreateDir) << "dir" << QString()
        << false << "warning: rollback create dir %1 failed" << QStringList{"d:dir", "f:dir/x"};
    QTest::newRow("created dir gone") << QStringList{} << int(RollbackData::CreateDir) << "dir"
                                      << QString() << false
                                      << "warning: rollback create dir %1 failed"
                                      << QStringList{};
    QTest::newRow("created dir is now a file")
        << QStringList{"f:dir"} << int(RollbackData::CreateDir) << "dir" << QString() << false
        << "warning: rollback create dir %1 failed" << QStringList{"f:dir"};
}

void TestRollbackData::undo()
{
    QFETCH(QStringList, tree);
    QFETCH(int, operation);
    QFETCH(QString, fileName);
    QFETCH(QString, oldFileName);
    QFETCH(bool, expected);
    QFETCH(QString, warning);
    QFETCH(QStringList, treeAfter);

    QTemporaryDir dir;
    QTemporaryDir expectedDir;
    QVERIFY(dir.isValid() && expectedDir.isValid());
    QVERIFY(build(dir.path(), tree));
    QVERIFY(build(expectedDir.path(), treeAfter));
    const QString file = dir.filePath(fileName);
    // Null stays null here rather than becoming a path inside dir.
    const QString old = oldFileName.isNull() ? QString() : dir.filePath(oldFileName);
    // The row keeps the new name in fileName and the old one in oldFileName, while the constructor
    // wants the old one first; other operations take only the name, with the int cast back to
    // Operation.
    const RollbackData entry = operation == RollbackData::Rename
        ? RollbackData(RollbackData::Rename, old, file)
        : RollbackData(RollbackData::Operation(operation), file);

    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    QCOMPARE(entry.rollback(&target), expected);
    // No expected warning means no message of any kind.
    if (warning.isEmpty()) {
        QCOMPARE(messages.count(), 0);
    } else {
        QCOMPARE(messages.count(), 1);
        // %1 becomes the entry's new name and %2 its old one, so a rename warning names the
        // forward rename, old to new.
        QCOMPARE(messages.at(0).at(0).toString(), warning.replace("%1", file).replace("%2", old));
    }
    // The whole tree, not only the named entry, must match the one built from treeAfter.
    QCOMPARE(TreeSnapshot::of(dir.path()), TreeSnapshot::of(expectedDir.path()));
}

void TestRollbackData::messageReachesTargetSignal()
{
    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    RollbackData::message(&target, QStringLiteral("line"));
    QCOMPARE(messages.count(), 1); // on the same thread: delivered at once
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("line"));
}

void TestRollbackData::messageToNullTargetIsSilent()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A null target must not crash, whether it is messaged directly or through a failing rollback,
    // which still returns false.
    RollbackData::message(nullptr, QStringLiteral("nobody"));
    const RollbackData entry(RollbackData::CreateFile, dir.filePath("missing"));
    QVERIFY(!entry.rollback(nullptr));
}

void TestRollbackData::messageToTargetWithoutSignalIsLost()
{
    QObject plain;
    // A target without a message signal gets Qt's "No such method" warning instead of the text;
    // ignoreMessage also fails the test if that warning does not appear.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No such method.*message"));
    RollbackData::message(&plain, QStringLiteral("lost"));
}

// The file was moved aside; meanwhile another user who may add names to the directory plants a
// link under its own name. Putting the file back must not pour it through that link.
void TestRollbackData::renameBackDoesNotWriteThroughPlantedLink()
{
    const QString unavailable = OtherUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    QVERIFY(OtherUser::shareDirectory(dir.path()));
    const QString file = dir.filePath("voice.so");
    const QString old = dir.filePath("_old_voice.so");
    const QString victim = elsewhere.filePath("victim");
    QVERIFY(TestFiles::writeFile(old, "installed"));
    // The other user makes voice.so a link to victim, which does not exist yet, so writing through
    // the link would create it.
    QVERIFY(OtherUser::plantLink(victim, file));

    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    // The entry records voice.so renamed to _old_voice.so; putting the file back under voice.so
    // must fail with exactly one warning.
    QVERIFY(!RollbackData(RollbackData::Rename, file, old).rollback(&target));
    QCOMPARE(messages.count(), 1);
    // Afterwards victim was never created, the planted link is still there, and the moved-aside
    // file keeps its content.
    QVERIFY(!QFileInfo::exists(victim));
    QVERIFY(QFileInfo(file).isSymLink());
    QFile kept(old);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("installed"));
}

// A rename that fell back to link and unlink, cut short between the two, leaves both names on one
// file: undoing it drops the new name, without a warning, and the file keeps its old name.
void TestRollbackData::renameCutShortBetweenLinkAndUnlink()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString original = dir.filePath("a");
    const QString aside = dir.filePath("_old_a");
    QVERIFY(TestFiles::writeFile(original, "installed"));
    // A hard link gives the one file both names, which is the state a link-then-unlink rename
    // stopped after link leaves behind.
    QCOMPARE(::link(QFile::encodeName(original).constData(), QFile::encodeName(aside).constData()), 0);

    ManualTask target("target", 1.0, nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    // The entry records a renamed to _old_a; with both names present, the undo succeeds without a
    // message.
    QVERIFY(RollbackData(RollbackData::Rename, original, aside).rollback(&target));
    QCOMPARE(messages.count(), 0);
    QVERIFY(!QFileInfo::exists(aside));
    QCOMPARE(TestFiles::readFile(original), QByteArray("installed"));
}

QTEST_GUILESS_MAIN(TestRollbackData)
#include "tst_rollbackdata.moc"
