/*
 * Tests the task that replaces one installed file. From one FileReplaceSpecification it builds an
 * ordered chain of subtasks: delete a leftover _old_ copy, set the installed file aside, copy or
 * unpack the new file under a staging name, check its signature and install it. The tests compare
 * that chain and its weights with the resulting files and modes, the delete list and the journal
 * entries handed to a shared RollbackDataList. Failures and early cancels must restore the
 * installation byte for byte, while a cancel during the final install step must not.
 * WatchedReplace and DurableQueueGate hold the durable queue, so a late result from an earlier
 * execution can be shown to be ignored.
 */
#include <QtTest>

#include "app/configuration.h"
#include "fileops/durable/durablequeue.h"
#include "fileops/filereplacetaskspecification.h"
#include "support/durablequeuegate.h"
#include "support/otheruser.h"
#include "support/releasebuilder.h"
#include "support/replacesandbox.h"
#include "support/spytexts.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

#include <QSemaphore>
#include <QThreadPool>

#include <functional>
#include <optional>

#include <sys/stat.h>

class TestFileReplaceTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void subtasksAndWeights_data();
    void subtasksAndWeights();
    void newFileIsCopied();
    void rebuiltFileIsCopied_data();
    void rebuiltFileIsCopied();
    void preparedFileIsMovedIntoPlace_data();
    void preparedFileIsMovedIntoPlace();
    void installedFileIsMovedAside();
    void leftoverOldCopyIsDeletedFirst();
    void leftoverThatCannotBeDeletedChangesNothing();
    void failureRestoresTheInstalledFile_data();
    void failureRestoresTheInstalledFile();
    void oldCopyQueuedForDeletion_data();
    void oldCopyQueuedForDeletion();
    void permissions_data();
    void permissions();
    void replacedFileKeepsExecutableBits_data();
    void replacedFileKeepsExecutableBits();
    void anotherUserCannotRewriteInstalledFiles();
    void linkPlantedAtOldNameIsNotFollowed();
    void userCancelBeforeTheLastStepUndoes();
    void userCancelDuringTheLastStepCompletes();
    void lateUndoOfAnEarlierExecutionIsIgnored();
};

namespace {

// listJournal receives the entries a task hands on. Tests read it to see what a list-level undo
// would cover, and expect it to be empty after a failure or early cancel.
struct Setup : ReplaceSandbox {
    RollbackDataList listJournal;

    // Every task gets the parent progress range 0.5, so a finished task reports 0.5. The Setup
    // must outlive the task, since the lists and the configuration are passed by address.
    FileReplaceTaskSpecification* makeTask(const FileReplaceSpecification& replacement, QObject* parent)
    {
        return new FileReplaceTaskSpecification(replacement, &deleteList, &listJournal, &configuration,
                                                parent, 0.5);
    }
};

// Every entry has the same section. Without unzippedFileName, the file name serves as both the
// download's name and the destination.
FileReplaceSpecification plainEntry(const QString& fileName)
{
    FileReplaceSpecification replacement;
    replacement.section = QStringLiteral("1234");
    replacement.fileName = fileName;
    return replacement;
}

// The download keeps its .gz name while the file is installed under destination. The MD5 and size
// of the unpacked bytes give the signature check something to compare.
FileReplaceSpecification packedEntry(const QString& fileName, const QString& destination,
                                   const QByteArray& unpacked)
{
    FileReplaceSpecification replacement = plainEntry(fileName);
    replacement.unzippedFileName = destination;
    replacement.unzippedMd5 = TestFiles::md5Hex(unpacked);
    replacement.unzippedSize = quint64(unpacked.size());
    return replacement;
}

// Class names of the subtasks in the order getAllSubTasks returns them, for comparing the chain a
// task built.
QStringList subtaskClasses(const FileReplaceTaskSpecification* task)
{
    QStringList classes;
    for (const TaskSpecification* sub : task->getAllSubTasks())
        classes.append(QString::fromLatin1(sub->metaObject()->className()));
    return classes;
}

// Tells the test when its subtasks are through, before the task acts on that.
class WatchedReplace : public FileReplaceTaskSpecification
{
public:
    using FileReplaceTaskSpecification::FileReplaceTaskSpecification;
    // Calls beforeEnd before the base class handles the end of the subtasks. A test can thus hold
    // the durable queue before the task queues its closing work, such as its undo after a failure.
    void subtasksDone() override
    {
        if (beforeEnd)
            beforeEnd();
        FileReplaceTaskSpecification::subtasksDone();
    }
    // Tests set this to nullptr before a second execution so the hook acts once.
    std::function<void()> beforeEnd;
};

// Starts the task and waits until its state is past Running. The result is false only if qWaitFor
// times out first.
bool runToEnd(TaskSpecification* task)
{
    task->execute();
    return QTest::qWaitFor([task] { return task->getState() > TaskSpecification::Running; });
}


}

void TestFileReplaceTaskSpecification::subtasksAndWeights_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("unzip");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("leftover");
    QTest::addColumn<QStringList>("classes");
    QTest::addColumn<QList<double>>("weights");

    // Class names as the meta-object reports them, the same form that subtaskClasses produces.
    const QString del = QStringLiteral("FileDeleteTaskSpecification");
    const QString ren = QStringLiteral("FileRenameTaskSpecification");
    const QString copy = QStringLiteral("FileCopyTaskSpecification");
    const QString unzip = QStringLiteral("FileUnzipTaskSpecification");
    const QString check = QStringLiteral("CheckSignatureTaskSpecification");

    const QString install = QStringLiteral("FileInstallTaskSpecification");
    // A program in a subdirectory, and the updater at the top of the installation, which the chain
    // treats differently.
    const QString client = QStringLiteral("bin/cv3client_linux_amd64");
    const QString updater = QStringLiteral("update");

    // The new file is written under its staging name and takes its own name last; the updater's
    // own files are not moved aside first but trade places with the new file.
    QTest::newRow("copy, destination missing")
        << client << false << false << false << QStringList { copy, install } << QList<double> { 0.9, 0.1 };
    // The installed file is renamed aside first: 0.1 + 0.8 + 0.1 = 1.
    QTest::newRow("copy, destination present")
        << client << false << true << false << QStringList { ren, copy, install } << QList<double> { 0.1, 0.8, 0.1 };
    // A leftover _old_ copy is deleted before anything else: 0.05 + 0.1 + 0.75 + 0.1 = 1.
    QTest::newRow("copy, destination and old file present")
        << client << false << true << true << QStringList { del, ren, copy, install }
        << QList<double> { 0.05, 0.1, 0.75, 0.1 };
    // Unpacking and a signature check take the place of the copy: 0.7 + 0.2 + 0.1 = 1.
    QTest::newRow("unzip, destination missing")
        << client << true << false << false << QStringList { unzip, check, install } << QList<double> { 0.7, 0.2, 0.1 };
    // The rename comes before the unpack: 0.1 + 0.6 + 0.2 + 0.1 = 1.
    QTest::newRow("unzip, destination present")
        << client << true << true << false << QStringList { ren, unzip, check, install }
        << QList<double> { 0.1, 0.6, 0.2, 0.1 };
    // All five steps: 0.05 + 0.1 + 0.55 + 0.2 + 0.1 = 1.
    QTest::newRow("unzip, destination and old file present")
        << client << true << true << true << QStringList { del, ren, unzip, check, install }
        << QList<double> { 0.05, 0.1, 0.55, 0.2, 0.1 };
    // The installed updater gets no rename step, so its chain and weights match the row without a
    // destination.
    QTest::newRow("updater, installed")
        << updater << false << true << false << QStringList { copy, install } << QList<double> { 0.9, 0.1 };
    // Only the leftover delete is added: 0.05 + 0.85 + 0.1 = 1.
    QTest::newRow("updater, installed, old file present")
        << updater << false << true << true << QStringList { del, copy, install } << QList<double> { 0.05, 0.85, 0.1 };
    // An updater that is not installed yet gets the same chain as an installed one.
    QTest::newRow("updater, not installed")
        << updater << false << false << false << QStringList { copy, install } << QList<double> { 0.9, 0.1 };
}

void TestFileReplaceTaskSpecification::subtasksAndWeights()
{
    QFETCH(QString, destination);
    QFETCH(bool, unzip);
    QFETCH(bool, installed);
    QFETCH(bool, leftover);
    QFETCH(QStringList, classes);
    QFETCH(QList<double>, weights);

    Setup s;
    const QByteArray content = "new release of the client";
    FileReplaceSpecification replacement;
    if (unzip) {
        // The download keeps the key's name; the line names the destination.
        replacement = packedEntry(QStringLiteral("packed/") + QFileInfo(destination).fileName() + ".gz", destination, content);
        QVERIFY(TestFiles::writeGzip(s.downloaded(replacement.fileName), content));
    } else {
        replacement = plainEntry(destination);
        QVERIFY(TestFiles::writeFile(s.downloaded(replacement.fileName), content));
    }
    // The destination's directory is made here, because none of the chains compared contain a
    // directory step.
    QVERIFY(QDir().mkpath(QFileInfo(s.installed(destination)).path()));
    if (installed)
        QVERIFY(TestFiles::writeFile(s.installed(destination), "installed"));
    if (leftover)
        QVERIFY(TestFiles::writeFile(s.installed(replacement.oldDestFileName()), "leftover"));

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    // The chain already exists when execute returns, so it is read before the test waits for the
    // end.
    task->execute();
    QStringList actualClasses;
    QList<double> actualWeights;
    for (const TaskSpecification* sub : task->getAllSubTasks()) {
        actualClasses.append(QString::fromLatin1(sub->metaObject()->className()));
        actualWeights.append(sub->getParentProgressRange());
    }
    QCOMPARE(actualClasses, classes);
    QCOMPARE(actualWeights.size(), weights.size());
    for (int i = 0; i < weights.size(); ++i)
        QVERIFY2(qFuzzyCompare(actualWeights.at(i), weights.at(i)),
                 qPrintable(QStringLiteral("weight %1 is %2").arg(i).arg(actualWeights.at(i))));

    QVERIFY(QTest::qWaitFor([&] { return task->getState() > TaskSpecification::Running; }));
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(s.installed(destination)), content);
    // For the updater too, the old copy ends up at the _old_ name, although no rename subtask was
    // made for it.
    if (installed)
        QCOMPARE(TestFiles::readFile(s.installed(replacement.oldDestFileName())), QByteArray("installed"));
    // The staging file has taken the destination's name, so nothing is left under the staging
    // prefix.
    QVERIFY(!QFileInfo::exists(s.installed(replacement.destFileName(Configuration::getStagingPrefix()))));
    QVERIFY(qFuzzyCompare(task->getProgress(), 0.5));
}

void TestFileReplaceTaskSpecification::newFileIsCopied()
{
    Setup s;
    const FileReplaceSpecification replacement = plainEntry(QStringLiteral("plugins/voice.so"));
    QVERIFY(TestFiles::writeFile(s.downloaded(replacement.fileName), "voice 2"));
    QVERIFY(QDir().mkpath(s.installed(QStringLiteral("plugins"))));

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    QVERIFY(runToEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::Finished);
    // One message per task, naming the entry's file name.
    QCOMPARE(texts(messages), QStringList { QStringLiteral("add/replace plugins/voice.so") });
    QCOMPARE(TestFiles::readFile(s.installed(replacement.fileName)), QByteArray("voice 2"));
    // Nothing was replaced, so nothing is queued for deletion.
    QVERIFY(s.deleteList.isEmpty());
    QCOMPARE(task->getRollbackList().size(), 1);
    QCOMPARE(task->getRollbackList().entries().first().getOperation(), RollbackData::CreateFile);
    // The single CreateFile entry is handed on to listJournal with the absolute installed path.
    QCOMPARE(s.listJournal.size(), 1);
    QCOMPARE(s.listJournal.entries().first().getFileName(), s.installed(replacement.fileName));
}

void TestFileReplaceTaskSpecification::rebuiltFileIsCopied_data()
{
    QTest::addColumn<bool>("packed");
    // The rebuilt source replaces the download in both forms of the entry.
    QTest::newRow("entry stored gzip-compressed") << true;
    QTest::newRow("plain entry") << false;
}

void TestFileReplaceTaskSpecification::rebuiltFileIsCopied()
{
    QFETCH(bool, packed);
    Setup s;
    const QByteArray rebuilt = "voice 2, rebuilt from its patch";
    FileReplaceSpecification entry = packed ? packedEntry(QStringLiteral("plugins/voice.so.gz"),
                                                       QStringLiteral("plugins/voice.so"), rebuilt)
                                           : plainEntry(QStringLiteral("plugins/voice.so"));
    // sourceFile is relative to the download area, as the sourcePath check below shows.
    entry.sourceFile = QStringLiteral(".corvela_deltas/rebuilt/plugins/voice.so");
    // No download of the entry at all: only the rebuilt file, in its installed form.
    QVERIFY(TestFiles::writeFile(s.downloaded(entry.sourceFile), rebuilt));
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("plugins/voice.so")), "voice 1"));

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(entry, nullptr));
    // The rebuilt file is the source even for a packed entry. The chain below therefore has a
    // copy, and no unpack or signature step.
    QCOMPARE(task->sourcePath(), s.downloaded(entry.sourceFile));
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    QVERIFY(runToEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::Finished);
    const QStringList classes = subtaskClasses(task.data());
    QCOMPARE(classes, (QStringList { QStringLiteral("FileRenameTaskSpecification"),
                                     QStringLiteral("FileCopyTaskSpecification"),
                                     QStringLiteral("FileInstallTaskSpecification") }));
    // The same message, journal and set-aside copy as for any copy.
    QCOMPARE(texts(messages), QStringList { QStringLiteral("add/replace ") + entry.fileName });
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("plugins/voice.so"))), rebuilt);
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("plugins/_old_voice.so"))), QByteArray("voice 1"));
    QCOMPARE(s.deleteList, QList<QString> { QStringLiteral("plugins/_old_voice.so") });
    const QList<RollbackData>& entries = s.listJournal.entries();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).getOperation(), RollbackData::Rename);
    QCOMPARE(entries.at(1).getOperation(), RollbackData::CreateFile);
    QCOMPARE(entries.at(1).getFileName(), s.installed(QStringLiteral("plugins/voice.so")));
    // Nothing was unpacked into the installation under the .gz name.
    QVERIFY(!QFileInfo::exists(s.installed(QStringLiteral("plugins/voice.so.gz"))));
}

void TestFileReplaceTaskSpecification::preparedFileIsMovedIntoPlace_data()
{
    QTest::addColumn<bool>("packed");
    QTest::addColumn<bool>("preparedThere");
    QTest::newRow("packed entry, prepared") << true << true;
    QTest::newRow("plain entry, prepared") << false << true;
    QTest::newRow("packed entry, prepared file gone") << true << false;
    QTest::newRow("plain entry, prepared file gone") << false << false;
}

void TestFileReplaceTaskSpecification::preparedFileIsMovedIntoPlace()
{
    QFETCH(bool, packed);
    QFETCH(bool, preparedThere);
    Setup s;
    const QByteArray content = "voice 2";
    FileReplaceSpecification entry = packed ? packedEntry(QStringLiteral("plugins/voice.so.gz"),
                                                       QStringLiteral("plugins/voice.so"), content)
                                           : plainEntry(QStringLiteral("plugins/voice.so"));
    // preparedFile, like sourceFile, is a path under the download area.
    entry.preparedFile = QStringLiteral(".corvela_prepared/plugins/voice.so");
    // The download is present in every row, so the rows without a prepared file still have
    // something to install.
    QVERIFY(TestFiles::writeFile(s.downloaded(entry.fileName), packed ? ReleaseBuilder::gzip(content) : content));
    if (preparedThere) {
        // What the preparer leaves: the prepared file, with its installed mode.
        QVERIFY(TestFiles::writeFile(s.downloaded(entry.preparedFile), content));
        ::chmod(QFile::encodeName(s.downloaded(entry.preparedFile)).constData(), 0755);
    }
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("plugins/voice.so")), "voice 1"));

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(entry, nullptr));
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    QVERIFY(runToEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::Finished);
    const QStringList classes = subtaskClasses(task.data());
    // Gone (an undone earlier execution moved it), the download is installed as it always is.
    const QStringList usual = packed ? QStringList { QStringLiteral("FileUnzipTaskSpecification"),
                                                     QStringLiteral("CheckSignatureTaskSpecification") }
                                     : QStringList { QStringLiteral("FileCopyTaskSpecification") };
    // A prepared file that is present is taken by a FileCopyTaskSpecification in place of the copy
    // or the unpack and signature check of the download.
    QCOMPARE(classes, QStringList { QStringLiteral("FileRenameTaskSpecification") }
                          + (preparedThere ? QStringList { QStringLiteral("FileCopyTaskSpecification") } : usual)
                          + QStringList { QStringLiteral("FileInstallTaskSpecification") });
    QCOMPARE(texts(messages), QStringList { QStringLiteral("add/replace ") + entry.fileName });
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("plugins/voice.so"))), content);
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("plugins/_old_voice.so"))), QByteArray("voice 1"));
    // In both kinds of row, the prepared path is empty afterwards: moved into place in one, absent
    // from the start in the other.
    QVERIFY(!QFileInfo::exists(s.downloaded(entry.preparedFile)));
    // The download stays for a resumed run, whichever way the file came.
    QVERIFY(QFileInfo::exists(s.downloaded(entry.fileName)));
    const QList<RollbackData>& entries = s.listJournal.entries();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(1).getOperation(), RollbackData::CreateFile);
    QCOMPARE(entries.at(1).getFileName(), s.installed(QStringLiteral("plugins/voice.so")));
}

void TestFileReplaceTaskSpecification::installedFileIsMovedAside()
{
    Setup s;
    const FileReplaceSpecification replacement = plainEntry(QStringLiteral("plugins/voice.so"));
    QVERIFY(TestFiles::writeFile(s.downloaded(replacement.fileName), "voice 2"));
    QVERIFY(TestFiles::writeFile(s.installed(replacement.fileName), "voice 1"));

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    QVERIFY(runToEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(s.installed(replacement.fileName)), QByteArray("voice 2"));
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("plugins/_old_voice.so"))),
             QByteArray("voice 1"));
    // The set-aside copy is queued for deletion by its path relative to the installation.
    QCOMPARE(s.deleteList, QList<QString> { QStringLiteral("plugins/_old_voice.so") });

    const QList<RollbackData>& entries = s.listJournal.entries();
    QCOMPARE(entries.size(), 2);
    // The journal follows the steps: the rename from the installed name to the _old_ name, then
    // the new file.
    QCOMPARE(entries.at(0).getOperation(), RollbackData::Rename);
    QCOMPARE(entries.at(0).getOldFileName(), s.installed(replacement.fileName));
    QCOMPARE(entries.at(0).getFileName(), s.installed(QStringLiteral("plugins/_old_voice.so")));
    QCOMPARE(entries.at(1).getOperation(), RollbackData::CreateFile);
    QCOMPARE(entries.at(1).getFileName(), s.installed(replacement.fileName));
    // Handed on, but kept.
    QCOMPARE(task->getRollbackList().size(), 2);
}

void TestFileReplaceTaskSpecification::leftoverOldCopyIsDeletedFirst()
{
    Setup s;
    const FileReplaceSpecification replacement = plainEntry(QStringLiteral("voice.so"));
    QVERIFY(TestFiles::writeFile(s.downloaded(replacement.fileName), "voice 3"));
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("voice.so")), "voice 2"));
    // An earlier run's set-aside copy with its own content, so the result shows it was not kept.
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("_old_voice.so")), "voice 1"));

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    QVERIFY(runToEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("voice.so"))), QByteArray("voice 3"));
    // voice 2 now lies at _old_voice.so, so the leftover voice 1 was deleted before the rename.
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("_old_voice.so"))),
             QByteArray("voice 2"));
    // The deletion is not journalled.
    QCOMPARE(s.listJournal.size(), 2);
}

void TestFileReplaceTaskSpecification::leftoverThatCannotBeDeletedChangesNothing()
{
    Setup s;
    const FileReplaceSpecification replacement = plainEntry(QStringLiteral("voice.so"));
    QVERIFY(TestFiles::writeFile(s.downloaded(replacement.fileName), "voice 2"));
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("voice.so")), "voice 1"));
    // A directory where the leftover file would be: it cannot be deleted as a file.
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("_old_voice.so/inside")), "x"));
    const auto before = TreeSnapshot::of(s.install);

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    QVERIFY(runToEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // The delete step's message carries the absolute path and the system's reason.
    QVERIFY(texts(messages).contains(QStringLiteral("Could not delete '%1': Is a directory")
                                         .arg(s.installed(QStringLiteral("_old_voice.so")))));
    // The delete comes first in the chain, so the installed voice.so was never renamed.
    QCOMPARE(TreeSnapshot::of(s.install), before);
    QVERIFY(s.deleteList.isEmpty());
    QVERIFY(s.listJournal.isEmpty());
}

void TestFileReplaceTaskSpecification::failureRestoresTheInstalledFile_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("expectedMessage"); // with SOURCE and DEST for the two paths
    // The plain entry has no download at all, so the copy fails on its source.
    QTest::newRow("copy: download missing") << "nosource" << "Could not copy 'SOURCE' to 'DEST': No such file or directory";
    QTest::newRow("unzip: corrupt stream") << "corrupt" << "Could not unzip 'SOURCE' to 'DEST': invalid block type";
    QTest::newRow("unzip: MD5 of the unpacked file differs") << "md5"
                                                             << "Signature check failed for DEST";
}

void TestFileReplaceTaskSpecification::failureRestoresTheInstalledFile()
{
    QFETCH(QString, failure);
    QFETCH(QString, expectedMessage);

    Setup s;
    const QByteArray content = "libvoice 2";
    FileReplaceSpecification replacement;
    if (failure == QLatin1String("nosource")) {
        replacement = plainEntry(QStringLiteral("lib/libvoice.so"));
    } else {
        replacement = packedEntry(QStringLiteral("lib/libvoice.so.gz"), QStringLiteral("lib/libvoice.so"),
                         content);
        QByteArray packed = ReleaseBuilder::gzip(content);
        // corrupt damages one byte of the compressed stream. md5 keeps the stream intact but
        // expects the MD5 of other bytes, so only the signature check fails.
        if (failure == QLatin1String("corrupt"))
            packed[10] = char(0x07);
        else
            replacement.unzippedMd5 = TestFiles::md5Hex("something else");
        QVERIFY(TestFiles::writeFile(s.downloaded(replacement.fileName), packed));
    }
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("lib/libvoice.so")), "libvoice 1"));
    // An unrelated neighbour, so the snapshot also shows nothing else in lib/ changed.
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("lib/other.so")), "other"));
    const auto before = TreeSnapshot::of(s.install);

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    QSignalSpy messages(task.data(), &TaskSpecification::message);
    QVERIFY(runToEnd(task.data()));

    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // Fills the SOURCE and DEST placeholders with the absolute download and installed paths,
    // working on a copy of the row's text.
    const QString message =
        QString(expectedMessage)
            .replace(QStringLiteral("SOURCE"), s.downloaded(replacement.fileName))
            .replace(QStringLiteral("DEST"), s.installed(QStringLiteral("lib/libvoice.so")));
    QVERIFY2(texts(messages).contains(message), qPrintable(texts(messages).join(u'|')));
    // The previous file is back under its own name, and nothing new is left.
    QCOMPARE(TreeSnapshot::of(s.install), before);
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("lib/libvoice.so"))),
             QByteArray("libvoice 1"));
    // Nothing is queued, handed on or kept, so a list-level undo would find nothing of this task.
    QVERIFY(s.deleteList.isEmpty());
    QVERIFY(s.listJournal.isEmpty());
    QVERIFY(task->getRollbackList().isEmpty());
}

void TestFileReplaceTaskSpecification::oldCopyQueuedForDeletion_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QList<QString>>("queued");
    // The updater's own old copy is not queued.
    QTest::newRow("the updater itself") << "update" << QList<QString> {};
    // Neither is that of a library the updater has loaded, named here libQtCore.so.4.
    QTest::newRow("a library the updater has loaded") << "libQtCore.so.4" << QList<QString> {};
    // Ordinary files queue their _old_ name, keeping their directory.
    QTest::newRow("an ordinary plugin")
        << "plugins/voice.so" << QList<QString> { QStringLiteral("plugins/_old_voice.so") };
    QTest::newRow("an ordinary file at the top") << "readme.txt"
                                                 << QList<QString> { QStringLiteral("_old_readme.txt") };
}

void TestFileReplaceTaskSpecification::oldCopyQueuedForDeletion()
{
    QFETCH(QString, fileName);
    QFETCH(QList<QString>, queued);
    Setup s;
    const FileReplaceSpecification replacement = plainEntry(fileName);
    QVERIFY(TestFiles::writeFile(s.downloaded(fileName), "new"));
    QVERIFY(TestFiles::writeFile(s.installed(fileName), "old"));

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    QVERIFY(runToEnd(task.data()));
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(s.deleteList, queued);
    // Either way the old copy is still there after this step.
    QCOMPARE(TestFiles::readFile(s.installed(replacement.oldDestFileName())), QByteArray("old"));
}

void TestFileReplaceTaskSpecification::permissions_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("umask");
    QTest::addColumn<bool>("packed");
    QTest::addColumn<int>("mode");
    // The installed file is writable by everybody and executable by nobody: none of its bits
    // carry over. A permissive umask gives no write permission to anyone else either.
    QTest::newRow("client binary") << "cv3client_linux_amd64" << 0 << false << 0755;
    // Libraries named .so or .so followed by one number get 0755.
    QTest::newRow("library with version suffix so.4") << "lib/libfoo.so.4" << 0 << false << 0755;
    QTest::newRow("library with suffix so") << "lib/libfoo.so" << 0 << false << 0755;
    QTest::newRow("launcher script") << "cv3client_runscript.sh" << 0 << false << 0755;
    QTest::newRow("updater, unpacked") << "update" << 0 << true << 0755;
    // A longer suffix such as .so.4.8, or a complete suffix such as .codec.so, does not count as a
    // library name, so the file gets 0644.
    QTest::newRow("complete suffix so.4.8") << "lib/libfoo.so.4.8" << 0 << false << 0644;
    QTest::newRow("complete suffix codec.so") << "plugins/voice.codec.so" << 0 << false << 0644;
    // Name matching is case-sensitive, so Update is an ordinary file.
    QTest::newRow("name differs in case") << "Update" << 0 << false << 0644;
    QTest::newRow("ordinary file") << "readme.txt" << 0 << false << 0644;
    // Unpacking gives the same mode as copying.
    QTest::newRow("ordinary file, unpacked") << "readme.txt" << 0 << true << 0644;
    // What the umask withholds stays withheld.
    QTest::newRow("client binary, private umask") << "cv3client_linux_amd64" << 077 << false << 0700;
    // 0644 & ~077 = 0600.
    QTest::newRow("ordinary file, private umask") << "readme.txt" << 077 << false << 0600;
    // 0755 & ~022 = 0755, so the usual umask takes nothing away.
    QTest::newRow("client binary, usual umask") << "cv3client_linux_amd64" << 022 << false << 0755;
}

void TestFileReplaceTaskSpecification::permissions()
{
    QFETCH(QString, fileName);
    QFETCH(int, umask);
    QFETCH(bool, packed);
    QFETCH(int, mode);
    Setup s;
    const QByteArray payload("payload");
    const FileReplaceSpecification replacement = packed ? packedEntry(fileName + ".gz", fileName, payload) : plainEntry(fileName);
    QVERIFY(packed ? TestFiles::writeGzip(s.downloaded(replacement.fileName), payload)
                   : TestFiles::writeFile(s.downloaded(replacement.fileName), payload));
    // A download made under a permissive umask.
    QVERIFY(::chmod(QFile::encodeName(s.downloaded(replacement.fileName)).constData(), 0666) == 0);
    QVERIFY(QDir().mkpath(QFileInfo(s.installed(fileName)).path()));
    QVERIFY(TestFiles::writeFile(s.installed(fileName), "old"));
    // The replaced file is 0666: it has no execute bit to keep and write bits for everyone that
    // must not survive.
    QVERIFY(::chmod(QFile::encodeName(s.installed(fileName)).constData(), 0666) == 0);

    // The umask is set only around the run; ended is captured so the umask is restored before any
    // QVERIFY can return early.
    const mode_t previous = ::umask(mode_t(umask));
    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    const bool ended = runToEnd(task.data());
    ::umask(previous);
    QVERIFY(ended);
    QCOMPARE(task->getState(), TaskSpecification::Finished);

    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(s.installed(fileName)).constData(), &st), 0);
    // Only the permission and special bits are compared, masked with 07777.
    QCOMPARE(int(st.st_mode & 07777), mode);
}

// A program the release does not name (a helper binary, a script) is still a program after the
// update: the new file keeps the executable bits of the regular file it replaces, whichever way
// it comes (copied download, unpacked download, prepared file moved into place, file rebuilt from
// a patch), less the umask and never writable by group or others. A new file, or one that
// replaces a link, gets what its name gives it.
void TestFileReplaceTaskSpecification::replacedFileKeepsExecutableBits_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("installed"); // "none", "link" (to a 0755 file) or the octal mode
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("mode");

    // One table row: the installed file's form, the umask in force and the mode the new file must
    // end with.
    struct Case {
        const char* installed;
        int umask;
        int mode;
    };
    // The expected modes are 0644 plus the execute bits of the old regular file, less the umask.
    // For example, 0700 with umask 022 gives 0644 | 0100 = 0744, and with 077 gives 0744 & ~077 =
    // 0700. 0775 gives 0755, because only execute bits are taken.
    const Case cases[] = {
        { "755", 022, 0755 },  { "755", 077, 0700 },
        { "700", 022, 0744 },  { "700", 077, 0700 },
        { "644", 022, 0644 },  { "644", 077, 0600 },
        // Group write is never kept, whatever the umask.
        { "775", 022, 0755 },  { "775", 077, 0700 },  { "775", 0, 0755 },
        // Nor set-id bits.
        { "6755", 022, 0755 },
        { "none", 022, 0644 }, { "none", 077, 0600 },
        // A link's target is somebody else's file: its mode says nothing about ours.
        { "link", 022, 0644 },
    };
    // Each of the thirteen cases runs for all four ways the new file can come: 4 × 13 = 52 rows.
    for (const char* way : { "copy", "unpack", "prepared", "rebuilt" }) {
        for (const Case& c : cases) {
            // Row names print the umask in octal, such as umask 022.
            QTest::addRow("%s, installed %s, umask %03o", way, c.installed, c.umask)
                << QString::fromLatin1(way) << QString::fromLatin1(c.installed) << c.umask << c.mode;
        }
    }
}

void TestFileReplaceTaskSpecification::replacedFileKeepsExecutableBits()
{
    QFETCH(QString, way);
    QFETCH(QString, installed);
    QFETCH(int, umask);
    QFETCH(int, mode);
    Setup s;
    const QString name = QStringLiteral("bin/tool");
    const QByteArray content = "#!/bin/sh\necho 2\n";
    // Only the unpack way uses a packed entry. The rebuilt way writes no download at all, only the
    // rebuilt source.
    FileReplaceSpecification entry = way == QLatin1String("unpack")
                                         ? packedEntry(name + QStringLiteral(".gz"), name, content)
                                         : plainEntry(name);
    if (way == QLatin1String("unpack")) {
        QVERIFY(TestFiles::writeGzip(s.downloaded(entry.fileName), content));
    } else if (way == QLatin1String("rebuilt")) {
        entry.sourceFile = QStringLiteral(".corvela_deltas/rebuilt/") + name;
        QVERIFY(TestFiles::writeFile(s.downloaded(entry.sourceFile), content));
    } else {
        QVERIFY(TestFiles::writeFile(s.downloaded(entry.fileName), content));
    }
    if (way == QLatin1String("prepared")) {
        // Prepared earlier, with the mode of that moment: the replacement decides it again.
        entry.preparedFile = QStringLiteral(".corvela_prepared/") + name;
        QVERIFY(TestFiles::writeFile(s.downloaded(entry.preparedFile), content));
        QCOMPARE(::chmod(QFile::encodeName(s.downloaded(entry.preparedFile)).constData(), 0640), 0);
    }
    const QString target = s.installed(name);
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    // A file outside the installation, used as the link's target in the link case.
    const QString elsewhere = s.base.filePath(QStringLiteral("elsewhere"));
    if (installed == QLatin1String("link")) {
        QVERIFY(TestFiles::writeFile(elsewhere, "somebody's program"));
        QCOMPARE(::chmod(QFile::encodeName(elsewhere).constData(), 0755), 0);
        // The installed name becomes a symbolic link to a 0755 file.
        QVERIFY(QFile::link(elsewhere, target));
    } else if (installed != QLatin1String("none")) {
        QVERIFY(TestFiles::writeFile(target, "#!/bin/sh\necho 1\n"));
        // The column's text is parsed in base 8, so a text such as 6755 becomes that mode.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(installed.toUInt(nullptr, 8))), 0);
    }

    const mode_t previous = ::umask(mode_t(umask));
    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(entry, nullptr));
    const bool ended = runToEnd(task.data());
    ::umask(previous);
    QVERIFY(ended);
    QCOMPARE(task->getState(), TaskSpecification::Finished);

    struct stat st;
    // lstat, so a link left at the destination would show up and fail S_ISREG.
    QCOMPARE(::lstat(QFile::encodeName(target).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    // Compared as octal strings so that a mismatch prints readable modes.
    QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(mode, 8));
    QCOMPARE(TestFiles::readFile(target), content);
    if (way == QLatin1String("prepared"))
        QVERIFY(!QFileInfo::exists(s.downloaded(entry.preparedFile))); // moved, not copied
    // The set-aside file is untouched: a rollback puts back exactly what was there.
    if (installed == QLatin1String("link")) {
        // The set-aside name is still the same link, and its target still has 0755.
        QCOMPARE(QFileInfo(s.installed(entry.oldDestFileName())).symLinkTarget(), elsewhere);
        QCOMPARE(::stat(QFile::encodeName(elsewhere).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0755);
    } else if (installed != QLatin1String("none")) {
        QCOMPARE(::lstat(QFile::encodeName(s.installed(entry.oldDestFileName())).constData(), &st), 0);
        // The set-aside regular file keeps the exact mode it had, special bits included.
        QCOMPARE(QString::number(st.st_mode & 07777, 8), installed);
    }
}

// The installed updater, client and libraries run as the user who updates; whoever else can
// rewrite one of them runs code as that user.
void TestFileReplaceTaskSpecification::anotherUserCannotRewriteInstalledFiles()
{
    // Empty when another user can be used; otherwise the text is the reason for skipping.
    const QString unavailable = OtherUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    Setup s;
    const QStringList names { "update", "cv3client_linux_amd64", "lib/libfoo.so", "readme.txt" };
    // Installs under umask 0, the most permissive case. The modes alone must still deny other
    // users write access.
    const mode_t previous = ::umask(0);
    for (const QString& name : names) {
        QVERIFY(TestFiles::writeFile(s.downloaded(name), "new " + name.toUtf8()));
        QVERIFY(QDir().mkpath(QFileInfo(s.installed(name)).path()));
        QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(plainEntry(name), nullptr));
        QVERIFY(runToEnd(task.data()));
        QCOMPARE(task->getState(), TaskSpecification::Finished);
    }
    ::umask(previous);
    // Must succeed before the other user's attempt, so that user can reach the files in lib/ as
    // well.
    QVERIFY(OtherUser::openWayTo(s.installed("lib")));

    QStringList paths;
    for (const QString& name : names)
        paths << s.installed(name);
    QByteArray written;
    // The script runs as the other user and opens each path for reading and writing. It prints
    // each path it managed to write, and skips those refused with PermissionError. Exit status 0
    // with no output means every attempt was refused.
    QCOMPARE(OtherUser::run(QStringLiteral(
        "import sys\n"
        "for path in sys.argv[1:]:\n"
        "    try:\n"
        "        open(path, 'r+b').write(b'evil')\n"
        "        print(path)\n"
        "    except PermissionError:\n"
        "        pass\n"), paths, &written), 0);
    QCOMPARE(written, QByteArray());
    // Each file still holds exactly what was installed.
    for (const QString& name : names)
        QCOMPARE(TestFiles::readFile(s.installed(name)), "new " + name.toUtf8());
}

// Someone who may add names to the installation's directory plants a link under the "_old_" name,
// pointing where the user keeps something. Setting the installed file aside must not pour it there.
void TestFileReplaceTaskSpecification::linkPlantedAtOldNameIsNotFollowed()
{
    const QString unavailable = OtherUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    Setup s;
    QTemporaryDir elsewhere;
    // victim does not exist beforehand, so any file appearing there would show the link was
    // followed.
    const QString victim = elsewhere.filePath("autostart.desktop");
    const FileReplaceSpecification replacement = plainEntry(QStringLiteral("voice.so"));
    QVERIFY(TestFiles::writeFile(s.downloaded(replacement.fileName), "voice 2"));
    QVERIFY(TestFiles::writeFile(s.installed(replacement.fileName), "voice 1"));
    // The installation's directory is shared with the other user so that user can place the link
    // there.
    QVERIFY(OtherUser::shareDirectory(s.install));
    QVERIFY(OtherUser::plantLink(victim, s.installed(replacement.oldDestFileName())));

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    QVERIFY(runToEnd(task.data()));
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QVERIFY(!QFileInfo::exists(victim));
    QCOMPARE(TestFiles::readFile(s.installed(replacement.fileName)), QByteArray("voice 2"));
    // The set-aside name is now a regular file holding voice 1, not the planted link.
    QVERIFY(!QFileInfo(s.installed(replacement.oldDestFileName())).isSymLink());
    QCOMPARE(TestFiles::readFile(s.installed(replacement.oldDestFileName())), QByteArray("voice 1"));
}

void TestFileReplaceTaskSpecification::userCancelBeforeTheLastStepUndoes()
{
    Setup s;
    const FileReplaceSpecification replacement = plainEntry(QStringLiteral("voice.so"));
    QVERIFY(TestFiles::writeFile(s.downloaded(replacement.fileName), "voice 2"));
    QVERIFY(TestFiles::writeFile(s.installed(replacement.fileName), "voice 1"));
    const auto before = TreeSnapshot::of(s.install);

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    task->execute();
    // The installed file has been moved aside; the copy has not started yet.
    TaskSpecification* rename = task->getAllSubTasks().first();
    // Cancels when the rename finishes. Copy and install have not run, so the last subtask stays
    // Idle.
    connect(rename, &TaskSpecification::finished, task.data(), &TaskSpecification::userCanceled);
    QVERIFY(QTest::qWaitFor([&] { return task->getState() > TaskSpecification::Running; }));

    QCOMPARE(task->getState(), TaskSpecification::UserCanceled);
    QCOMPARE(task->getAllSubTasks().last()->getState(), TaskSpecification::Idle);
    // The rename is undone, and no staging file is left.
    QCOMPARE(TreeSnapshot::of(s.install), before);
    QVERIFY(s.listJournal.isEmpty());
    QVERIFY(s.deleteList.isEmpty());
}

void TestFileReplaceTaskSpecification::userCancelDuringTheLastStepCompletes()
{
    Setup s;
    const FileReplaceSpecification replacement = plainEntry(QStringLiteral("voice.so"));
    QVERIFY(TestFiles::writeFile(s.downloaded(replacement.fileName), "voice 2"));
    QVERIFY(TestFiles::writeFile(s.installed(replacement.fileName), "voice 1"));

    QScopedPointer<FileReplaceTaskSpecification> task(s.makeTask(replacement, nullptr));
    // The install step waits behind a job that holds the durable queue until it is let go.
    QSemaphore gate;
    task->execute();
    const QList<TaskSpecification*> subTasks = task->getAllSubTasks();
    // With the file installed and no leftover, the chain is rename, copy, install, so the copy is
    // second from last.
    TaskSpecification* copy = subTasks.at(subTasks.size() - 2);
    TaskSpecification* install = subTasks.last();
    // The posted job blocks on the semaphore until release below. Posted as the copy finishes, it
    // is queued ahead of the install step's own queued work.
    connect(copy, &TaskSpecification::finished, this, [&gate] {
        DurableQueue::instance()->post(nullptr, [&gate] { gate.acquire(); }, [] {});
    });
    // The install step is already running when the cancel comes.
    QVERIFY(QTest::qWaitFor([&] { return install->getState() == TaskSpecification::Running; }));
    // Cancel is requested before the gate opens, so the install step is still waiting when the
    // request arrives.
    task->userCanceled();
    gate.release();
    QVERIFY(QTest::qWaitFor([&] { return task->getState() > TaskSpecification::Running; }));

    // A cancel during the last step lets it complete, with the new content, both journal entries
    // and the queued old copy.
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(s.installed(replacement.fileName)), QByteArray("voice 2"));
    QCOMPARE(s.listJournal.size(), 2);
    QCOMPARE(s.deleteList, QList<QString> { QStringLiteral("_old_voice.so") });
}

void TestFileReplaceTaskSpecification::lateUndoOfAnEarlierExecutionIsIgnored()
{
    // The first execution fails (no download) and undoes itself on the durable queue; that
    // undo's result arrives only while the second execution, with the download there, runs.
    Setup s;
    QVERIFY(TestFiles::writeFile(s.installed(QStringLiteral("bin/data.pak")), "old"));
    // There is no download yet, so the first execution's copy fails.
    WatchedReplace task(plainEntry(QStringLiteral("bin/data.pak")), &s.deleteList, &s.listJournal,
                        &s.configuration, nullptr, 0.5);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    std::optional<DurableQueueGate> first;
    // The gate is created at subtasksDone, ahead of the undo the failure queues.
    task.beforeEnd = [&first] { first.emplace(); };
    task.execute();
    QTRY_VERIFY(first.has_value());
    task.beforeEnd = nullptr;
    // Releases the first gate and waits for the queue to drain before resetting.
    first->open();
    DurableQueue::instance()->waitForIdle();
    // Makes the task executable again and drops the first execution's subtasks.
    task.reset();
    // The dropped subtasks wait for the queue when they are deleted: gone before it is held.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The download now exists, so the second execution can succeed.
    QVERIFY(TestFiles::writeFile(s.downloaded(QStringLiteral("bin/data.pak")), "new"));
    // Created before execute, so the second execution's first queued work is held.
    DurableQueueGate second;
    task.execute();

    QVERIFY(second.waitReached());
    // The late result of the first execution neither ended the task nor emitted finished or
    // canceled.
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(canceled.count(), 0);

    second.open();
    QTRY_VERIFY(task.getState() > TaskSpecification::Running);
    // The second execution ends Finished with the new content and still no cancel.
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(TestFiles::readFile(s.installed(QStringLiteral("bin/data.pak"))), QByteArray("new"));
}

// Runs the slots under a QCoreApplication, whose event loop serves queued signals, qWaitFor and
// deferred deletes.
QTEST_GUILESS_MAIN(TestFileReplaceTaskSpecification)
#include "tst_filereplacetaskspecification.moc"
