/*
 * Drives CheckSignatureTaskSpecification through each failure path and each pass path, and checks
 * the exact order of the signals it emits. Recorder turns each signal into one line of text in
 * arrival order, so a single QCOMPARE checks the messages, the checkDone verdict and the final
 * finished or canceled together. Each test calls execute(), which returns with the task still
 * Running. It then spins the event loop with QTRY_* until the verdict has come back. Other tests
 * cover a cancel that lands before the verdict, a restart issued from inside the checkDone slot,
 * and twelve checks running on the thread pool at once.
 */
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>
#include <vector>

#include "crypto/checksignaturetaskspecification.h"
#include "crypto/rsautils.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"

namespace {

// Everything a check task tells its parent, in the order it is told.
class Recorder
{
public:
    // Every connection uses a lambda that captures this, so a Recorder must stay at one address
    // for as long as its task can emit. That is why checksRunInParallel keeps recorders behind
    // unique_ptr.
    explicit Recorder(CheckSignatureTaskSpecification* task)
    {
        QObject::connect(task, &TaskSpecification::message, [this](const QString& m) { events << "message: " + m; });
        QObject::connect(task, &TaskSpecification::error, [this](const QString& m) { events << "error: " + m; });
        QObject::connect(task, &CheckSignatureTaskSpecification::checkDone,
                         [this, task](bool pass, CheckSignatureTaskSpecification* sender) {
                             // The sender is compared with the watched task, so a verdict carrying
                             // some other task's pointer shows up in the log instead of passing as
                             // this task's own.
                             events << QStringLiteral("checkDone %1%2").arg(pass ? "pass" : "fail",
                                                                          sender == task ? "" : " from another task");
                         });
        QObject::connect(task, &TaskSpecification::finished, [this](TaskSpecification*) { events << "finished"; });
        QObject::connect(task, &TaskSpecification::canceled, [this](TaskSpecification*) { events << "canceled"; });
        // Only the last progress value is kept, not logged, so the event comparison does not
        // depend on how many progress updates are sent.
        QObject::connect(task, &TaskSpecification::updateProgress, [this](qreal p) { lastProgress = p; });
    }

    QStringList events;
    // -1 means no updateProgress has arrived; outcomes checks this value only for runs that end in
    // finished.
    qreal lastProgress = -1;
};

// Counts the verdicts that reach the task, so a test knows that a late one has arrived.
class ProbedCheck : public CheckSignatureTaskSpecification
{
public:
    using CheckSignatureTaskSpecification::CheckSignatureTaskSpecification;
    // The counter is raised before forwarding to the base, so it still rises when the base,
    // already canceled, emits nothing for this verdict.
    void runDone(bool pass) override
    {
        ++verdicts;
        CheckSignatureTaskSpecification::runDone(pass);
    }
    int verdicts = 0;
};

} // namespace

class TestCheckSignatureTaskSpecification : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void outcomes_data();
    void outcomes();
    void lateVerdictAfterCancelEmitsNothing();
    void receiverMayResetAndRestartFromCheckDone();
    void checksRunInParallel();

private:
    QString writeFile(const QString& name, const QByteArray& content);
    bool sign(const QString& path);

    QTemporaryDir dir;
};

void TestCheckSignatureTaskSpecification::initTestCase()
{
    QVERIFY(dir.isValid());
    crypt_init();
}

QString TestCheckSignatureTaskSpecification::writeFile(const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    return TestFiles::writeFile(path, content) ? path : QString();
}

bool TestCheckSignatureTaskSpecification::sign(const QString& path)
{
    return ReleaseBuilder::sign(path, ReleaseBuilder::developmentPrivateKey());
}

// The failure table: messages in order, checkDone before the end, and the end by failure mode.
void TestCheckSignatureTaskSpecification::outcomes_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("cancelOnFailure");
    QTest::addColumn<QStringList>("events"); // %1: the checked file, %2: its signature file

    // Every failing path ends with the same "Signature check failed" message and checkDone fail.
    // The lists differ only in what comes before that, and the closing canceled or finished is
    // appended per row from cancelOnFailure.
    const QStringList unopenable = {"message: Could not open file %1 for reading",
                                    "message: Signature check failed for %1", "checkDone fail"};
    const QStringList shortRead = {"message: could not read file %1 correctly",
                                   "message: Signature check failed for %1", "checkDone fail"};
    const QStringList sigMissing = {"message: Could not open file %2 for reading",
                                    "message: Signature check failed for %1", "checkDone fail"};
    const QStringList rejected = {"message: Signature check failed for %1", "checkDone fail"};
    // A passing check ends in finished whatever cancelOnFailure says, so the pass rows do not use
    // end.
    const QStringList passed = {"checkDone pass", "finished"};

    // The seven situations run twice, giving fourteen rows. For example, "digest differs, cancel
    // on failure" expects the two rejected lines followed by canceled.
    for (bool cancel : {false, true}) {
        const QString end = cancel ? QStringLiteral("canceled") : QStringLiteral("finished");
        const auto row = [cancel](const char* name) {
            // newRow returns a reference; returning its address lets each row be filled as
            // *row(...) << ....
            return &QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(name),
                                                                         cancel ? "cancel on failure" : "finish on failure")));
        };
        *row("file cannot be opened") << "missing" << cancel << unopenable + QStringList{end};
        *row("file read short") << "short" << cancel << shortRead + QStringList{end};
        *row("signature file missing") << "unsigned" << cancel << sigMissing + QStringList{end};
        *row("digest differs") << "wrong digest" << cancel << rejected + QStringList{end};
        *row("signature invalid") << "bad signature" << cancel << rejected + QStringList{end};
        *row("MD5 check passes") << "right digest" << cancel << passed;
        *row("RSA check passes") << "signed" << cancel << passed;
    }
}

void TestCheckSignatureTaskSpecification::outcomes()
{
    QFETCH(QString, situation);
    QFETCH(bool, cancelOnFailure);
    QFETCH(QStringList, events);

    const QByteArray content("[bin]\nclient=1\n");
    // The data tag goes into the file name, so each row works on its own file and never sees
    // another row's .sig file in the shared directory.
    QString path = dir.filePath(QStringLiteral("checked-%1.ini").arg(QTest::currentDataTag()));
    QString md5 = TestFiles::md5Hex(content);
    // "short" needs a file whose reported size promises more bytes than it yields. Where the
    // platform offers none, the row is skipped rather than failed.
    if (situation == QLatin1String("short")) {
        path = TestFiles::shortReadingFile();
        if (path.isEmpty())
            QSKIP("no file here whose size promises more than it yields");
    } else if (situation != QLatin1String("missing")) {
        QVERIFY(!writeFile(QFileInfo(path).fileName(), content).isEmpty());
    }
    if (situation == QLatin1String("wrong digest"))
        md5 = TestFiles::md5Hex("[bin]\nclient=2\n");
    // These three rows clear the digest, and their expected events then concern the .sig file, so
    // an empty md5 sends the task to the signature check.
    if (situation == QLatin1String("unsigned") || situation == QLatin1String("bad signature")
        || situation == QLatin1String("signed"))
        md5.clear();
    // Signing uses the development private key, so these rows can only pass if the build embeds
    // the matching public key; otherwise QVERIFY2 stops the row with that reason.
    if (situation == QLatin1String("signed") || situation == QLatin1String("bad signature")) {
        QVERIFY2(TestFiles::builtWithDevelopmentKey(), "the tests link the development key");
        QVERIFY(sign(path));
    }
    // Rewriting the file after signing keeps the old .sig, which no longer matches the changed
    // bytes, so the signature check rejects it.
    if (situation == QLatin1String("bad signature"))
        QVERIFY(!writeFile(QFileInfo(path).fileName(), content + "# appended after signing\n").isEmpty());

    // The 0.2 passed here is the progress value expected once the task finishes.
    CheckSignatureTaskSpecification task(path, md5, cancelOnFailure, nullptr, 0.2);
    Recorder recorder(&task);
    task.execute();
    // execute only starts the check, and the verdict returns through the event loop. So the task
    // is still Running here, and QTRY_VERIFY spins events until it leaves that state.
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);

    QStringList expected;
    for (const QString& e : events)
        expected << QString(e).replace("%1", path).replace("%2", path + ".sig");
    QCOMPARE(recorder.events, expected);
    const bool ended = expected.last() == QLatin1String("finished");
    // A failure with cancelOnFailure ends in ErrorCanceled and everything else in Finished; which
    // one is read off the last expected event.
    QCOMPARE(task.getState(), ended ? TaskSpecification::Finished : TaskSpecification::ErrorCanceled);
    if (ended)
        QCOMPARE(recorder.lastProgress, 0.2);
}

void TestCheckSignatureTaskSpecification::lateVerdictAfterCancelEmitsNothing()
{
    const QString path = writeFile(QStringLiteral("late.bin"), "late");
    // Comparing against the digest of other bytes guarantees a failing verdict, which would
    // normally emit a message and checkDone fail.
    ProbedCheck task(path, TestFiles::md5Hex("something else"), false, nullptr, 1.0);
    Recorder recorder(&task);
    task.execute();
    // Cancelled by its parent before the verdict can reach it through the event loop.
    task.userCancel();
    // Waiting for verdicts == 1 proves the late verdict did reach the task, and the event list
    // below proves it added nothing after canceled.
    QTRY_COMPARE(task.verdicts, 1);
    QCOMPARE(recorder.events, QStringList{"canceled"});
    QCOMPARE(task.getState(), TaskSpecification::UserCanceled);
}

// A parent may reset and restart the check from its checkDone slot (the downloads retry that
// way); the verdict of the first execution must not end the second one.
void TestCheckSignatureTaskSpecification::receiverMayResetAndRestartFromCheckDone()
{
    const QByteArray good("good content");
    const QString path = writeFile(QStringLiteral("retried.bin"), "broken content");
    CheckSignatureTaskSpecification task(path, TestFiles::md5Hex(good), false, nullptr, 1.0);
    // attempts limits the retry to one, so a second failure returns instead of restarting forever.
    int attempts = 0;
    connect(&task, &CheckSignatureTaskSpecification::checkDone, this,
            [&](bool pass, CheckSignatureTaskSpecification* check) {
                if (pass || ++attempts > 1)
                    return;
                QVERIFY(!writeFile(QStringLiteral("retried.bin"), good).isEmpty());
                // reset runs before execute, from inside the slot that is still handling the first
                // verdict.
                check->reset();
                check->execute();
            });
    // The Recorder connects after the retry lambda. For the first verdict, the restart has
    // therefore already been issued when "checkDone fail" is logged, and the second verdict still
    // arrives later through the event loop.
    Recorder recorder(&task);
    task.execute();
    QTRY_COMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(recorder.events, (QStringList{"message: Signature check failed for " + path, "checkDone fail",
                                           "checkDone pass", "finished"}));
    // Nothing of the first execution is left to arrive.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    // waitForDone lets every pool job finish, and processEvents delivers anything they queued, so
    // a stray verdict from the first run would appear here as a fifth event.
    QCOMPARE(recorder.events.size(), 4);
}

// As during a download of many files: several checks on the pool at once, each with its own verdict.
void TestCheckSignatureTaskSpecification::checksRunInParallel()
{
    QVERIFY2(TestFiles::builtWithDevelopmentKey(), "the tests link the development key");
    // unique_ptr keeps each task and each Recorder at a fixed address while the vectors grow,
    // since the Recorder lambdas capture both pointers.
    std::vector<std::unique_ptr<CheckSignatureTaskSpecification>> tasks;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < 12; ++i) {
        const QByteArray content = QByteArray("file ") + QByteArray::number(i);
        const QString path = writeFile(QStringLiteral("parallel-%1").arg(i), content);
        // Files with i = 0, 4, 8 are checked against the digest of other bytes and fail. Files
        // with i = 1, 5, 9 are signed and checked by signature. The other six pass by MD5.
        QString md5 = TestFiles::md5Hex(i % 4 == 0 ? "other" : content);
        if (i % 4 == 1) {
            md5.clear();
            QVERIFY(sign(path));
        }
        // cancelOnFailure is false, so the failing checks also end in Finished, which lets one
        // wait loop cover all twelve tasks.
        tasks.push_back(std::make_unique<CheckSignatureTaskSpecification>(path, md5, false, nullptr, 1.0));
        recorders.push_back(std::make_unique<Recorder>(tasks.back().get()));
    }
    // All tasks are started before any is awaited, so their checks overlap.
    for (auto& task : tasks)
        task->execute();
    for (auto& task : tasks)
        QTRY_COMPARE(task->getState(), TaskSpecification::Finished);
    for (int i = 0; i < 12; ++i) {
        const QString verdict = i % 4 == 0 ? QStringLiteral("checkDone fail") : QStringLiteral("checkDone pass");
        // Each recorder must hold its own task's verdict; on failure, the message prints that
        // recorder's whole log.
        QVERIFY2(recorders[i]->events.contains(verdict), qPrintable(recorders[i]->events.join(" | ")));
    }
}

// The GUI-less main still provides the event loop that QTRY_* spins.
QTEST_GUILESS_MAIN(TestCheckSignatureTaskSpecification)
#include "tst_checksignaturetaskspecification.moc"
