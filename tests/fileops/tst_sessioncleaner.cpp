/*
 * Exercises SessionCleaner, which removes a session's temporary directory either at once through
 * removeNow or in steps. The stepped path runs start() with the directory, then removeSome() calls
 * that each remove part of the tree and report whether it is finished, or removeInSlices(), which
 * keeps going from the event loop until done is emitted once. makeSession builds a tree to remove,
 * and countBelow counts what is left of it.
 */
#include <QtTest>

#include <QTemporaryDir>

#include <memory>

#include "fileops/sessioncleaner.h"
#include "support/testfiles.h"

// The one remover of a session's temporary files, at once (engine cleanup, a stale session) and
// a slice per turn of the event loop (after a successful run).
class TestSessionCleaner : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void emptyingKeepsRootAndLinks();
    void removeNowRemovesTheDirectory();
    void eachSliceRemovesAFileAndDirectoriesGoLast();
    void slicesEndWithOneDone_data();
    void slicesEndWithOneDone();

private:
    // A session directory with files at three depths, a hidden one among them.
    QString makeSession(int filesPerDir);
    // Entries below dir, at any depth.
    static int countBelow(const QString& dir, QDir::Filters filters);

    std::unique_ptr<QTemporaryDir> base; // a new one for every test function
};

void TestSessionCleaner::init()
{
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
}

// With two files per directory this makes seven files: two in each of the root, lib and lib/deep,
// plus lib/.hidden. An empty return means a write failed.
QString TestSessionCleaner::makeSession(int filesPerDir)
{
    const QString dir = base->filePath("corvela_temp_1");
    for (const char* sub : { "", "/lib", "/lib/deep" }) {
        for (int i = 0; i < filesPerDir; ++i) {
            if (!TestFiles::writeFile(dir + sub + QStringLiteral("/f%1.dat").arg(i), TestFiles::pattern(100, i)))
                return QString();
        }
    }
    return TestFiles::writeFile(dir + "/lib/.hidden", "h") ? dir : QString();
}

int TestSessionCleaner::countBelow(const QString& dir, QDir::Filters filters)
{
    int n = 0;
    // Counts every entry the filters admit at any depth below dir, not including dir itself.
    for (QDirIterator it(dir, filters, QDirIterator::Subdirectories); it.hasNext(); it.next())
        ++n;
    return n;
}

void TestSessionCleaner::emptyingKeepsRootAndLinks()
{
    const QString root = base->filePath("tree");
    QVERIFY(QDir().mkpath(root + "/a/b"));
    QVERIFY(QDir().mkpath(root + "/c"));
    for (const char* f : { "/x", "/.hidden", "/a/y", "/a/b/z" }) {
        QFile file(root + f);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString outside = base->filePath("outside");
    QVERIFY(QDir().mkpath(outside));
    QFile target(outside + "/t");
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.close();
    QVERIFY(QFile::link(outside, root + "/c/link"));

    // Passing false keeps the root itself. The test expects false back, c and its symlink left in
    // place, and the link's target outside untouched.
    QVERIFY(!SessionCleaner::removeNow(root, false));

    QVERIFY(QFileInfo(root).isDir());
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList { "c" });
    QVERIFY(QFileInfo(root + "/c/link").isSymLink());
    QVERIFY(QFileInfo::exists(outside + "/t"));
}

void TestSessionCleaner::removeNowRemovesTheDirectory()
{
    const QString dir = makeSession(3);
    QVERIFY(!dir.isEmpty());
    // With the default second argument the directory itself goes, but its parent stays.
    QVERIFY(SessionCleaner::removeNow(dir));
    QVERIFY(!QFileInfo::exists(dir));
    QVERIFY(QFileInfo(base->path()).isDir());
}

void TestSessionCleaner::eachSliceRemovesAFileAndDirectoriesGoLast()
{
    const QString dir = makeSession(2);
    QVERIFY(!dir.isEmpty());
    const QDir::Filters fileFilter = QDir::Files | QDir::Hidden | QDir::System;
    const QDir::Filters dirFilter = QDir::Dirs | QDir::NoDotAndDotDot;
    const int files = countBelow(dir, fileFilter);
    QCOMPARE(files, 7);
    SessionCleaner cleaner;
    cleaner.start(dir);
    // No time at all still removes one file per slice, so the removal always advances.
    for (int removed = 1; removed < files; ++removed) {
        QVERIFY(!cleaner.removeSome(0));
        QCOMPARE(countBelow(dir, fileFilter), files - removed);
        // lib and lib/deep both remain while any file is left.
        QCOMPARE(countBelow(dir, dirFilter), 2);
        QVERIFY(!cleaner.isDone());
    }
    // The seventh call removes the last file and the emptied directories, and only then returns
    // true.
    QVERIFY(cleaner.removeSome(0));
    QVERIFY(cleaner.isDone());
    QVERIFY(!QFileInfo::exists(dir));
}

void TestSessionCleaner::slicesEndWithOneDone_data()
{
    QTest::addColumn<int>("filesPerDir");
    QTest::addColumn<bool>("exists");
    QTest::newRow("many files") << 200 << true;
    // Zero files per directory still writes lib/.hidden, so that tree holds one file; "no
    // directory" starts the cleaner on a path that was never made.
    QTest::newRow("only a hidden file") << 0 << true;
    QTest::newRow("no directory") << 0 << false;
}

void TestSessionCleaner::slicesEndWithOneDone()
{
    QFETCH(int, filesPerDir);
    QFETCH(bool, exists);
    QString dir = base->filePath("corvela_temp_1");
    if (exists) {
        dir = makeSession(filesPerDir);
        QVERIFY(!dir.isEmpty());
    }
    SessionCleaner cleaner;
    QSignalSpy done(&cleaner, &SessionCleaner::done);
    cleaner.start(dir);
    cleaner.removeInSlices();
    QTRY_COMPARE(done.count(), 1);
    // done carries true only when there was a directory to remove.
    QCOMPARE(done.at(0).at(0).toBool(), exists);
    QVERIFY(!QFileInfo::exists(dir));
    QVERIFY(cleaner.isDone());
    // After a further turn of the event loop, done must not have been emitted a second time.
    QCoreApplication::processEvents();
    QCOMPARE(done.count(), 1);
}

QTEST_GUILESS_MAIN(TestSessionCleaner)
#include "tst_sessioncleaner.moc"
