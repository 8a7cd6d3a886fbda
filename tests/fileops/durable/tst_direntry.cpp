/*
 * Checks that DirEntry::exists reports whether any entry stands at a path: a file, a directory, a
 * link to a file and a dangling link all count, while no entry or an empty path do not. The
 * dangling-link row shows that the entry itself is checked, not the target it points to.
 */
#include <QtTest>

#include "fileops/durable/direntry.h"
#include "support/testfiles.h"

class TestDirEntry : public QObject
{
    Q_OBJECT
private slots:
    void exists_data();
    void exists();
};

void TestDirEntry::exists_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("exists");
    QTest::newRow("file") << "file" << true;
    QTest::newRow("directory") << "dir" << true;
    QTest::newRow("link to a file") << "link" << true;
    // The target is never created, so only the link itself stands at the path.
    QTest::newRow("dangling link") << "dangling" << true;
    QTest::newRow("nothing") << "none" << false;
    QTest::newRow("no name at all") << "empty" << false;
}

void TestDirEntry::exists()
{
    QFETCH(QString, kind);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("entry"));
    const QString target = dir.filePath(QStringLiteral("target"));
    if (kind == QLatin1String("file"))
        QVERIFY(TestFiles::writeFile(path, "x"));
    else if (kind == QLatin1String("dir"))
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("entry")));
    else if (kind == QLatin1String("link")) {
        QVERIFY(TestFiles::writeFile(target, "x"));
        QVERIFY(QFile::link(target, path));
    } else if (kind == QLatin1String("dangling"))
        QVERIFY(QFile::link(target, path));
    else if (kind == QLatin1String("empty"))
        path.clear();
    QCOMPARE(DirEntry::exists(path), exists);
}

QTEST_GUILESS_MAIN(TestDirEntry)
#include "tst_direntry.moc"
