/*
 * Exercises the replace step's crash safety. Each test begins a journal file in the temporary
 * download directory and makes changes through real task specifications or hand-made announcements
 * on a RollbackDataList bound to that journal. It then simulates a crash by deleting the
 * ReplaceJournal object while its file stays, and unbinds the list. JournalRecovery::recover runs
 * on the file, and the installation tree is compared with a TreeSnapshot taken before the changes.
 * Every crash sequence must call list->setJournal(nullptr) after deleting the journal, because
 * cleanup deletes the list and the list still points at it.
 */
#include <QtTest>

#include "app/configuration.h"
#include "fileops/dircreatetaskspecification.h"
#include "fileops/filecopytaskspecification.h"
#include "fileops/fileinstalltaskspecification.h"
#include "fileops/durable/filerename.h"
#include "fileops/filerenametaskspecification.h"
#include "fileops/fileunziptaskspecification.h"
#include "fileops/journal/journalrecovery.h"
#include "fileops/journal/replacejournal.h"
#include "fileops/journal/rollbackdatalist.h"
#include "support/spytexts.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"
#include "plan/filemd5.h"

#include <iterator>

#include <unistd.h>

// The replace step's journal on disk: what is written, what a crash may leave of it, and how the
// next start puts an installation back from it, on real directories.
class TestReplaceJournal : public QObject
{
    Q_OBJECT

signals:
    // Recovery reports here (by name, as to a task).
    void message(QString text);

private slots:
    // init builds a fresh temporary base for every test and data row, so each row starts with
    // empty install and tmp directories and no journal file.
    void init();
    void cleanup();

    void writesAndReadsBack();
    void announceWithoutBeginWritesNothing();
    void damagedEnd_data();
    void damagedEnd();
    void unknownHeaderIsNotActedUpon();
    void outsidePathsAreRefused_data();
    void outsidePathsAreRefused();
    void recoversAfterInterruption_data();
    void recoversAfterInterruption();
    void rollbackCutShortIsCompleted_data();
    void rollbackCutShortIsCompleted();
    void recordedDeletionsGoOnlyAfterCommit_data();
    void recordedDeletionsGoOnlyAfterCommit();
    void committedStepLosesOnlyItsSetAsideCopies();
    void renameCutBetweenLinkAndUnlink();
    void updaterSwapRecovers_data();
    void updaterSwapRecovers();
    void committedSwapIsKept();

private:
    enum Step { MakeDirs, SetAsideA, CopyA, UnpackB, SetAsideC, UnpackC, StepCount };
    enum Partial { Complete, Announced, Torn };

    void prepare();
    void runStep(Step step);
    void announceOnly(Step step);
    void tearOutput(Step step);
    QString installed(const QString& rel) const { return install + QLatin1Char('/') + rel; }
    QString downloaded(const QString& rel) const { return temp + QLatin1Char('/') + rel; }

    // This is a pointer so each init can make a new directory. cleanup deletes it last, after the
    // objects that use paths inside it.
    QTemporaryDir* base = nullptr;
    QString install;
    QString temp;
    QString journalPath;
    // Set to nullptr by tests that simulate a crash. The list must then be unbound as well.
    ReplaceJournal* journal = nullptr;
    RollbackDataList* list = nullptr;
};

void TestReplaceJournal::init()
{
    base = new QTemporaryDir;
    install = base->filePath("install");
    temp = base->filePath("tmp");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(QDir().mkpath(temp));
    Configuration::setAppRootPath(install);
    // The journal lives in tmp, outside the installation, so snapshots of install never include
    // it.
    journalPath = ReplaceJournal::pathIn(temp);
    journal = new ReplaceJournal;
    list = new RollbackDataList;
    list->setJournal(journal);
}

void TestReplaceJournal::cleanup()
{
    // The list goes first because it refers to the journal.
    delete list;
    list = nullptr;
    delete journal;
    journal = nullptr;
    Configuration::setAppRootPath(QString());
    delete base;
    base = nullptr;
}

void TestReplaceJournal::writesAndReadsBack()
{
    QVERIFY(journal->begin(journalPath));
    // The path contains a space, a percent sign, a newline and non-ASCII letters, so they must
    // survive the journal's encoding.
    const QString odd = install + "/with space/per%cent/new\nline/\u00e4\u00f6\u00fc";
    // For a Rename, the first name is read back as getOldFileName and the second as getFileName.
    const quint32 renameId = journal->announce(RollbackData(RollbackData::Rename, odd + "/x", odd + "/_old_x"));
    const quint32 fileId = journal->announce(RollbackData(RollbackData::CreateFile, odd + "/x"));
    const quint32 dirId = journal->announce(RollbackData(RollbackData::CreateDir, odd));
    // Ids must be non-zero, because 0 is what announce returns when no journal was begun, and they
    // must be distinct.
    QVERIFY(renameId != 0 && fileId != 0 && dirId != 0);
    QCOMPARE(QSet<quint32>({ renameId, fileId, dirId }).size(), 3);
    // Withdrawing the middle entry leaves two pending entries, read back in announcement order:
    // the Rename and then the CreateDir.
    QVERIFY(journal->withdraw(fileId));

    ReplaceJournal::Contents contents = ReplaceJournal::read(journalPath);
    QVERIFY(contents.readable);
    QVERIFY(!contents.committed);
    QCOMPARE(contents.ignoredLines, 0);
    QCOMPARE(contents.pending.size(), 2);
    QCOMPARE(contents.pending[0].getOperation(), RollbackData::Rename);
    QCOMPARE(contents.pending[0].getOldFileName(), odd + "/x");
    QCOMPARE(contents.pending[0].getFileName(), odd + "/_old_x");
    QCOMPARE(contents.pending[0].getJournalId(), renameId);
    QCOMPARE(contents.pending[1].getOperation(), RollbackData::CreateDir);
    QCOMPARE(contents.pending[1].getFileName(), odd);
    QCOMPARE(contents.pending[1].getJournalId(), dirId);

    // After commit the journal is no longer active, but the file stays, marked committed, with the
    // same pending entries until discard removes it.
    QVERIFY(journal->commit());
    QVERIFY(!journal->isActive());
    contents = ReplaceJournal::read(journalPath);
    QVERIFY(contents.committed);
    QCOMPARE(contents.pending.size(), 2);

    journal->discard();
    QVERIFY(!QFileInfo::exists(journalPath));
}

void TestReplaceJournal::announceWithoutBeginWritesNothing()
{
    // Without begin, announce returns 0, withdraw fails and no file is written.
    QCOMPARE(journal->announce(RollbackData(RollbackData::CreateFile, installed("x"))), 0u);
    QVERIFY(!journal->withdraw(1));
    QVERIFY(!QFileInfo::exists(journalPath));
    // A list whose journal was never begun journals in memory only, as before.
    RollbackData entry(RollbackData::CreateFile, installed("x"));
    // Through the list, the announcement still succeeds, but the entry's journal id stays 0.
    QVERIFY(list->announce(entry));
    QCOMPARE(entry.getJournalId(), 0u);
}

void TestReplaceJournal::damagedEnd_data()
{
    QTest::addColumn<QByteArray>("damage");   // how the file is changed after three entries
    QTest::addColumn<int>("pending");
    QTest::addColumn<int>("ignored");

    // Damage to the last line costs only that entry: 3 written, 2 pending, 1 ignored. Trailing
    // zeros keep all 3 entries and count as one ignored line.
    QTest::newRow("intact") << QByteArray("none") << 3 << 0;
    QTest::newRow("last line cut in half") << QByteArray("half") << 2 << 1;
    QTest::newRow("last newline missing") << QByteArray("nonewline") << 2 << 1;
    QTest::newRow("last line bad checksum") << QByteArray("checksum") << 2 << 1;
    QTest::newRow("zeros after the last line") << QByteArray("zeros") << 3 << 1;
    // The garbage goes after the second newline, which is after the first entry because the file
    // also has a line before the entries. Only a stays pending; the bad line and everything after
    // it, b and c, are the 3 ignored.
    QTest::newRow("garbage line in the middle") << QByteArray("middle") << 1 << 3;
}

void TestReplaceJournal::damagedEnd()
{
    QFETCH(QByteArray, damage);
    QFETCH(int, pending);
    QFETCH(int, ignored);

    QVERIFY(journal->begin(journalPath));
    for (const char* name : { "a", "b", "c" })
        QVERIFY(journal->announce(RollbackData(RollbackData::CreateFile, installed(name))) != 0);
    // The file is left exactly as written, with no commit and no discard.
    delete journal; // the crash: the file stays as written
    journal = nullptr;
    list->setJournal(nullptr);

    QFile file(journalPath);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // The search starts at size - 2 to skip the final newline, so it finds the end of the line
    // before last. Adding 1 gives the start of the last line, or 0 if there is only one line.
    const int lastStart = int(bytes.lastIndexOf('\n', bytes.size() - 2)) + 1;
    if (damage == "half")
        bytes.truncate(lastStart + (bytes.size() - lastStart) / 2);
    else if (damage == "nonewline")
        bytes.chop(1);
    else if (damage == "checksum")
        bytes[lastStart] = bytes[lastStart] == '0' ? '1' : '0';
    else if (damage == "zeros")
        bytes += QByteArray(4096, '\0');
    else if (damage == "middle")
        bytes.insert(bytes.indexOf('\n', bytes.indexOf('\n') + 1) + 1, "0badc0de + 9 file /x\n");
    // The bytes are rewritten in place through the same handle: the file is emptied, the position
    // is reset, then everything is written.
    QVERIFY(file.resize(0));
    QVERIFY(file.seek(0));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();

    const ReplaceJournal::Contents contents = ReplaceJournal::read(journalPath);
    QVERIFY(contents.readable);
    QCOMPARE(int(contents.pending.size()), pending);
    QCOMPARE(contents.ignoredLines, ignored);
    for (int i = 0; i < pending; ++i)
        QCOMPARE(contents.pending[i].getFileName(), installed(QString(QChar('a' + i))));
}

void TestReplaceJournal::unknownHeaderIsNotActedUpon()
{
    QVERIFY(TestFiles::writeFile(installed("keep.txt"), "keep"));
    QVERIFY(journal->begin(journalPath));
    QVERIFY(journal->announce(RollbackData(RollbackData::CreateFile, installed("keep.txt"))) != 0);
    delete journal;
    journal = nullptr;
    list->setJournal(nullptr);
    QByteArray bytes = TestFiles::readFile(journalPath);
    // Only the header's version is changed, so every entry line is intact but belongs to an
    // unknown format.
    bytes.replace("journal 1", "journal 9");
    QVERIFY(TestFiles::writeFile(journalPath, bytes));

    // nullptr means no object receives recovery's messages.
    const ReplaceJournal::Recovery recovery = JournalRecovery::recover(journalPath, install, nullptr);
    QVERIFY(recovery.found);
    QVERIFY(!recovery.readable);
    QCOMPARE(recovery.undone, 0);
    QCOMPARE(TestFiles::readFile(installed("keep.txt")), QByteArray("keep"));
    // A journal that cannot be read undoes nothing (keep.txt survives its CreateFile entry) and is
    // still removed.
    QVERIFY(!QFileInfo::exists(journalPath));
}

void TestReplaceJournal::outsidePathsAreRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("target"); // %I = installation, %O = a directory beside it

    QTest::newRow("absolute path elsewhere") << "file" << "%O/victim";
    QTest::newRow("dot-dot out of the installation") << "file" << "%I/../outside/victim";
    // The path lies inside the installation, but the link in it leads outside.
    QTest::newRow("through a symbolic link") << "file" << "%I/link/victim";
    // A relative path is not anchored anywhere, so it must be refused like the others.
    QTest::newRow("relative path") << "file" << "outside/victim";
    QTest::newRow("directory elsewhere") << "dir" << "%O/emptydir";
    // Undoing this would remove the installation directory, which the "dir" rows first empty so
    // only the refusal can keep it.
    QTest::newRow("the installation itself") << "dir" << "%I";
    QTest::newRow("rename that would pull a file in") << "renamein" << "%O/victim";
    QTest::newRow("rename that would push a file out") << "renameout" << "%O/pushed";
}

void TestReplaceJournal::outsidePathsAreRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, target);
    const QString outside = base->filePath("outside");
    QVERIFY(TestFiles::writeFile(outside + "/victim", "precious"));
    QVERIFY(QDir().mkpath(outside + "/emptydir"));
    QVERIFY(QFile::link(outside, installed("link")));
    QVERIFY(TestFiles::writeFile(installed("inside.txt"), "inside"));
    if (kind == "dir")
        QVERIFY(QDir(install).removeRecursively() && QDir().mkpath(install)); // an empty installation
    const QString path = QString(target).replace("%I", install).replace("%O", outside);
    // The snapshot covers the whole base, so it also catches changes outside the installation and
    // in tmp.
    const QMap<QString, QString> before = TreeSnapshot::of(base->path());

    // Each row writes one entry whose undo would touch something outside the installation.
    QVERIFY(journal->begin(journalPath));
    if (kind == "file")
        QVERIFY(journal->announce(RollbackData(RollbackData::CreateFile, path)));
    else if (kind == "dir")
        QVERIFY(journal->announce(RollbackData(RollbackData::CreateDir, path)));
    else if (kind == "renamein") // undoing it would move the victim to inside.txt's name
        QVERIFY(journal->announce(RollbackData(RollbackData::Rename, installed("gone.txt"), path)));
    else // undoing it would move inside.txt out
        QVERIFY(journal->announce(RollbackData(RollbackData::Rename, path, installed("inside.txt"))));
    // Nothing was actually changed, so a correct recovery only refuses.
    delete journal;
    journal = nullptr;
    list->setJournal(nullptr);

    const ReplaceJournal::Recovery recovery = JournalRecovery::recover(journalPath, install, nullptr);
    // Exactly one entry is refused and nothing is undone.
    QCOMPARE(recovery.refused, 1);
    QCOMPARE(recovery.undone, 0);
    // Taken before the journal existed; recovery removes it again.
    QCOMPARE(TreeSnapshot::of(base->path()), before);
}

// The installation before the step: a.txt and c.dat are replaced, sub/deep/b.bin is new.
void TestReplaceJournal::prepare()
{
    QVERIFY(TestFiles::writeFile(installed("a.txt"), "old a"));
    QVERIFY(TestFiles::writeFile(installed("c.dat"), QByteArray(70000, 'c')));
    QVERIFY(TestFiles::writeFile(installed("keep.txt"), "untouched"));
    QVERIFY(TestFiles::writeFile(downloaded("a.txt"), QByteArray(200000, 'A')));
    QVERIFY(TestFiles::writeGzip(downloaded("b.bin.gz"), QByteArray(300000, 'B')));
    QVERIFY(TestFiles::writeGzip(downloaded("c.dat.gz"), QByteArray(90000, 'C')));
    // The journal starts after the files are in place, so only the steps' own changes are
    // recorded.
    QVERIFY(journal->begin(journalPath));
}

// Runs a task to its end and reports whether it finished. States above Running are taken as ended,
// and only Finished counts as success.
static bool runTask(TaskSpecification* task)
{
    task->execute();
    // qWaitFor gives up after its default timeout, and the test then fails without deleting the
    // task.
    if (!QTest::qWaitFor([task] { return task->getState() > TaskSpecification::Running; }))
        return false;
    const bool ok = task->getState() == TaskSpecification::Finished;
    delete task;
    return ok;
}

namespace {
// The replacement's steps, in order: a new directory, then per file its set-aside rename and its
// copy or unpack (from a ".gz" download). Targets are in the installation.
struct StepAction
{
    // Selects the task that runStep creates: directory creation, rename, or copy or unpack.
    RollbackData::Operation operation; // what the step announces
    const char* from;                  // the file set aside, or the download copied or unpacked
    // The rename's new name, or the target of the directory, copy or unpack, relative to the
    // installation.
    const char* to;
};
// The rows must stay in the order of the Step enum, because runStep and announceOnly index this
// array with a Step.
const StepAction steps[] = {
    { RollbackData::CreateDir, nullptr, "sub/deep" },
    { RollbackData::Rename, "a.txt", "_old_a.txt" },
    { RollbackData::CreateFile, "a.txt", "a.txt" },
    { RollbackData::CreateFile, "b.bin.gz", "sub/deep/b.bin" },
    { RollbackData::Rename, "c.dat", "_old_c.dat" },
    { RollbackData::CreateFile, "c.dat.gz", "c.dat" },
};
}

void TestReplaceJournal::runStep(Step step)
{
    // Fails the build if a row is added or removed without changing Step.
    static_assert(std::size(steps) == StepCount);
    const StepAction& action = steps[step];
    TaskSpecification* task = nullptr;
    switch (action.operation) {
    case RollbackData::CreateDir:
        task = new DirCreateTaskSpecification(installed(action.to), list, nullptr, 1.0);
        break;
    case RollbackData::Rename:
        task = new FileRenameTaskSpecification(installed(action.from), installed(action.to), list, nullptr, 1.0);
        break;
    case RollbackData::CreateFile:
        // A ".gz" source is unpacked. Anything else is copied as it is.
        if (QByteArray(action.from).endsWith(".gz"))
            task = new FileUnzipTaskSpecification(list, downloaded(action.from), installed(action.to), nullptr, 1.0);
        else
            task = new FileCopyTaskSpecification(list, downloaded(action.from), installed(action.to), nullptr, 1.0);
        break;
    }
    // A failing step is reported with its target name.
    QVERIFY2(runTask(task), action.to);
}

// The record of the step is on disk, the change itself never happened.
void TestReplaceJournal::announceOnly(Step step)
{
    const StepAction& action = steps[step];
    // Making sub/deep announces the first directory it makes: the top of the new branch.
    RollbackData entry = action.operation == RollbackData::Rename
        ? RollbackData(RollbackData::Rename, installed(action.from), installed(action.to))
        : action.operation == RollbackData::CreateDir
        ? RollbackData(RollbackData::CreateDir, installed(QString(action.to).section('/', 0, 0)))
        : RollbackData(RollbackData::CreateFile, installed(action.to));
    // A non-zero journal id shows the entry reached the journal file, not just the list.
    QVERIFY(list->announce(entry));
    QVERIFY(entry.getJournalId() != 0);
}

// Killed while writing the new file: announced, and half of it there.
void TestReplaceJournal::tearOutput(Step step)
{
    announceOnly(step);
    // 1234 bytes of 'x' match neither download nor any old file, so leftovers of this partial
    // output would show in the snapshot.
    QVERIFY(TestFiles::writeFile(installed(steps[step].to), QByteArray(1234, 'x')));
}

void TestReplaceJournal::recoversAfterInterruption_data()
{
    QTest::addColumn<int>("done");    // steps completed
    QTest::addColumn<int>("partial"); // what happened to the next one

    // Announced rows stop after the next step is recorded. Torn rows are used only for the copy
    // and unpack steps, which leave a partial file.
    QTest::newRow("nothing done") << 0 << int(Complete);
    QTest::newRow("dir announced") << 0 << int(Announced);
    QTest::newRow("dirs created") << 1 << int(Complete);
    QTest::newRow("set aside announced") << 1 << int(Announced);
    QTest::newRow("set aside") << 2 << int(Complete);
    QTest::newRow("copy announced") << 2 << int(Announced);
    QTest::newRow("copy torn") << 2 << int(Torn);
    QTest::newRow("copied") << 3 << int(Complete);
    QTest::newRow("unpack into new dir torn") << 3 << int(Torn);
    QTest::newRow("unpacked into new dir") << 4 << int(Complete);
    QTest::newRow("second set aside") << 5 << int(Complete);
    // c.dat has already been moved to _old_c.dat, and a partial c.dat stands in its place.
    // Recovery must remove the partial file and rename the old one back.
    QTest::newRow("unpack over set-aside torn") << 5 << int(Torn);
    // With all six steps done but no commit, recovery must undo all of them.
    QTest::newRow("every change made, not committed") << 6 << int(Complete);
}

void TestReplaceJournal::recoversAfterInterruption()
{
    QFETCH(int, done);
    QFETCH(int, partial);
    prepare();
    const QMap<QString, QString> before = TreeSnapshot::of(install);
    for (int step = 0; step < done; ++step)
        runStep(Step(step));
    if (partial == Announced)
        announceOnly(Step(done));
    else if (partial == Torn)
        tearOutput(Step(done));
    // When some step has run, the tree differs from before, so the final equality shows recovery
    // did real work.
    if (done > 0)
        QVERIFY(TreeSnapshot::of(install) != before);
    delete journal; // killed: the in-memory journal is gone, the file stays
    journal = nullptr;
    list->setJournal(nullptr);

    const ReplaceJournal::Recovery recovery = JournalRecovery::recover(journalPath, install, nullptr);
    QVERIFY(recovery.found);
    QVERIFY(recovery.readable);
    // Nothing may fail or be refused, and the installation must match the snapshot exactly,
    // including the removal of sub/deep and the return of a.txt and c.dat.
    QCOMPARE(recovery.failed, 0);
    QCOMPARE(recovery.refused, 0);
    QCOMPARE(TreeSnapshot::of(install), before);
    QVERIFY(!QFileInfo::exists(journalPath));
}

// A rollback undoes c.dat's unpack, records that or cannot, gives c.dat its name back, and is killed.
void TestReplaceJournal::rollbackCutShortIsCompleted_data()
{
    QTest::addColumn<bool>("undoRecorded");
    QTest::newRow("undo of the unpack recorded") << true;
    QTest::newRow("undo of the unpack not recorded") << false;
}

void TestReplaceJournal::rollbackCutShortIsCompleted()
{
    QFETCH(bool, undoRecorded);
    prepare();
    const QMap<QString, QString> before = TreeSnapshot::of(install);
    for (int step = 0; step < StepCount; ++step)
        runStep(Step(step));

    // After all steps, the last two entries belong to c.dat: its unpack and, before it, its
    // set-aside rename.
    RollbackData newest = list->entries().last();
    RollbackData setAside = list->entries().at(list->size() - 2);
    QCOMPARE(newest.getOperation(), RollbackData::CreateFile);
    QCOMPARE(setAside.getOperation(), RollbackData::Rename);
    // Undoes the unpack, removing the new c.dat. In one row the undo is then withdrawn from the
    // journal.
    QVERIFY(newest.rollback(nullptr));
    if (undoRecorded)
        list->withdraw(newest);
    // Renames _old_c.dat back to c.dat, which ends c.dat's part of the rollback. The entries of
    // the earlier steps remain pending.
    QVERIFY(setAside.rollback(nullptr));
    QCOMPARE(TestFiles::readFile(installed("c.dat")), QByteArray(70000, 'c'));
    // The rollback is cut short here, and recovery must finish the earlier steps.
    delete journal;
    journal = nullptr;
    list->setJournal(nullptr);

    // Recorded, undoing the unpack again would remove the restored c.dat. Unrecorded, the journal
    // still says c.dat is new; with its set-aside copy gone it is the only c.dat there is, and stays.
    QSignalSpy messages(this, SIGNAL(message(QString)));
    // Passing this makes recovery's messages arrive on the message signal, where the spy collects
    // them.
    const ReplaceJournal::Recovery recovery = JournalRecovery::recover(journalPath, install, this);
    QCOMPARE(recovery.failed, 0);
    QCOMPARE(TestFiles::readFile(installed("c.dat")), QByteArray(70000, 'c'));
    QCOMPARE(TreeSnapshot::of(install), before);
    const QStringList said = texts(messages);
    // The prefix of the message recovery gives when it keeps a file that an entry would have
    // removed.
    const QString kept = QStringLiteral("Kept ") + installed("c.dat");
    if (undoRecorded) {
        for (const QString& text : said)
            QVERIFY2(!text.startsWith(kept), qPrintable(text));
    } else {
        // In the unrecorded row, keeping c.dat is the only message.
        QCOMPARE(said.size(), 1);
        QVERIFY(said.first().startsWith(kept));
    }
}

void TestReplaceJournal::recordedDeletionsGoOnlyAfterCommit_data()
{
    QTest::addColumn<bool>("committed");
    QTest::newRow("step completed, deletion step cut short") << true;
    QTest::newRow("step interrupted") << false;
}

void TestReplaceJournal::recordedDeletionsGoOnlyAfterCommit()
{
    QFETCH(bool, committed);
    // Recorded deletions run only for a committed journal. Committed, the two files go (undone 2),
    // outside.txt is refused (refused 1), and the directory counts as neither.
    QVERIFY(TestFiles::writeFile(installed("obsolete.txt"), "obsolete"));
    QVERIFY(TestFiles::writeFile(installed("lib/_old_voice.so"), "voice 1"));
    QVERIFY(QDir().mkpath(installed("plugins")));
    QVERIFY(journal->begin(journalPath));
    QVERIFY(journal->recordDeletion(installed("obsolete.txt")));
    QVERIFY(journal->recordDeletion(installed("lib/_old_voice.so")));
    // Expected to be kept and counted neither as undone nor as refused.
    QVERIFY(journal->recordDeletion(installed("plugins"))); // a directory is never removed
    // Recorded with a path outside the installation.
    QVERIFY(journal->recordDeletion(base->filePath("outside.txt")));
    // Written after the deletion is recorded, so the file exists when recovery runs, and it must
    // survive.
    QVERIFY(TestFiles::writeFile(base->filePath("outside.txt"), "not ours"));
    if (committed)
        QVERIFY(journal->commit());
    delete journal;
    journal = nullptr;
    list->setJournal(nullptr);

    const ReplaceJournal::Recovery recovery = JournalRecovery::recover(journalPath, install, nullptr);
    // Uncommitted, recovery removes nothing: undone and refused are both 0.
    QCOMPARE(recovery.committed, committed);
    QCOMPARE(recovery.undone, committed ? 2 : 0);
    QCOMPARE(recovery.refused, committed ? 1 : 0);
    QCOMPARE(QFileInfo::exists(installed("obsolete.txt")), !committed);
    QCOMPARE(QFileInfo::exists(installed("lib/_old_voice.so")), !committed);
    QVERIFY(QFileInfo(installed("plugins")).isDir());
    QVERIFY(QFileInfo::exists(base->filePath("outside.txt")));
}

void TestReplaceJournal::committedStepLosesOnlyItsSetAsideCopies()
{
    prepare();
    // An updater is replaced in the same step, so its set-aside copy _old_update exists when the
    // step commits.
    QVERIFY(TestFiles::writeFile(installed("update"), "old updater"));
    QVERIFY(TestFiles::writeFile(downloaded("update"), "new updater"));
    for (int step = 0; step < StepCount; ++step)
        runStep(Step(step));
    QVERIFY(runTask(new FileRenameTaskSpecification(installed("update"), installed("_old_update"), list, nullptr, 1.0)));
    QVERIFY(runTask(new FileCopyTaskSpecification(list, downloaded("update"), installed("update"), nullptr, 1.0)));
    // Commit comes after every change, so recovery keeps the new files and only deals with the
    // set-aside copies.
    QVERIFY(journal->commit());
    // The deletion step had removed one set-aside copy before the crash.
    QVERIFY(QFile::remove(installed("_old_a.txt")));
    delete journal;
    journal = nullptr;
    list->setJournal(nullptr);

    const ReplaceJournal::Recovery recovery = JournalRecovery::recover(journalPath, install, nullptr);
    QVERIFY(recovery.committed);
    QCOMPARE(recovery.undone, 1); // _old_c.dat
    QVERIFY(!QFileInfo::exists(installed("_old_c.dat")));
    // The updater's own set-aside file is left for its next start, as the deletion step would.
    QCOMPARE(TestFiles::readFile(installed("_old_update")), QByteArray("old updater"));
    // All the new contents survive recovery of a committed step.
    QCOMPARE(TestFiles::readFile(installed("a.txt")), QByteArray(200000, 'A'));
    QCOMPARE(TestFiles::readFile(installed("sub/deep/b.bin")), QByteArray(300000, 'B'));
    QCOMPARE(TestFiles::readFile(installed("c.dat")), QByteArray(90000, 'C'));
    QCOMPARE(TestFiles::readFile(installed("update")), QByteArray("new updater"));
    QVERIFY(!QFileInfo::exists(journalPath));
}

void TestReplaceJournal::renameCutBetweenLinkAndUnlink()
{
    QVERIFY(TestFiles::writeFile(installed("a.txt"), "old a"));
    QVERIFY(journal->begin(journalPath));
    RollbackData entry(RollbackData::Rename, installed("a.txt"), installed("_old_a.txt"));
    QVERIFY(list->announce(entry));
    // A hard link gives a.txt a second name, _old_a.txt, without the unlink of the old name that
    // would complete the rename.
    QCOMPARE(::link(QFile::encodeName(installed("a.txt")).constData(),
                    QFile::encodeName(installed("_old_a.txt")).constData()),
             0);
    delete journal;
    journal = nullptr;
    list->setJournal(nullptr);

    const ReplaceJournal::Recovery recovery = JournalRecovery::recover(journalPath, install, nullptr);
    QCOMPARE(recovery.failed, 0);
    // Recovery must leave only a.txt, with its old content. The journal is not in this listing
    // because it lives in tmp.
    QCOMPARE(QDir(install).entryList(QDir::Files), QStringList { "a.txt" });
    QCOMPARE(TestFiles::readFile(installed("a.txt")), QByteArray("old a"));
}

namespace {
// How far the updater's own replacement got: staged under its staging name, then swapped with the
// installed file, which then moves on to its set-aside name.
enum SwapPoint { StagingAnnounced, StagingTorn, Staged, SwapAnnounced, Swapped, SetAsideAnnounced, SwapDone };
}

void TestReplaceJournal::updaterSwapRecovers_data()
{
    QTest::addColumn<int>("point");
    QTest::newRow("staging announced") << int(StagingAnnounced);
    QTest::newRow("staging torn") << int(StagingTorn);
    QTest::newRow("staged") << int(Staged);
    QTest::newRow("swap announced") << int(SwapAnnounced);
    QTest::newRow("swapped") << int(Swapped);
    QTest::newRow("swapped, set-aside announced") << int(SetAsideAnnounced);
    QTest::newRow("swapped and set aside") << int(SwapDone);
}

void TestReplaceJournal::updaterSwapRecovers()
{
    QFETCH(int, point);
    // The two updaters differ in length and bytes, so each read below tells which one is
    // installed.
    const QByteArray oldUpdater(50000, 'o');
    const QByteArray newUpdater(60000, 'n');
    const QString updater = installed("update");
    // The staging name is formed from the configuration's staging prefix plus the updater's name,
    // inside the installation.
    const QString staging = installed(Configuration::getStagingPrefix() + "update");
    const QString setAside = installed("_old_update");
    QVERIFY(TestFiles::writeFile(updater, oldUpdater));
    QVERIFY(TestFiles::writeFile(downloaded("update"), newUpdater));
    QVERIFY(journal->begin(journalPath));
    // The snapshot comes after the old updater exists but before any staging, so a correct
    // recovery removes the staging file and any set-aside copy.
    const QMap<QString, QString> before = TreeSnapshot::of(install);

    // The first two points only record the staging file, and the torn one also writes its first
    // 1000 bytes. The later points copy it completely through a task.
    if (point == StagingAnnounced || point == StagingTorn) {
        RollbackData created(RollbackData::CreateFile, staging);
        QVERIFY(list->announce(created));
        if (point == StagingTorn)
            QVERIFY(TestFiles::writeFile(staging, newUpdater.left(1000)));
    } else {
        QVERIFY(runTask(new FileCopyTaskSpecification(list, downloaded("update"), staging, nullptr, 1.0)));
    }
    // The last point uses the install task for the whole swap. The others record its stages by
    // hand, stopping at the chosen point.
    if (point == SwapDone) {
        QVERIFY(runTask(new FileInstallTaskSpecification(staging, updater, setAside, list, nullptr, 1.0)));
    } else if (point >= SwapAnnounced) {
        RollbackData swap(RollbackData::Swap, staging, updater);
        // The checksum is taken of staging's contents, the new updater, at the time of the
        // announcement.
        swap.setChecksum(FileMd5::hexDigest(staging));
        QVERIFY(list->announce(swap));
        if (point >= Swapped)
            QVERIFY(FileRename::exchange(staging, updater));
        if (point >= SetAsideAnnounced) {
            // This moves the staging name, which now holds the old updater, to the set-aside name.
            RollbackData aside(RollbackData::Rename, staging, setAside);
            QVERIFY(list->announce(aside));
        }
    }
    // At no point is the updater missing or half written.
    const QByteArray now = TestFiles::readFile(updater);
    QVERIFY(now == oldUpdater || now == newUpdater);
    if (point == SwapDone) {
        QCOMPARE(now, newUpdater);
        QCOMPARE(TestFiles::readFile(setAside), oldUpdater);
        QVERIFY(!QFileInfo::exists(staging));
    }
    delete journal;
    journal = nullptr;
    list->setJournal(nullptr);

    const ReplaceJournal::Recovery recovery = JournalRecovery::recover(journalPath, install, nullptr);
    QVERIFY(recovery.readable);
    QCOMPARE(recovery.failed, 0);
    // Nothing was committed, so at every point, even after the install task finished, recovery
    // must bring back the old updater and remove the staging and set-aside files.
    QCOMPARE(TreeSnapshot::of(install), before);
    QVERIFY(!QFileInfo::exists(journalPath));
}

void TestReplaceJournal::committedSwapIsKept()
{
    // The step completed: the new updater stays, and so does its set-aside copy, which the next
    // start of the new updater removes.
    QVERIFY(TestFiles::writeFile(installed("update"), "old updater"));
    QVERIFY(TestFiles::writeFile(downloaded("update"), "new updater"));
    const QString staging = installed(Configuration::getStagingPrefix() + "update");
    QVERIFY(journal->begin(journalPath));
    // Staging the new updater through a copy task, then swapping it in, is the full sequence that
    // the last point of updaterSwapRecovers rolls back.
    QVERIFY(runTask(new FileCopyTaskSpecification(list, downloaded("update"), staging, nullptr, 1.0)));
    QVERIFY(runTask(new FileInstallTaskSpecification(staging, installed("update"), installed("_old_update"), list,
                                                     nullptr, 1.0)));
    QVERIFY(journal->commit());
    delete journal;
    journal = nullptr;
    list->setJournal(nullptr);

    const ReplaceJournal::Recovery recovery = JournalRecovery::recover(journalPath, install, nullptr);
    QVERIFY(recovery.committed);
    QCOMPARE(recovery.failed, 0);
    // The step was committed, so recovery keeps the new updater and its set-aside copy, and the
    // staging name is gone.
    QCOMPARE(TestFiles::readFile(installed("update")), QByteArray("new updater"));
    QCOMPARE(TestFiles::readFile(installed("_old_update")), QByteArray("old updater"));
    QVERIFY(!QFileInfo::exists(staging));
}

QTEST_GUILESS_MAIN(TestReplaceJournal)
#include "tst_replacejournal.moc"
