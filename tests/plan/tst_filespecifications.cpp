/*
 * Checks the FileSpecifications plan container. A default plan has five empty lists, clear empties
 * all of them, and lists assigned out of a plan keep their entries after the source is cleared.
 * filledPlan puts one entry in each list, and its replace and rebuild entries are built from the
 * same download, so they share field values.
 */
#include <QtTest>

#include "plan/filespecifications.h"

class TestFileSpecifications : public QObject
{
    Q_OBJECT
private slots:
    void startsEmpty();
    void clearEmptiesAllLists();
    void copiesAreIndependent();
};

// One entry per list; the rebuild's fullDownload is a copy of the same download that goes into
// downloadList and fallbackDownloadList.
static FileSpecifications filledPlan()
{
    FileSpecifications plan;
    FileDownloadSpecification download;
    download.section = QStringLiteral("1234");
    download.fileName = QStringLiteral("bin/client.gz");
    download.md5 = QStringLiteral("0123abcd");
    download.size = 1234;
    plan.downloadList.append(download);

    FileReplaceSpecification replace;
    replace.section = download.section;
    replace.fileName = download.fileName;
    replace.unzippedFileName = QStringLiteral("bin/client");
    plan.replaceList.append(replace);
    plan.deleteList.append(QStringLiteral("old/file.txt"));
    DeltaRebuildSpecification rebuild;
    rebuild.installedPath = QStringLiteral("bin/client");
    rebuild.fullDownload = download;
    plan.rebuildList.append(rebuild);
    plan.fallbackDownloadList.append(download);
    return plan;
}

void TestFileSpecifications::startsEmpty()
{
    const FileSpecifications plan;
    QVERIFY(plan.downloadList.isEmpty());
    QVERIFY(plan.rebuildList.isEmpty());
    QVERIFY(plan.fallbackDownloadList.isEmpty());
    QVERIFY(plan.replaceList.isEmpty());
    QVERIFY(plan.deleteList.isEmpty());
}

void TestFileSpecifications::clearEmptiesAllLists()
{
    FileSpecifications plan = filledPlan();
    // The three sizes are checked first so that the emptiness seen afterwards comes from clear and
    // not from an empty start.
    QCOMPARE(plan.downloadList.size(), 1);
    QCOMPARE(plan.rebuildList.size(), 1);
    QCOMPARE(plan.fallbackDownloadList.size(), 1);
    plan.clear();
    QVERIFY(plan.downloadList.isEmpty());
    QVERIFY(plan.rebuildList.isEmpty());
    QVERIFY(plan.fallbackDownloadList.isEmpty());
    QVERIFY(plan.replaceList.isEmpty());
    QVERIFY(plan.deleteList.isEmpty());
}

void TestFileSpecifications::copiesAreIndependent()
{
    // The plan-building task hands its lists over by assignment; later changes must not leak back.
    FileSpecifications source = filledPlan();
    FileSpecifications target;
    target.downloadList = source.downloadList;
    target.replaceList = source.replaceList;
    target.deleteList = source.deleteList;
    // Qt containers share their data on assignment and detach on the first write, so clearing
    // source must leave target's lists as they were.
    source.clear();
    QCOMPARE(target.downloadList.size(), 1);
    QCOMPARE(target.downloadList.first().size, quint64(1234));
    // The replace entry has an unpacked name, so its destination is bin/client rather than the key
    // bin/client.gz.
    QCOMPARE(target.replaceList.first().pureDestFilePath(), QStringLiteral("bin/client"));
    QCOMPARE(target.deleteList, QList<QString>{QStringLiteral("old/file.txt")});
}

QTEST_GUILESS_MAIN(TestFileSpecifications)
#include "tst_filespecifications.moc"
