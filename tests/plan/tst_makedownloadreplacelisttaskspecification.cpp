/*
 * Tests the task that reads the product ini for this client and fills a shared FileSpecifications
 * plan with downloads, replacements and deletions. Each case writes a product ini into the temp
 * directory and builds a task over a target plan. It runs execute(), waits for finished or
 * canceled, and then compares the plan, the state and the signals. The target usually starts as
 * previousPlan(), so an untouched plan shows that the task failed without writing. The last case
 * also hands in a DeltaIndex to check the shape of a patch-based plan.
 */
#include <QtTest>

#include "app/configuration.h"
#include "plan/deltaindex.h"
#include "plan/makedownloadreplacelisttaskspecification.h"
#include "support/testfiles.h"

class TestMakeDownloadReplaceListTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void successReplacesTargetPlan();
    void failureLeavesTargetPlan_data();
    void failureLeavesTargetPlan();
    void progressIsScaledByWeight();
    void resultAfterResetIsDropped();
    void installationDefaultsToApplicationDirectory();
    void deltaIndexShapesTheHandedOverPlan();

private:
    bool writeProductIni(const QByteArray& text);
    static FileSpecifications previousPlan();

    QScopedPointer<QTemporaryDir> root; // per test function
    QString installDir;
    Configuration configuration;
};

// Runs before every test function, giving each one a fresh temporary root with empty install and
// temp directories, so files from one case never reach the next.
void TestMakeDownloadReplaceListTaskSpecification::init()
{
    root.reset(new QTemporaryDir);
    QVERIFY(root->isValid());
    installDir = root->filePath(QStringLiteral("install"));
    configuration.tempDir = root->filePath(QStringLiteral("temp"));
    configuration.clientType = QStringLiteral("client_linux_amd64");
    QVERIFY(QDir().mkpath(installDir));
    QVERIFY(QDir().mkpath(configuration.tempDir));
}

// The product ini is looked for in the temp directory under the client type set in init(), so
// changing clientType there requires changing this file name too.
bool TestMakeDownloadReplaceListTaskSpecification::writeProductIni(const QByteArray& text)
{
    return TestFiles::writeFile(configuration.tempDir + QStringLiteral("/client_linux_amd64.ini"), text);
}

// One entry in each of the download, replace and delete lists, so any overwrite of the target by
// the task shows up in the comparison.
FileSpecifications TestMakeDownloadReplaceListTaskSpecification::previousPlan()
{
    FileSpecifications plan;
    FileDownloadSpecification download;
    download.section = QStringLiteral("old");
    download.fileName = QStringLiteral("previous.bin");
    plan.downloadList.append(download);
    FileReplaceSpecification replace;
    replace.section = download.section;
    replace.fileName = download.fileName;
    plan.replaceList.append(replace);
    plan.deleteList.append(QStringLiteral("previous.txt"));
    return plan;
}

// Flattens a plan into ordered strings prefixed by their kind, so one comparison checks the
// contents and the order of all three lists.
static QStringList fileNames(const FileSpecifications& plan)
{
    QStringList names;
    for (const FileDownloadSpecification& d : plan.downloadList)
        names << QStringLiteral("download ") + d.fileName;
    for (const FileReplaceSpecification& r : plan.replaceList)
        names << QStringLiteral("replace ") + r.fileName;
    for (const QString& name : plan.deleteList)
        names << QStringLiteral("delete ") + name;
    return names;
}

void TestMakeDownloadReplaceListTaskSpecification::successReplacesTargetPlan()
{
    const QByteArray cached("cached");
    QVERIFY(TestFiles::writeFile(configuration.tempDir + QStringLiteral("/b"), cached));
    QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/gone.txt"), "x"));
    // The ini lines carry an md5 and a size. File b is already in the temp directory with matching
    // content, six bytes, so the plan expects only a replace for b. File a has no cached copy, so
    // it is both downloaded and replaced. gone.txt exists in the install directory, so it is kept
    // for deletion.
    QVERIFY(writeProductIni("[1234]\na=aa::1\nb="
                            + TestFiles::md5Hex(cached).toLatin1()
                            + "::6\n[delete]\ngone.txt=\n"));
    FileSpecifications target = previousPlan();
    MakeDownloadReplaceListTaskSpecification task(&configuration, target, nullptr, 0.05, installDir);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy messages(&task, &TaskSpecification::message);

    task.execute();
    // execute() returns before the work is done; the task stays Running until finished arrives
    // through the event loop, hence the QTRY_ wait.
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(canceled.size(), 0);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(fileNames(target), QStringList({"download a", "replace a", "replace b", "delete gone.txt"}));
    // A successful run reports exactly one message.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.first().first().toString(), QStringLiteral("Compiling download and replace list"));
}

void TestMakeDownloadReplaceListTaskSpecification::failureLeavesTargetPlan_data()
{
    QTest::addColumn<QByteArray>("text"); // null: no product ini
    QTest::addColumn<QString>("lastMessage");

    // The bad line sits after sections that parse well, including [delete], so this shows that a
    // late error still leaves the target as it was instead of half-filled.
    QTest::newRow("invalid line in last section")
        << QByteArray("[1234]\na=aa::1\n[delete]\ngone.txt=\n[zzz]\nbad=aa::1::2\n")
        << "warning: product ini contains invalid line in section zzz";
    QTest::newRow("unsafe path in last section")
        << QByteArray("[1234]\na=aa::1\n[zzz]\nx.gz=aa::1::bb::2::../../x\n")
        << "warning: product ini contains unsafe path ../../x in section zzz";
    QTest::newRow("no product ini") << QByteArray() << "no files in product ini";
}

void TestMakeDownloadReplaceListTaskSpecification::failureLeavesTargetPlan()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, lastMessage);
    if (!text.isNull())
        QVERIFY(writeProductIni(text));
    QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/gone.txt"), "x"));
    FileSpecifications target = previousPlan();
    const QStringList before = fileNames(target);
    MakeDownloadReplaceListTaskSpecification task(&configuration, target, nullptr, 0.05, installDir);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy messages(&task, &TaskSpecification::message);

    task.execute();
    QTRY_COMPARE(canceled.size(), 1);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    // Only the last message is compared; warnings may be preceded by other messages.
    QCOMPARE(messages.last().first().toString(), lastMessage);
    QCOMPARE(fileNames(target), before);
}

void TestMakeDownloadReplaceListTaskSpecification::progressIsScaledByWeight()
{
    // Four keys, a, b, c and d, with weight 0.5 give steps of 0.5 / 4 = 0.125. The progress values
    // are therefore 0.125, 0.25, 0.375 and 0.5, followed by 0.5 again when the task finishes.
    QVERIFY(writeProductIni("[1234]\na=aa::1\nb=bb::2\nc=cc::3\n[delete]\nd=\n"));
    FileSpecifications target;
    MakeDownloadReplaceListTaskSpecification task(&configuration, target, nullptr, 0.5, installDir);
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    QSignalSpy finished(&task, &TaskSpecification::finished);

    task.execute();
    QTRY_COMPARE(finished.size(), 1);
    QList<qreal> values;
    for (const QList<QVariant>& args : qAsConst(progress))
        values << args.first().toReal();
    // One step per key, then the finish.
    QCOMPARE(values, QList<qreal>({0.125, 0.25, 0.375, 0.5, 0.5}));
}

void TestMakeDownloadReplaceListTaskSpecification::resultAfterResetIsDropped()
{
    QVERIFY(writeProductIni("[1234]\na=aa::1\n"));
    FileSpecifications target;
    MakeDownloadReplaceListTaskSpecification task(&configuration, target, nullptr, 0.05, installDir);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(target.replaceList.size(), 1);

    // The run's plan is emptied elsewhere; a success reported to the idle task must not refill it.
    target.clear();
    // After reset() the task is Idle. A late runDone(true) must neither change the state, nor
    // write into the cleared plan, nor emit a second finished.
    task.reset();
    QCOMPARE(task.getState(), TaskSpecification::Idle);
    task.runDone(true);
    QCOMPARE(task.getState(), TaskSpecification::Idle);
    QVERIFY(fileNames(target).isEmpty());
    QCOMPARE(finished.size(), 1);
}

void TestMakeDownloadReplaceListTaskSpecification::installationDefaultsToApplicationDirectory()
{
    // The test binary lies in its application directory; naming it for deletion only reads there.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // The ini names two files for deletion, but only the one that exists in the default
    // installation directory ends up in the delete list; no-such-file is dropped.
    QVERIFY(writeProductIni("[delete]\n" + QFile::encodeName(self) + "=\nno-such-file=\n"));
    FileSpecifications target;
    // No install directory is passed here, so the task falls back to the application directory.
    MakeDownloadReplaceListTaskSpecification task(&configuration, target, nullptr, 0.05);
    QSignalSpy finished(&task, &TaskSpecification::finished);

    task.execute();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(target.deleteList, QList<QString>{self});
}

void TestMakeDownloadReplaceListTaskSpecification::deltaIndexShapesTheHandedOverPlan()
{
    const QByteArray oldContent("old a");
    const QByteArray newContent("new a");
    QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/a"), oldContent));
    QVERIFY(writeProductIni("[1234]\na=" + TestFiles::md5Hex(newContent).toLatin1() + "::5\n"));
    // The index offers a patch from the md5 of the installed "old a" to the md5 that the ini asks
    // for, so the task can plan a rebuild instead of a full download.
    DeltaIndex index;
    DeltaPatch patch;
    patch.targetMd5 = TestFiles::md5Hex(newContent);
    patch.patchPath = TestFiles::md5Hex(oldContent) + QStringLiteral("/a.zst");
    patch.patchMd5 = TestFiles::md5Hex("patch");
    patch.patchSize = 5;
    index.add(QStringLiteral("a"), TestFiles::md5Hex(oldContent), patch);

    // A plan left by an earlier execution, with lists of every kind.
    FileSpecifications target = previousPlan();
    // Rebuild and fallback entries from an earlier run must be discarded, not added to. Afterwards
    // there is exactly one rebuild entry and no fallback entry.
    target.rebuildList.append(DeltaRebuildSpecification());
    target.fallbackDownloadList.append(FileDownloadSpecification());
    MakeDownloadReplaceListTaskSpecification task(&configuration, target, nullptr, 0.05, installDir);
    task.setDeltaIndex(&index);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    QTRY_COMPARE(finished.size(), 1);

    // The patch is downloaded in place of a, and the replace takes its source from the rebuilt
    // copy rather than from a downloaded file.
    QCOMPARE(fileNames(target), QStringList({ "download " + patch.patchPath, "replace a" }));
    QCOMPARE(target.downloadList.first().section, QStringLiteral("deltas"));
    QCOMPARE(target.replaceList.first().sourceFile, QStringLiteral(".corvela_deltas/rebuilt/a"));
    QCOMPARE(target.rebuildList.size(), 1);
    QCOMPARE(target.rebuildList.first().installedPath, QStringLiteral("a"));
    QVERIFY(target.fallbackDownloadList.isEmpty());
}

QTEST_GUILESS_MAIN(TestMakeDownloadReplaceListTaskSpecification)
#include "tst_makedownloadreplacelisttaskspecification.moc"

