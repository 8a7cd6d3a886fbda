/*
 * Tests DeltaRebuildListTaskSpecification, which rebuilds planned files by applying real zstd
 * patches to installed files on the global thread pool. When a rebuild cannot be trusted, it moves
 * that file to the plan's fallback download list instead. addFile writes the old file, makes a
 * patch to the new content with ZstdPatch::make, and appends both a rebuild entry and the matching
 * replace entry to the plan. makeTask binds the task to the plan's lists and the configuration, so
 * each test inspects the plan after the run. Tests cover patch and file faults, an empty list,
 * parallel rebuilds, and cancelling before or during rebuilds.
 */
#include <QtTest>

#include <future>

#include "app/configuration.h"
#include "fileops/delta/deltarebuildlisttaskspecification.h"
#include "fileops/delta/zstdpatch.h"
#include "plan/filespecifications.h"
#include "support/spytexts.h"
#include "support/testfiles.h"

// Rebuilding files from real patches between real files, on the thread pool.
class TestDeltaRebuildListTaskSpecification : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void rebuildOrFallBack_data();
    void rebuildOrFallBack();
    void emptyListSaysNothing();
    void manyFilesRebuildInParallel();
    void cancelStopsStartingRebuilds();
    void cancelGivesUpTheRebuildsUnderWay();

private:
    // One file of the plan, installed as oldContent, with a patch to newContent in the temporary
    // directory; the plan's entries for it are appended to the plan.
    void addFile(const QString& path, const QByteArray& oldContent, const QByteArray& newContent);
    // range is the share of overall progress the task owns. The tests expect getProgress() to
    // equal it once the task has finished, for example 0.04.
    std::unique_ptr<DeltaRebuildListTaskSpecification> makeTask(double range = 1.0);

    // Deleting root in cleanup removes the installation, the temporary directory and the new files
    // of one test together.
    std::unique_ptr<QTemporaryDir> root;
    QString installDir;
    Configuration configuration;
    // plan is a member that outlives each test, so init clears it. The task holds pointers into
    // its three lists.
    FileSpecifications plan;
};

void TestDeltaRebuildListTaskSpecification::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    installDir = root->filePath(QStringLiteral("install"));
    configuration.tempDir = root->filePath(QStringLiteral("temp"));
    QVERIFY(QDir().mkpath(installDir));
    QVERIFY(QDir().mkpath(configuration.tempDir));
    plan.clear();
}

void TestDeltaRebuildListTaskSpecification::cleanup()
{
    root.reset();
}

// The patch is stored under .corvela_deltas/<old MD5>/<path>.zst, and the rebuilt file under
// .corvela_deltas/rebuilt/<path>. fullDownload describes the packed file to fetch if the rebuild
// fails: MD5 of "packed", and size 6, the length of that word. The replace entry installs path
// from rebuiltFile and expects the new content's MD5.
void TestDeltaRebuildListTaskSpecification::addFile(const QString& path, const QByteArray& oldContent,
                                                     const QByteArray& newContent)
{
    const QString oldMd5 = TestFiles::md5Hex(oldContent);
    QVERIFY(TestFiles::writeFile(installDir + '/' + path, oldContent));
    const QString newFile = root->filePath(QStringLiteral("new/") + path);
    QVERIFY(TestFiles::writeFile(newFile, newContent));
    DeltaRebuildSpecification rebuild;
    rebuild.installedPath = path;
    rebuild.sourceMd5 = oldMd5;
    rebuild.patchFile = QStringLiteral(".corvela_deltas/") + oldMd5 + '/' + path + QStringLiteral(".zst");
    rebuild.targetMd5 = TestFiles::md5Hex(newContent);
    rebuild.rebuiltFile = QStringLiteral(".corvela_deltas/rebuilt/") + path;
    rebuild.fullDownload.section = QStringLiteral("client");
    rebuild.fullDownload.fileName = path + QStringLiteral(".gz");
    rebuild.fullDownload.md5 = TestFiles::md5Hex("packed");
    rebuild.fullDownload.size = 6;
    const QString patch = configuration.tempDir + '/' + rebuild.patchFile;
    // The patch path has subdirectories from the MD5 and from path, which must exist before
    // ZstdPatch::make writes the patch.
    QVERIFY(QDir().mkpath(QFileInfo(patch).absolutePath()));
    const QString made = ZstdPatch::make(installDir + '/' + path, newFile, patch);
    // ZstdPatch::make gives a null string on success; any other value is shown as the failure
    // text.
    QVERIFY2(made.isNull(), qPrintable(made));
    rebuild.patchMd5 = TestFiles::md5Hex(TestFiles::readFile(patch));
    plan.rebuildList.append(rebuild);

    FileReplaceSpecification replace;
    replace.section = rebuild.fullDownload.section;
    replace.fileName = rebuild.fullDownload.fileName;
    replace.unzippedFileName = path;
    replace.unzippedMd5 = rebuild.targetMd5;
    replace.sourceFile = rebuild.rebuiltFile;
    plan.replaceList.append(replace);
}

std::unique_ptr<DeltaRebuildListTaskSpecification> TestDeltaRebuildListTaskSpecification::makeTask(double range)
{
    return std::make_unique<DeltaRebuildListTaskSpecification>(&plan.rebuildList, &plan.replaceList,
                                                               &plan.fallbackDownloadList, &configuration, nullptr,
                                                               range, installDir);
}

void TestDeltaRebuildListTaskSpecification::rebuildOrFallBack_data()
{
    QTest::addColumn<QString>("fault");
    // An empty reason does not always mean a successful rebuild. The corrupt and truncated patches
    // fail, but the wording of their failure line is not checked.
    QTest::addColumn<QString>("reason"); // empty: rebuilt

    QTest::newRow("good patch") << "" << "";
    // Published so: the index gives the digest of the bad patch.
    QTest::newRow("corrupt patch") << "corrupt patch" << "";
    QTest::newRow("truncated patch") << "truncated patch" << "";
    QTest::newRow("patch damaged after its download") << "damaged patch" << "the patch is missing or damaged";
    QTest::newRow("missing patch") << "missing patch" << "the patch is missing or damaged";
    QTest::newRow("result differs from the release") << "wrong result" << "the result does not have the release's MD5";
    QTest::newRow("installed file changed meanwhile") << "changed installed" << "the installed file has changed";
    QTest::newRow("installed file gone meanwhile") << "removed installed" << "the installed file has changed";
    QTest::newRow("stale partial result in the way") << "stale part" << "";
    QTest::newRow("stale rebuilt file in the way") << "stale rebuilt" << "";
}

void TestDeltaRebuildListTaskSpecification::rebuildOrFallBack()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    const QByteArray oldContent = TestFiles::pattern(200000, 1);
    QByteArray newContent = oldContent;
    newContent.replace(5000, 300, TestFiles::pattern(300, 2));
    newContent.append("a new tail");
    addFile(QStringLiteral("lib/libvoice.so"), oldContent, newContent);
    addFile(QStringLiteral("other.dat"), "other, old", "other, new");
    DeltaRebuildSpecification& rebuild = plan.rebuildList.first();
    const QString patch = configuration.tempDir + '/' + rebuild.patchFile;
    const QString rebuilt = configuration.tempDir + '/' + rebuild.rebuiltFile;
    QByteArray patchBytes = TestFiles::readFile(patch);
    if (fault == QLatin1String("corrupt patch")) {
        // Every seventh byte of the second half is flipped, and patchMd5 is set to the damaged
        // bytes. The patch therefore passes its digest check, and the failure has to come from
        // applying it.
        for (int i = int(patchBytes.size()) / 2; i < patchBytes.size(); i += 7)
            patchBytes[i] = char(patchBytes.at(i) ^ 0x5a);
        QVERIFY(TestFiles::writeFile(patch, patchBytes));
        rebuild.patchMd5 = TestFiles::md5Hex(patchBytes);
    } else if (fault == QLatin1String("truncated patch")) {
        QVERIFY(TestFiles::writeFile(patch, patchBytes.left(patchBytes.size() / 2)));
        rebuild.patchMd5 = TestFiles::md5Hex(patchBytes.left(patchBytes.size() / 2));
    } else if (fault == QLatin1String("damaged patch")) {
        // Here patchMd5 keeps the good patch's digest, so the one flipped byte is caught as a
        // damaged patch before anything is applied.
        patchBytes[10] = char(patchBytes.at(10) ^ 1);
        QVERIFY(TestFiles::writeFile(patch, patchBytes));
    } else if (fault == QLatin1String("missing patch")) {
        QVERIFY(QFile::remove(patch));
    } else if (fault == QLatin1String("wrong result")) {
        // The patch still applies cleanly, but the result is checked against an MD5 it can never
        // have.
        rebuild.targetMd5 = TestFiles::md5Hex("what the release has");
    } else if (fault == QLatin1String("changed installed")) {
        QByteArray changed = oldContent;
        // One flipped byte makes the installed file differ from sourceMd5 while its size stays the
        // same.
        changed[100] = char(changed.at(100) ^ 1);
        QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/lib/libvoice.so"), changed));
    } else if (fault == QLatin1String("removed installed")) {
        QVERIFY(QFile::remove(installDir + QStringLiteral("/lib/libvoice.so")));
    } else if (fault == QLatin1String("stale part")) {
        // Leftovers from an earlier try must be overwritten, not trusted; these rows expect a
        // normal rebuild.
        QVERIFY(TestFiles::writeFile(rebuilt + QStringLiteral(".part"), "half of an earlier try"));
    } else if (fault == QLatin1String("stale rebuilt")) {
        QVERIFY(TestFiles::writeFile(rebuilt, "an earlier, wrong result"));
    }
    // Every row except "good patch" and the two "stale" rows fails. For example, "truncated patch"
    // is non-empty and does not start with "stale", so it fails.
    const bool fails = !fault.isEmpty() && !fault.startsWith(QLatin1String("stale"));

    auto task = makeTask(0.04);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    QSignalSpy errors(task.get(), &TaskSpecification::error);
    task->execute();
    // The rebuilds run on the pool, so finished is awaited, not checked at once. A failed rebuild
    // still ends the task as finished, with no error signal.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(task->getProgress(), 0.04);

    // The other file is rebuilt in any case.
    QCOMPARE(TestFiles::readFile(configuration.tempDir + QStringLiteral("/.corvela_deltas/rebuilt/other.dat")),
             QByteArray("other, new"));
    QCOMPARE(plan.replaceList.at(1).sourceFile, QStringLiteral(".corvela_deltas/rebuilt/other.dat"));
    const QStringList lines = texts(messages);
    QCOMPARE(lines.first(), QStringLiteral("Rebuilding 2 file(s) from patches"));
    // No .part file is left in any row, including the one planted by "stale part".
    QVERIFY(!QFileInfo::exists(rebuilt + QStringLiteral(".part")));
    if (!fails) {
        QCOMPARE(lines.size(), 1);
        QCOMPARE(TestFiles::readFile(rebuilt), newContent);
        QCOMPARE(plan.replaceList.first().sourceFile, rebuild.rebuiltFile);
        QVERIFY(plan.fallbackDownloadList.isEmpty());
        return;
    }
    // One line says why; the whole file is fetched and installed as the release stores it.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("Could not rebuild lib/libvoice.so from its patch: ")),
             qPrintable(lines.at(1)));
    QVERIFY2(lines.at(1).endsWith(QStringLiteral("; fetching the whole file")), qPrintable(lines.at(1)));
    if (!reason.isEmpty())
        QVERIFY2(lines.at(1).contains(reason), qPrintable(lines.at(1)));
    // After a fallback, the rebuilt file is removed, and the replace entry loses its sourceFile.
    // It still has an unzip, so the replacement unpacks the downloaded .gz.
    QVERIFY(!QFileInfo::exists(rebuilt));
    QCOMPARE(plan.fallbackDownloadList.size(), 1);
    QCOMPARE(plan.fallbackDownloadList.first().section, QStringLiteral("client"));
    QCOMPARE(plan.fallbackDownloadList.first().fileName, QStringLiteral("lib/libvoice.so.gz"));
    QCOMPARE(plan.fallbackDownloadList.first().md5, TestFiles::md5Hex("packed"));
    QCOMPARE(plan.fallbackDownloadList.first().size, quint64(6));
    QVERIFY(plan.replaceList.first().sourceFile.isNull());
    QVERIFY(plan.replaceList.first().hasUnzip());
}

// With no entries, finished comes within execute() itself, which is why it is checked without
// waiting. No "Rebuilding" line is emitted.
void TestDeltaRebuildListTaskSpecification::emptyListSaysNothing()
{
    auto task = makeTask(0.04);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    task->execute();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(task->getProgress(), 0.04);
    QCOMPARE(messages.count(), 0);
    QVERIFY(plan.fallbackDownloadList.isEmpty());
}

void TestDeltaRebuildListTaskSpecification::manyFilesRebuildInParallel()
{
    // Twelve files in three directories, each of a different size, with new content equal to the
    // old plus its index, so a mix-up between files would show.
    for (int i = 0; i < 12; ++i) {
        const QByteArray old = TestFiles::pattern(30000 + i, quint32(i + 10));
        addFile(QStringLiteral("dir%1/file%2.bin").arg(i % 3).arg(i), old, old + QByteArray::number(i));
    }
    auto task = makeTask();
    QCOMPARE(task->getMaxParallel(), DeltaRebuildListTaskSpecification::parallelRebuilds());
    QVERIFY(task->getMaxParallel() >= 1);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    // One subtask is made for each rebuild entry.
    QCOMPARE(task->getAllSubTasks().size(), 12);
    for (int i = 0; i < 12; ++i) {
        const QString path = QStringLiteral("dir%1/file%2.bin").arg(i % 3).arg(i);
        QCOMPARE(TestFiles::readFile(configuration.tempDir + QStringLiteral("/.corvela_deltas/rebuilt/") + path),
                 TestFiles::pattern(30000 + i, quint32(i + 10)) + QByteArray::number(i));
    }
    QVERIFY(plan.fallbackDownloadList.isEmpty());
}

void TestDeltaRebuildListTaskSpecification::cancelStopsStartingRebuilds()
{
    for (int i = 0; i < 20; ++i)
        addFile(QStringLiteral("f%1").arg(i), TestFiles::pattern(20000, quint32(i + 1)), "new");
    auto task = makeTask();
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    task->execute();
    // When the first rebuild ends, whichever it is: those under way finish, no further one starts.
    for (TaskSpecification* subTask : task->getAllSubTasks())
        connect(subTask, &TaskSpecification::finished, task.get(), [&task] {
            if (task->getState() == TaskSpecification::Running)
                task->userCanceled();
        });
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(task->getState(), TaskSpecification::UserCanceled);
    int started = 0;
    for (const TaskSpecification* subTask : task->getAllSubTasks())
        started += subTask->getState() != TaskSpecification::Idle;
    // A subtask counts as started once its state is no longer Idle.
    QVERIFY2(started >= 1 && started <= task->getMaxParallel(), qPrintable(QString::number(started)));
    // A cancel is no failure of the patches: nothing is to be fetched whole.
    QVERIFY(plan.fallbackDownloadList.isEmpty());
}

void TestDeltaRebuildListTaskSpecification::cancelGivesUpTheRebuildsUnderWay()
{
    const QByteArray old = TestFiles::pattern(3000000, 5);
    addFile(QStringLiteral("data/big.dat"), old, old + "changed");
    // The pool's threads are held until the cancel has come: the rebuild is under way (started,
    // its task running) but has not applied a segment yet, whatever the machine's speed.
    QThreadPool* pool = QThreadPool::globalInstance();
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> holding { 0 };
    // Each pool thread blocks on its own copy of the shared future. A rebuild can then be
    // scheduled and marked Running, but no thread is free to apply the patch until go is set after
    // the cancel.
    for (int i = 0; i < pool->maxThreadCount(); ++i)
        pool->start([released, &holding] {
            ++holding;
            released.wait();
        });
    QTRY_COMPARE(holding.load(), pool->maxThreadCount());
    auto task = makeTask();
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    task->execute();
    QTRY_COMPARE(task->getAllSubTasks().first()->getState(), TaskSpecification::Running);
    task->userCanceled();
    go.set_value();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(task->getAllSubTasks().first()->getState(), TaskSpecification::UserCanceled);
    // All held threads and the rebuild are waited for, and queued signals are delivered, before
    // checking that nothing was left or reported.
    pool->waitForDone();
    QCoreApplication::processEvents();
    // Given up, not failed: no file to fetch whole, nothing said about it, nothing left behind.
    QVERIFY(plan.fallbackDownloadList.isEmpty());
    const QStringList said = texts(messages);
    QVERIFY2(!said.join('\n').contains(QStringLiteral("Could not rebuild")), qPrintable(said.join('\n')));
    const QString rebuilt = configuration.tempDir + QStringLiteral("/.corvela_deltas/rebuilt/data/big.dat");
    QVERIFY(!QFileInfo::exists(rebuilt));
    QVERIFY(!QFileInfo::exists(rebuilt + QStringLiteral(".part")));
}

QTEST_GUILESS_MAIN(TestDeltaRebuildListTaskSpecification)
#include "tst_deltarebuildlisttaskspecification.moc"
