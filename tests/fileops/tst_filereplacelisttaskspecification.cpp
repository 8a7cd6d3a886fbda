/*
 * Tests the step that installs a whole replacement list. Each test builds the step over a
 * ReplaceSandbox with a replace list, a delete list and a configuration, then executes it. It then
 * judges the step by its end state, its subtasks and their progress weights, the messages it
 * emits, the installation tree, the delete list, the in-memory rollback list and the journal file
 * left in the installation. The helpers wait first for the subtasks to appear, which happens only
 * after the journal header is written, and then for any end state. Two subclasses hook
 * subtasksDone so a test can act after the last replacement but before the step reacts, either by
 * holding the durable queue or by making every further journal write fail.
 */
#include <QtTest>

#include <functional>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "app/configuration.h"
#include "fileops/dircreatetaskspecification.h"
#include "fileops/filereplacelisttaskspecification.h"
#include "fileops/filereplacetaskspecification.h"
#include "fileops/journal/journalrecovery.h"
#include "fileops/durable/durablequeue.h"
#include "fileops/journal/replacejournal.h"
#include "support/durablequeuegate.h"
#include "support/replacesandbox.h"
#include "support/spytexts.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

class TestFileReplaceListTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void emptyList();
    void subtasksAndWeights_data();
    void subtasksAndWeights();
    void installsEverything();
    void failureUndoesCompletedReplacements_data();
    void failureUndoesCompletedReplacements();
    void userCancelBeforeCompleteUndoes();
    void userCancelAfterEveryReplacementKeeps_data();
    void userCancelAfterEveryReplacementKeeps();
    void sameDestinationInstalledOnce_data();
    void sameDestinationInstalledOnce();
    void journalOnDiskIsCommittedAfterSuccess();
    void journalOnDiskGoesAfterRollback();
    void journalOnDiskUndoesAKilledStep();
    void obstacleBeforeTheFirstChangeChangesNothing_data();
    void obstacleBeforeTheFirstChangeChangesNothing();
    void journalFailingAtTheEndIsLeftForRecovery_data();
    void journalFailingAtTheEndIsLeftForRecovery();
    void lateJournalResultOfAnEarlierExecutionIsIgnored_data();
    void lateJournalResultOfAnEarlierExecutionIsIgnored();
};

namespace {

// Adds the replace list to the sandbox. makeTask passes this list, the sandbox's delete list and
// its configuration by address, so the Setup must outlive any task it makes; each test arranges
// this by declaring it first.
struct Setup : ReplaceSandbox {
    QList<FileReplaceSpecification> replaceList;

    // Every test starts with a session record that can be made durable.
    // obstacleBeforeTheFirstChangeChangesNothing turns this off so the step fails before its first
    // change.
    Setup() { configuration.sessionRecordDurable = true; }

    // A plain entry with its download in place.
    bool addPlain(const QString& fileName, const QByteArray& content)
    {
        FileReplaceSpecification replaced;
        // Every entry these helpers add has the same section. The entries that tests append by
        // hand to model a missing download have only a file name.
        replaced.section = QStringLiteral("1234");
        replaced.fileName = fileName;
        replaceList.append(replaced);
        // Writes the download under the entry's own file name in the sandbox's download area.
        // Callers wrap each add in QVERIFY, so a failed write stops the test.
        return TestFiles::writeFile(downloaded(fileName), content);
    }
    // Adds an entry whose download, fileName, is a gzip of content that unpacks to destination.
    // The MD5 and size of the unpacked bytes are recorded for the signature check. A test that
    // wants that check to fail overwrites unzippedMd5 afterwards.
    bool addPacked(const QString& fileName, const QString& destination, const QByteArray& content)
    {
        FileReplaceSpecification replaced;
        replaced.section = QStringLiteral("1234");
        replaced.fileName = fileName;
        replaced.unzippedFileName = destination;
        replaced.unzippedMd5 = TestFiles::md5Hex(content);
        replaced.unzippedSize = quint64(content.size());
        replaceList.append(replaced);
        return TestFiles::writeGzip(downloaded(fileName), content);
    }
    // Every step here gets the parent progress range 0.4. emptyList and subtasksAndWeights check
    // that a finished step reports exactly this value as its progress.
    FileReplaceListTaskSpecification* makeTask(QObject* parent = nullptr)
    {
        return new FileReplaceListTaskSpecification(&replaceList, &deleteList, &configuration,
                                                    parent, 0.4);
    }
};

// The step writes its journal's header before it makes its subtasks.
bool waitForSubtasks(ComposedTaskSpecification* task)
{
    // Returns as soon as subtasks exist, or once the step has left Running without making any, as
    // an empty list or an early failure does. Either way a failing step does not run the wait into
    // its timeout. The result is false only on that timeout.
    return QTest::qWaitFor([task] {
        return !task->getAllSubTasks().isEmpty() || task->getState() != TaskSpecification::Running;
    });
}

bool waitForEnd(TaskSpecification* task)
{
    // Treats every state ordered after Running as an end: the tests then check for Finished,
    // UserCanceled or ErrorCanceled. The result is false if none is reached before qWaitFor's
    // timeout.
    return QTest::qWaitFor([task] { return task->getState() > TaskSpecification::Running; });
}

QList<FileReplaceTaskSpecification*> replacements(const ComposedTaskSpecification* task)
{
    // Directory-creation subtasks fail the cast and are dropped. So index 0 is the first
    // replacement even though directory subtasks come first in getAllSubTasks.
    QList<FileReplaceTaskSpecification*> result;
    for (TaskSpecification* sub : task->getAllSubTasks())
        if (auto* replacement = qobject_cast<FileReplaceTaskSpecification*>(sub))
            result.append(replacement);
    return result;
}

// The disk under the open journal fills up: from now on every record written to it fails, as the
// kernel reports it (ENOSPC), while the file and its name stay.
bool fillDiskUnder(const QString& journalPath)
{
    // The links in /proc/self/fd name canonical paths. The journal path is canonicalized first so
    // the comparison matches even if the sandbox path runs through a symbolic link.
    const QString target = QFileInfo(journalPath).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // Each descriptor appears as a symbolic link, which only the System filter lists. The loop
    // stops at the first descriptor that points at the journal.
    for (const QString& name : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds.filePath(name)).symLinkTarget() != target)
            continue;
        // dup2 puts the /dev/full descriptor under the journal's own number. The step goes on
        // writing through the same descriptor number, but each write now fails with ENOSPC.
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        const bool replaced = full >= 0 && ::dup2(full, name.toInt()) >= 0;
        // Only the extra descriptor from open is closed; the duplicate stays open under the
        // journal's number.
        if (full >= 0)
            ::close(full);
        return replaced;
    }
    // No open descriptor pointed at the journal. DiskFillingList then records false and the test's
    // filled check fails.
    return false;
}

// Tells the test when the replacements are through, before the step acts on that.
class WatchedList : public FileReplaceListTaskSpecification
{
public:
    using FileReplaceListTaskSpecification::FileReplaceListTaskSpecification;
    // Runs beforeEnd first, so a test can, for example, hold the durable queue, and only then lets
    // the base class react to the finished subtasks.
    void subtasksDone() override
    {
        if (beforeEnd)
            beforeEnd();
        FileReplaceListTaskSpecification::subtasksDone();
    }
    // Empty by default, in which case the override only forwards. Tests set it back to nullptr
    // before a second execution so the hook acts once.
    std::function<void()> beforeEnd;
};

// The step, with the disk under its journal filling up just as its last replacement ends.
class DiskFillingList : public FileReplaceListTaskSpecification
{
public:
    using FileReplaceListTaskSpecification::FileReplaceListTaskSpecification;
    // Stays false if no descriptor pointed at the journal. The test checks it so that a missed
    // descriptor cannot pass for a full disk.
    bool filled = false;
    void subtasksDone() override
    {
        // Fills the disk after every replacement has ended but while the journal is still open.
        // The base class then writes the commit record, or the rollback records after a failure,
        // to a full disk.
        filled = fillDiskUnder(getJournal().path());
        FileReplaceListTaskSpecification::subtasksDone();
    }
};

// An installation with files to replace, and a plan that replaces two of them and adds one in
// directories that do not exist yet.
void prepareInstallation(Setup& s)
{
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("readme.txt")), "readme 1"));
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("plugins/voice.so")), "voice 1"));
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("lib/libcodec.so")), "codec 1"));
    // A stale set-aside copy from an earlier run. Replacing lib/libcodec.so deletes it without
    // journalling, which is why the recovery tests drop it from both snapshots.
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("lib/_old_libcodec.so")), "stale"));
    // The updater. installsEverything shows its old copy is kept off the delete list.
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("update")), "updater"));
    // An empty directory, so tree snapshots also cover a directory no entry touches.
    QVERIFY(QDir().mkpath(s.installed(QStringLiteral("empty"))));
}

}

void TestFileReplaceListTaskSpecification::emptyList()
{
    Setup s;
    QScopedPointer<FileReplaceListTaskSpecification> task(s.makeTask());
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    QSignalSpy finished(task.data(), &TaskSpecification::finished);
    // With no entries, the step still announces itself and emits finished once.
    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(texts(messages), QStringList { QStringLiteral("Starting file updates") });
    // There is nothing to weigh, yet the full parent range 0.4 is credited.
    QCOMPARE(task->getProgress(), 0.4);
}

void TestFileReplaceListTaskSpecification::subtasksAndWeights_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("existingDirs");
    QTest::addColumn<QStringList>("dirTasks");
    QTest::addColumn<double>("dirWeight");
    QTest::addColumn<double>("replaceWeight");

    // Each row's weights sum to 1. Here one directory at 0.1 plus two replacements at 0.45 gives
    // 0.1 + 0.9.
    QTest::newRow("bin missing, two files in it")
        << QStringList { "bin/a", "bin/b" } << QStringList {} << QStringList { "bin" } << 0.1
        << 0.45;
    // No directory is needed, so the four replacements take 0.25 each.
    QTest::newRow("all directories exist")
        << QStringList { "a", "lib/b", "lib/c", "plugins/d" } << QStringList { "lib", "plugins" }
        << QStringList {} << 0.0 << 0.25;
    // Two directories at 0.05 and three replacements at 0.3 give 0.1 + 0.9. x must be created
    // before x/y, since x/y cannot be made inside a missing directory.
    QTest::newRow("x/y and x missing, parent first")
        << QStringList { "x/y/f1", "x/f2", "x/y/f3" } << QStringList {}
        << QStringList { "x", "x/y" } << 0.05 << 0.3;
}

void TestFileReplaceListTaskSpecification::subtasksAndWeights()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, existingDirs);
    QFETCH(QStringList, dirTasks);
    QFETCH(double, dirWeight);
    QFETCH(double, replaceWeight);

    Setup s;
    // Directories made beforehand get no creation subtask.
    for (const QString& dir : existingDirs)
        QVERIFY(QDir().mkpath(s.installed(dir)));
    for (const QString& entry : entries)
        QVERIFY(s.addPlain(entry, entry.toUtf8()));

    QScopedPointer<FileReplaceListTaskSpecification> task(s.makeTask());
    task->execute();
    QVERIFY(waitForSubtasks(task.data()));
    const QList<TaskSpecification*>& subs = task->getAllSubTasks();
    // Directory subtasks come first, in the order of dirTasks, then one replacement per entry in
    // list order.
    QCOMPARE(subs.size(), dirTasks.size() + entries.size());
    for (int i = 0; i < subs.size(); ++i) {
        if (i < dirTasks.size()) {
            auto* dirTask = qobject_cast<DirCreateTaskSpecification*>(subs.at(i));
            QVERIFY(dirTask);
            QCOMPARE(dirTask->getTargetPath(), s.installed(dirTasks.at(i)));
            // qFuzzyCompare cannot compare against 0.0. The one row with dirWeight 0.0 has no
            // directory subtasks, so this branch never sees that value.
            QVERIFY(qFuzzyCompare(dirTask->getParentProgressRange(), dirWeight));
        } else {
            auto* replacement = qobject_cast<FileReplaceTaskSpecification*>(subs.at(i));
            QVERIFY(replacement);
            QCOMPARE(replacement->getReplaceSpecification().fileName,
                     entries.at(i - dirTasks.size()));
            QVERIFY(qFuzzyCompare(replacement->getParentProgressRange(), replaceWeight));
        }
    }

    QVERIFY(waitForEnd(task.data()));
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    // A finished step reports its whole range of 0.4.
    QVERIFY(qFuzzyCompare(task->getProgress(), 0.4));
    for (const QString& entry : entries)
        QCOMPARE(TestFiles::readFile(s.installed(entry)), entry.toUtf8());
    // Every directory journalled once, outermost first.
    QStringList createdDirs;
    // Picks the CreateDir entries out of the rollback list, in their journal order, for comparison
    // with the absolute dirTasks paths.
    for (const RollbackData& entry : task->getRollbackList().entries())
        if (entry.getOperation() == RollbackData::CreateDir)
            createdDirs.append(entry.getFileName());
    QStringList expectedDirs;
    for (const QString& dir : dirTasks)
        expectedDirs.append(s.installed(dir));
    QCOMPARE(createdDirs, expectedDirs);
}

void TestFileReplaceListTaskSpecification::installsEverything()
{
    Setup s;
    prepareInstallation(s);
    QVERIFY(s.addPlain(QStringLiteral("readme.txt"), "readme 2"));
    QVERIFY(s.addPlain(QStringLiteral("new/sub/added.txt"), "added"));
    // A packed entry whose download name differs from its destination. lib/_old_libcodec.so
    // already lies beside that destination.
    QVERIFY(s.addPacked(QStringLiteral("packed/libcodec.so.gz"), QStringLiteral("lib/libcodec.so"),
                        "codec 2"));
    // The updater also gets a new version; its set-aside copy must not reach the delete list.
    QVERIFY(s.addPlain(QStringLiteral("update"), "updater 2"));
    // A delete-list entry that exists before the run. The step appends to the list and leaves this
    // entry in front.
    s.deleteList.append(QStringLiteral("obsolete.txt"));

    QScopedPointer<FileReplaceListTaskSpecification> task(s.makeTask());
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    task->execute();
    QVERIFY(waitForEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("readme.txt"))), QByteArray("readme 2"));
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("new/sub/added.txt"))),
             QByteArray("added"));
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("lib/libcodec.so"))),
             QByteArray("codec 2"));
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("update"))), QByteArray("updater 2"));
    // The special file's old copy stays off the list; the order follows completion.
    QList<QString> deleteList = s.deleteList;
    QCOMPARE(deleteList.takeFirst(), QStringLiteral("obsolete.txt"));
    // Sorting leaves only the contents to compare. readme.txt gives _old_readme.txt and
    // lib/libcodec.so gives lib/_old_libcodec.so, each keeping its directory. The new added.txt
    // replaced nothing and adds no entry.
    std::sort(deleteList.begin(), deleteList.end());
    QCOMPARE(deleteList, (QList<QString> { QStringLiteral("_old_readme.txt"),
                                           QStringLiteral("lib/_old_libcodec.so") }));
    // A successful run never announces a rollback.
    QVERIFY(!texts(messages).contains(QStringLiteral("rolling back file updates")));
    // The journal stays: the step is over, not undone.
    QVERIFY(!task->getRollbackList().isEmpty());
}

void TestFileReplaceListTaskSpecification::failureUndoesCompletedReplacements_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("expectedMessage");
    // Each row makes the third entry, plugins/voice.so, fail at a different subtask.
    // expectedMessage is only the start of the failure text, since the paths and the reason
    // follow.
    QTest::newRow("corrupt gzip") << "corrupt" << "Could not unzip";
    QTest::newRow("MD5 of the unpacked file") << "md5" << "Signature check failed for";
    QTest::newRow("download missing") << "nosource" << "Could not copy";
}

void TestFileReplaceListTaskSpecification::failureUndoesCompletedReplacements()
{
    QFETCH(QString, failure);
    QFETCH(QString, expectedMessage);

    Setup s;
    prepareInstallation(s);
    QVERIFY(s.addPlain(QStringLiteral("readme.txt"), "readme 2"));
    QVERIFY(s.addPlain(QStringLiteral("new/sub/added.txt"), "added"));
    // No section and no download, so copying the missing file is what fails.
    if (failure == QLatin1String("nosource")) {
        FileReplaceSpecification replaced;
        replaced.fileName = QStringLiteral("plugins/voice.so");
        s.replaceList.append(replaced);
    } else {
        QVERIFY(s.addPacked(QStringLiteral("plugins/voice.so.gz"),
                            QStringLiteral("plugins/voice.so"), "voice 2"));
        if (failure == QLatin1String("corrupt")) {
            QByteArray packed = TestFiles::readFile(s.downloaded(QStringLiteral("plugins/voice.so.gz")));
            // Damages one byte of the compressed download so that unpacking it fails.
            packed[10] = char(0x07);
            QVERIFY(TestFiles::writeFile(s.downloaded(QStringLiteral("plugins/voice.so.gz")), packed));
        } else {
            // The unpacked content is voice 2, but the expected MD5 is that of voice 3. Unpacking
            // succeeds and only the signature check fails.
            s.replaceList.last().unzippedMd5 = TestFiles::md5Hex("voice 3");
        }
    }
    // Taken after every download is in place and before the step runs. The snapshot covers the
    // install tree only.
    const auto before = TreeSnapshot::of(s.install);

    QScopedPointer<FileReplaceListTaskSpecification> task(s.makeTask());
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    task->execute();
    QVERIFY(waitForSubtasks(task.data()));
    const QList<FileReplaceTaskSpecification*> replaces = replacements(task.data());
    // Three replacements: readme.txt, new/sub/added.txt and the failing plugins/voice.so. The two
    // directory subtasks for new and new/sub have been filtered out.
    QCOMPARE(replaces.size(), 3);
    QVERIFY(waitForEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // The first two had completed (their journals went to the list) before the third failed.
    QCOMPARE(replaces.at(0)->getState(), TaskSpecification::Finished);
    QCOMPARE(replaces.at(1)->getState(), TaskSpecification::Finished);
    QCOMPARE(replaces.at(2)->getState(), TaskSpecification::ErrorCanceled);

    // The installation is byte for byte as before, new directories included.
    QCOMPARE(TreeSnapshot::of(s.install), before);
    // After the undo, the rollback list is empty, unlike after a success, where it stays.
    QVERIFY(task->getRollbackList().isEmpty());

    const QStringList lines = texts(messages);
    // failed keeps the last line that starts with the expected text. The check below therefore
    // pairs the announcement with the final failure message.
    qsizetype failed = -1;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines.at(i).startsWith(expectedMessage))
            failed = i;
    QVERIFY2(failed >= 0, qPrintable(lines.join(u'|')));
    // The rollback announcement is the very next line after that failure message.
    QCOMPARE(lines.indexOf(QStringLiteral("rolling back file updates")), failed + 1);
    // Every undo step succeeded: no warnings.
    QCOMPARE(lines.filter(QStringLiteral("warning:")).size(), 0);
}

void TestFileReplaceListTaskSpecification::userCancelBeforeCompleteUndoes()
{
    Setup s;
    prepareInstallation(s);
    QVERIFY(s.addPlain(QStringLiteral("readme.txt"), "readme 2"));
    QVERIFY(s.addPlain(QStringLiteral("new/sub/added.txt"), "added"));
    QVERIFY(s.addPlain(QStringLiteral("plugins/voice.so"), "voice 2"));
    QVERIFY(s.addPlain(QStringLiteral("lib/libcodec.so"), "codec 2"));
    const auto before = TreeSnapshot::of(s.install);

    QScopedPointer<FileReplaceListTaskSpecification> task(s.makeTask());
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    task->execute();
    QVERIFY(waitForSubtasks(task.data()));
    const QList<FileReplaceTaskSpecification*> replaces = replacements(task.data());
    // Cancels as soon as the first of the four replacements finishes. That replacement and any
    // directories made before it are undone, and the last replacement never leaves Idle.
    connect(replaces.first(), &TaskSpecification::finished, task.data(),
            &TaskSpecification::userCanceled);
    QVERIFY(waitForEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::UserCanceled);
    QCOMPARE(replaces.first()->getState(), TaskSpecification::Finished);
    QCOMPARE(replaces.last()->getState(), TaskSpecification::Idle);
    QVERIFY(texts(messages).contains(QStringLiteral("rolling back file updates")));
    // The snapshot being equal also shows that the new and new/sub directories are gone.
    QCOMPARE(TreeSnapshot::of(s.install), before);
}

void TestFileReplaceListTaskSpecification::userCancelAfterEveryReplacementKeeps_data()
{
    QTest::addColumn<bool>("afterTheList");
    // Cancel is requested as the last replacement emits finished.
    QTest::newRow("cancel when the last replacement has finished") << false;
    // Cancel is requested only after the step has reached its end state.
    QTest::newRow("cancel after the list has finished") << true;
}

void TestFileReplaceListTaskSpecification::userCancelAfterEveryReplacementKeeps()
{
    QFETCH(bool, afterTheList);
    Setup s;
    prepareInstallation(s);
    QVERIFY(s.addPlain(QStringLiteral("readme.txt"), "readme 2"));
    QVERIFY(s.addPlain(QStringLiteral("new/sub/added.txt"), "added"));
    QVERIFY(s.addPlain(QStringLiteral("plugins/voice.so"), "voice 2"));

    QScopedPointer<FileReplaceListTaskSpecification> task(s.makeTask());
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    task->execute();
    QVERIFY(waitForSubtasks(task.data()));
    const QList<FileReplaceTaskSpecification*> replaces = replacements(task.data());
    int finishedCount = 0;
    if (!afterTheList) {
        // Counts finished signals across all replacements; only the last of them asks for
        // cancellation.
        for (FileReplaceTaskSpecification* replacement : replaces)
            connect(replacement, &TaskSpecification::finished, task.data(), [&] {
                if (++finishedCount == replaces.size())
                    task->userCanceled();
            });
    }
    QVERIFY(waitForEnd(task.data()));
    if (afterTheList) {
        task->userCanceled();
        // processEvents lets any queued reaction to the late cancel run before the state is
        // checked.
        QCoreApplication::processEvents();
    } else {
        QCOMPARE(finishedCount, replaces.size());
        // The request was recorded, yet it did not turn into an undo, since every replacement was
        // already complete.
        QVERIFY(task->isCancelRequested());
    }

    // Both rows end Finished, with no rollback, and the new contents stay installed.
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QVERIFY(!texts(messages).contains(QStringLiteral("rolling back file updates")));
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("readme.txt"))), QByteArray("readme 2"));
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("new/sub/added.txt"))),
             QByteArray("added"));
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("plugins/voice.so"))),
             QByteArray("voice 2"));
}

void TestFileReplaceListTaskSpecification::sameDestinationInstalledOnce_data()
{
    QTest::addColumn<bool>("secondPacked");
    QTest::addColumn<QString>("secondKey");
    // The third entry repeats bin/tool's key, with the same content tool 2 as the first.
    QTest::newRow("the same key twice") << false << "bin/tool";
    // A different spelling that resolves to the same destination bin/tool.
    QTest::newRow("the same path spelled differently") << false << "bin/./tool";
    // A packed entry that unpacks to bin/tool with different content, tool 3. The installed bytes
    // therefore show which entry won.
    QTest::newRow("a plain and a packed line for one path") << true << "packed/tool.gz";
}

void TestFileReplaceListTaskSpecification::sameDestinationInstalledOnce()
{
    QFETCH(bool, secondPacked);
    QFETCH(QString, secondKey);

    Setup s;
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("bin/tool")), "tool 1"));
    QVERIFY(s.addPlain(QStringLiteral("bin/tool"), "tool 2"));
    QVERIFY(s.addPlain(QStringLiteral("bin/other"), "other"));
    if (secondPacked)
        QVERIFY(s.addPacked(secondKey, QStringLiteral("bin/tool"), "tool 3"));
    else
        QVERIFY(s.addPlain(secondKey, "tool 2"));

    QScopedPointer<FileReplaceListTaskSpecification> task(s.makeTask());
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    task->execute();
    QVERIFY(waitForSubtasks(task.data()));
    const QList<FileReplaceTaskSpecification*> replaces = replacements(task.data());
    // Two replacements, not three. The later entry for bin/tool gets no subtask, which is also why
    // the two weights are 0.5 each.
    QCOMPARE(replaces.size(), 2);
    for (FileReplaceTaskSpecification* replacement : replaces)
        QVERIFY(qFuzzyCompare(replacement->getParentProgressRange(), 0.5));
    QVERIFY(waitForEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::Finished);
    // The first entry for the destination wins, and the original tool 1 is set aside once.
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("bin/tool"))), QByteArray("tool 2"));
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("bin/_old_tool"))), QByteArray("tool 1"));
    QCOMPARE(s.deleteList, QList<QString> { QStringLiteral("bin/_old_tool") });
    // The dropped entry is announced by exactly one message starting with Skipping.
    QCOMPARE(texts(messages).filter(QStringLiteral("Skipping ")).size(), 1);
    int renames = 0;
    for (const RollbackData& entry : task->getRollbackList().entries())
        if (entry.getOperation() == RollbackData::Rename)
            ++renames;
    // Only bin/tool was set aside, so exactly one Rename is journalled; bin/other is new.
    QCOMPARE(renames, 1);
}

void TestFileReplaceListTaskSpecification::journalOnDiskIsCommittedAfterSuccess()
{
    Setup s;
    prepareInstallation(s);
    QVERIFY(s.addPlain(QStringLiteral("readme.txt"), "readme 2"));
    QVERIFY(s.addPlain(QStringLiteral("new/sub/added.txt"), "added"));
    QVERIFY(s.addPacked(QStringLiteral("packed/libcodec.so.gz"), QStringLiteral("lib/libcodec.so"),
                        "codec 2"));
    QScopedPointer<FileReplaceListTaskSpecification> task(s.makeTask());
    task->execute();
    QVERIFY(waitForEnd(task.data()));
    QCOMPARE(task->getState(), TaskSpecification::Finished);

    // Every change of the step, each recorded on disk as in memory, and the step marked complete,
    // in the installation (a reboot empties the temporary directory).
    QVERIFY(!QFileInfo::exists(ReplaceJournal::pathIn(s.configuration.tempDir)));
    const QString path = ReplaceJournal::installationPath();
    // The journal lies at a fixed hidden name at the top of the installation directory.
    QCOMPARE(path, s.installed(QStringLiteral(".corvela_replace.journal")));
    const ReplaceJournal::Contents contents = ReplaceJournal::read(path);
    QVERIFY(contents.readable);
    QVERIFY(contents.committed);
    // Every line of the file was understood, and none was skipped.
    QCOMPARE(contents.ignoredLines, 0);
    QSet<QString> onDisk;
    int staged = 0;
    for (const RollbackData& entry : contents.pending) {
        // Entries are matched on operation, old name and new name joined into one string. Journal
        // ids and order are not compared.
        onDisk.insert(QString::number(entry.getOperation()) + entry.getOldFileName() + '>' + entry.getFileName());
        // A new file's staging name: it has taken its own name since, so there is nothing there
        // for a recovery to remove.
        if (QFileInfo(entry.getFileName()).fileName().startsWith(Configuration::getStagingPrefix())) {
            QCOMPARE(entry.getOperation(), RollbackData::CreateFile);
            QVERIFY(!QFileInfo::exists(entry.getFileName()));
            ++staged;
        }
    }
    for (const RollbackData& entry : task->getRollbackList().entries()) {
        // Each in-memory entry carries a nonzero journal id and has a matching record on disk.
        QVERIFY(entry.getJournalId() != 0);
        QVERIFY(onDisk.contains(QString::number(entry.getOperation()) + entry.getOldFileName() + '>' + entry.getFileName()));
    }
    // Two directories, two set-aside files, three new files, each first under its staging name.
    QCOMPARE(task->getRollbackList().size(), 7);
    QCOMPARE(staged, 3);
    // Ten records are on disk against seven in memory. The three staging-name CreateFile records
    // appear only in the journal: 7 + 3 = 10.
    QCOMPARE(contents.pending.size(), 10);
}

void TestFileReplaceListTaskSpecification::journalOnDiskGoesAfterRollback()
{
    Setup s;
    prepareInstallation(s);
    QVERIFY(s.addPlain(QStringLiteral("readme.txt"), "readme 2"));
    // No section and no download, so this second replacement fails after readme.txt's has
    // completed, which forces a rollback.
    FileReplaceSpecification missing;
    missing.fileName = QStringLiteral("plugins/voice.so");
    s.replaceList.append(missing);
    const auto before = TreeSnapshot::of(s.install);

    QScopedPointer<FileReplaceListTaskSpecification> task(s.makeTask());
    task->execute();
    QVERIFY(waitForEnd(task.data()));
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(TreeSnapshot::of(s.install), before);
    // Once everything is undone, the journal file is removed, so there is nothing left to recover.
    QVERIFY(!QFileInfo::exists(ReplaceJournal::installationPath()));
}

void TestFileReplaceListTaskSpecification::journalOnDiskUndoesAKilledStep()
{
    Setup s;
    prepareInstallation(s);
    QVERIFY(s.addPlain(QStringLiteral("readme.txt"), "readme 2"));
    QVERIFY(s.addPlain(QStringLiteral("new/sub/added.txt"), "added"));
    QVERIFY(s.addPacked(QStringLiteral("packed/libcodec.so.gz"), QStringLiteral("lib/libcodec.so"),
                        "codec 2"));
    // Big enough to be still on its way when the others are done.
    QVERIFY(s.addPlain(QStringLiteral("plugins/voice.so"), QByteArray(64 * 1024 * 1024, 'v')));
    const auto before = TreeSnapshot::of(s.install);

    // Killed once two replacements are done: the task tree vanishes without rolling back.
    auto* task = s.makeTask();
    task->execute();
    QVERIFY(waitForSubtasks(task));
    // Waits until at least two replacements are Finished. Meanwhile the 64 MiB voice.so (64 * 1024
    // * 1024 = 67,108,864 bytes) keeps the step Running.
    QVERIFY(QTest::qWaitFor([&] {
        int done = 0;
        for (FileReplaceTaskSpecification* r : replacements(task))
            done += r->getState() == TaskSpecification::Finished;
        return done >= 2;
    }));
    QVERIFY(task->getState() == TaskSpecification::Running);
    delete task;
    // Lets any work still running on the global thread pool end before the installation is
    // inspected, so the snapshot does not race with it.
    QThreadPool::globalInstance()->waitForDone();
    // Some change has reached the disk, so the recovery below has something to undo.
    QVERIFY(TreeSnapshot::of(s.install) != before);

    const ReplaceJournal::Recovery recovery =
        JournalRecovery::recover(ReplaceJournal::installationPath(), s.install, nullptr);
    QVERIFY(!recovery.committed);
    QCOMPARE(recovery.failed, 0);
    QVERIFY(recovery.undone >= 4);
    // The stale "_old_" leftover of an earlier run is deleted unjournalled, as garbage, when
    // libcodec.so's replacement begins; everything else is back.
    auto after = TreeSnapshot::of(s.install);
    after.remove(QStringLiteral("lib/_old_libcodec.so"));
    auto expected = before;
    expected.remove(QStringLiteral("lib/_old_libcodec.so"));
    QCOMPARE(after, expected);
}

// What must hold before the first change cannot be made durable, so nothing may be changed.
void TestFileReplaceListTaskSpecification::obstacleBeforeTheFirstChangeChangesNothing_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("wholeText"); // false: the message begins so, a reason follows

    // A directory at the journal's path keeps the journal file from being created. The message is
    // matched by its start, since a reason follows.
    QTest::newRow("journal cannot be written")
        << "journal" << "Could not write the replace journal" << false;
    // A session record that cannot be made durable. This message is compared whole.
    QTest::newRow("session record not saved")
        << "session record" << "Could not save the session record in update.ini; no file was changed" << true;
}

void TestFileReplaceListTaskSpecification::obstacleBeforeTheFirstChangeChangesNothing()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, message);
    QFETCH(bool, wholeText);
    Setup s;
    prepareInstallation(s);
    QVERIFY(s.addPlain(QStringLiteral("readme.txt"), "readme 2"));
    QVERIFY(s.addPlain(QStringLiteral("new/added.txt"), "added"));
    if (obstacle == QLatin1String("journal"))
        QVERIFY(QDir().mkpath(ReplaceJournal::installationPath())); // a directory where the journal must go
    else
        s.configuration.sessionRecordDurable = false;
    const auto before = TreeSnapshot::of(s.install);

    QScopedPointer<FileReplaceListTaskSpecification> task(s.makeTask());
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    task->execute();
    QVERIFY(waitForEnd(task.data()));
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // Neither readme.txt nor new/added.txt was touched, and no new directory was created.
    QCOMPARE(TreeSnapshot::of(s.install), before);
    if (wholeText)
        QCOMPARE(texts(messages).last(), message);
    else
        QVERIFY2(texts(messages).last().startsWith(message), qPrintable(texts(messages).last()));
}

void TestFileReplaceListTaskSpecification::journalFailingAtTheEndIsLeftForRecovery_data()
{
    QTest::addColumn<bool>("stepFails"); // false: every replacement succeeds, the commit record fails

    // Every replacement succeeds; then the commit record hits the full disk.
    QTest::newRow("commit record not written") << false;
    // The missing download fails the last replacement, and the rollback's undo records then hit
    // the full disk.
    QTest::newRow("undo not recorded during a rollback") << true;
}

void TestFileReplaceListTaskSpecification::journalFailingAtTheEndIsLeftForRecovery()
{
    QFETCH(bool, stepFails);
    // fillDiskUnder needs /dev/full. Without it, the test is skipped rather than failed.
    if (!QFileInfo(QStringLiteral("/dev/full")).exists())
        QSKIP("needs /dev/full");
    Setup s;
    prepareInstallation(s);
    QVERIFY(s.addPlain(QStringLiteral("readme.txt"), "readme 2"));
    QVERIFY(s.addPlain(QStringLiteral("new/sub/added.txt"), "added"));
    QVERIFY(s.addPacked(QStringLiteral("packed/libcodec.so.gz"), QStringLiteral("lib/libcodec.so"),
                        "codec 2"));
    if (stepFails) {
        FileReplaceSpecification missing; // its download is not there
        missing.fileName = QStringLiteral("plugins/voice.so");
        s.replaceList.append(missing);
    }
    auto before = TreeSnapshot::of(s.install);

    // Built on the stack with the same arguments makeTask uses, because only this subclass fills
    // the disk at the right moment.
    DiskFillingList task(&s.replaceList, &s.deleteList, &s.configuration, nullptr, 0.4);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QVERIFY(waitForEnd(&task));
    QVERIFY(task.filled);
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    const QStringList log = texts(messages);
    // indexOf gives -1 when the message is absent, which the next check rejects.
    const int unrecorded = log.indexOf(
        QStringLiteral("Could not record the rollback in the replace journal; the next start completes it"));
    QVERIFY(unrecorded >= 0);
    // The rollback's own texts come after the announcement of the rollback, also when the
    // rollback runs away from the window's thread.
    const int announced = log.indexOf(QStringLiteral("rolling back file updates"));
    QVERIFY(announced >= 0);
    QVERIFY(announced < unrecorded);
    if (!stepFails)
        QVERIFY(log.at(announced - 1).startsWith(QStringLiteral("Could not write the replace journal")));

    // The journal stays, not marked complete, and leads the next start back to the old files.
    const QString journal = ReplaceJournal::installationPath();
    QVERIFY(QFileInfo(journal).isFile());
    QVERIFY(!ReplaceJournal::read(journal).committed);
    const ReplaceJournal::Recovery recovery = JournalRecovery::recover(journal, s.install, nullptr);
    // No undo step may fail, even though the rollback's own records never reached the journal.
    QCOMPARE(recovery.failed, 0);
    auto after = TreeSnapshot::of(s.install);
    // The stale leftover of an earlier run is deleted, unjournalled, as garbage.
    after.remove(QStringLiteral("lib/_old_libcodec.so"));
    before.remove(QStringLiteral("lib/_old_libcodec.so"));
    QCOMPARE(after, before);
}

void TestFileReplaceListTaskSpecification::lateJournalResultOfAnEarlierExecutionIsIgnored_data()
{
    // downloaded false removes the download, so the first execution fails and undoes itself.
    QTest::addColumn<bool>("downloaded");
    // runsToItsEnd true lets the first execution's held queue work go and drains the queue before
    // the reset. Otherwise the reset follows execute at once.
    QTest::addColumn<bool>("runsToItsEnd");
    // Reset while the journal is begun: its result would make the next execution's subtasks.
    QTest::newRow("journal begun") << true << false;
    // The download is missing: the step undoes itself, whose result would end the next execution.
    QTest::newRow("step undone") << false << true;
    // Every file installed: the journal's commit would finish the next execution.
    QTest::newRow("journal committed") << true << true;
}

void TestFileReplaceListTaskSpecification::lateJournalResultOfAnEarlierExecutionIsIgnored()
{
    QFETCH(bool, downloaded);
    QFETCH(bool, runsToItsEnd);
    Setup s;
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("bin/data.pak")), "old"));
    QVERIFY(s.addPlain(QStringLiteral("bin/data.pak"), "new"));
    if (!downloaded)
        QVERIFY(QFile::remove(s.downloaded(QStringLiteral("bin/data.pak"))));
    WatchedList task(&s.replaceList, &s.deleteList, &s.configuration, nullptr, 0.4);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);

    // The first execution's last step on the durable queue is held until the step is reset.
    std::optional<DurableQueueGate> first;
    // The gate is created when the replacements are done, so the step's final journal work queues
    // behind it.
    task.beforeEnd = [&first] { first.emplace(); };
    task.execute();
    // Waits for the hook, opens the first gate and waits for the durable queue to go idle before
    // resetting.
    if (runsToItsEnd) {
        QTRY_VERIFY(first.has_value());
        first->open();
        DurableQueue::instance()->waitForIdle();
    }
    // Cleared so the second execution's subtasksDone does not create another gate.
    task.beforeEnd = nullptr;
    task.reset();
    // The dropped subtasks wait for the queue when they are deleted: gone before it is held.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Puts back the download that the step-undone row removed, so the second execution can succeed
    // in every row.
    QVERIFY(TestFiles::writeFile(s.downloaded(QStringLiteral("bin/data.pak")), "new"));
    // Created before the second execute, so the second execution's journal work is held from its
    // start.
    DurableQueueGate second;
    task.execute();

    // The first execution's result has arrived; the second one's journal is held.
    QVERIFY(second.waitReached());
    QCOMPARE(task.getState(), TaskSpecification::Running);
    // There are no subtasks yet. The second journal header is still held, and the stale result did
    // not make subtasks for this execution.
    QVERIFY(task.getAllSubTasks().isEmpty());
    QCOMPARE(finished.count(), 0);
    // Neither signal came from the first execution's result.
    QCOMPARE(canceled.count(), 0);

    second.open();
    QVERIFY(waitForEnd(&task));
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    // The second execution ends without any cancel, and its file is installed.
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("bin/data.pak"))), QByteArray("new"));
}

// Runs the slots under a QCoreApplication, whose event loop serves queued signals, qWaitFor and
// deferred deletes.
QTEST_GUILESS_MAIN(TestFileReplaceListTaskSpecification)
#include "tst_filereplacelisttaskspecification.moc"
