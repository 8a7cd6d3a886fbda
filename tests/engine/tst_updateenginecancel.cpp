#include <QtTest>

#include <QEventLoop>
#include <QTemporaryDir>

#include "app/configuration.h"
#include "engine/updateengine.h"
#include "support/enginerun.h"
#include "support/faulthttpserver.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

using TestFiles::pattern;

// A run cancelled through the engine's slot called directly, outside any event loop, at each step
// it can be held in, while whoever hears of the end runs an event loop of its own (as the window's
// "Update cancelled" box does). The run must end as cancelled, once, and leave the installation
// as it was.
class TestUpdateEngineCancel : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void cancelCalledDirectly_data();
    void cancelCalledDirectly();

private:
    InstallSandbox* sandbox = nullptr;
    QString install;
};

void TestUpdateEngineCancel::init()
{
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    install = sandbox->installDir();
}

void TestUpdateEngineCancel::cleanup()
{
    delete sandbox;
    sandbox = nullptr;
}

void TestUpdateEngineCancel::cancelCalledDirectly_data()
{
    // What holds the step: "mirror" (a served path held open, the step waits for it), "digest" (a
    // large installed file the plan digests) or "unpack" (two large packed files); the message the
    // step starts with; a message of the next step, which must not have come before the cancel.
    QTest::addColumn<QString>("hold");
    QTest::addColumn<QString>("stalledPath");
    QTest::addColumn<QString>("stepMessage");
    QTest::addColumn<QString>("laterMessage");

    QTest::newRow("product ini download")
        << "mirror" << "/2/client_linux_amd64.ini" << "Download / check product ini" << "Compiling download and replace list";
    QTest::newRow("delta index probe")
        << "mirror" << "/2/client_linux_amd64.delta.ini" << "Download / check product ini" << "Compiling download and replace list";
    QTest::newRow("plan") << "digest" << QString() << "Compiling download and replace list" << "Downloading files";
    QTest::newRow("downloads") << "mirror" << "/2/client/lib/libvoice.so.4"
                               << "Downloading files" << "Starting file updates";
    // Two large packed files: the first is still being unpacked ahead when the downloads are
    // through (the wait for it), the second is left to the replacement, which unpacks it itself.
    QTest::newRow("preparation wait") << "unpack" << QString() << "Downloading files" << "Starting file updates";
    QTest::newRow("replacement") << "unpack" << QString() << "Starting file updates" << "Starting file deletes";
}

void TestUpdateEngineCancel::cancelCalledDirectly()
{
    QFETCH(QString, hold);
    QFETCH(QString, stalledPath);
    QFETCH(QString, stepMessage);
    QFETCH(QString, laterMessage);

    QVERIFY(TestFiles::writeFiles(install, { { "cv3client_linux_amd64", "old client" }, { "readme.txt", "old readme\n" } }));
    const bool planStep = hold == QLatin1String("digest");
    const bool unpackSteps = hold == QLatin1String("unpack");
    if (planStep) {
        // Sparse: no disk, but a while to digest, longer than the test needs to get control back.
        QFile big(install + "/big.bin");
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(qint64(128) << 20));
        big.close();
    }
    QTemporaryDir releaseRoot;
    QVERIFY(releaseRoot.isValid());
    ReleaseBuilder release(releaseRoot.path(), 2);
    release.addFile("client", "cv3client_linux_amd64", pattern(70000, 'c'));
    release.addFile("client", "readme.txt", "new readme\n");
    release.addFile("client", "lib/libvoice.so.4", pattern(120000, 'v'));
    if (planStep)
        release.addFile("client", "big.bin", "new content\n");
    if (unpackSteps) {
        release.addCompressed("client", "first.bin.gz", QByteArray(96 << 20, 'a'), "first.bin");
        release.addCompressed("client", "second.bin.gz", QByteArray(96 << 20, 'b'), "second.bin");
    }
    QVERIFY(release.write());

    FaultHttpServer mirror;
    QVERIFY(mirror.listen());
    const QMap<QString, QByteArray> served = release.servedFiles();
    for (auto it = served.begin(); it != served.end(); ++it)
        mirror.setReply(it.key(), FaultHttpServer::Reply::ok(it.value()));
    if (hold == QLatin1String("mirror"))
        mirror.setReply(stalledPath, FaultHttpServer::Reply::stall(served.value(stalledPath, "x"), 0));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { mirror.url() }));
    const QMap<QString, QString> before = TreeSnapshot::of(install);

    EngineRun run;
    int endsHeard = 0;
    connect(&run.engine(), &UpdateEngine::updateCanceled, this, [&endsHeard] {
        ++endsHeard;
        // What a modal box does: the first event loop since the run ended, still inside the
        // cancellation's call.
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
    });
    QVERIFY(run.start());
    if (unpackSteps) {
        // These steps are short: the test takes control back at the very signal, not at the next
        // poll. The downloads and the rebuild steps are through once their shares of the
        // progress are in; the wait for the file being unpacked starts at the next event.
        const bool waitStep = stepMessage == QLatin1String("Downloading files");
        QEventLoop reached;
        connect(&run.engine(), &UpdateEngine::updateProgress, &reached, [&](qreal done) {
            if (waitStep && done >= 0.55 - 1e-9)
                reached.quit();
        });
        connect(&run.engine(), &UpdateEngine::message, &reached, [&](const QString& text) {
            if (!waitStep && text == stepMessage)
                reached.quit();
        });
        QTimer::singleShot(20000, &reached, &QEventLoop::quit);
        reached.exec();
        if (waitStep)
            QCoreApplication::processEvents();
    } else if (planStep)
        QTRY_VERIFY_WITH_TIMEOUT(run.messages().contains(stepMessage), 20000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(mirror.stalledCount(), 1, 20000);
    QVERIFY2(run.messages().contains(stepMessage), qPrintable(run.log()));
    QVERIFY2(!run.messages().contains(laterMessage), qPrintable(run.log()));
    if (!run.engine().busy())
        qWarning().noquote() << run.log(); // whole: the failure's own text is cut short
    QVERIFY2(run.engine().busy(), qPrintable(run.log()));

    run.engine().cancelUpdate();
    QVERIFY(run.waitForEnd(30000));
    QVERIFY2(run.canceled(), qPrintable(run.log()));
    QVERIFY(!run.finished());
    QVERIFY(!run.engine().busy());
    QCOMPARE(run.engine().engineState(), UpdateEngine::Canceled);
    QVERIFY(!run.engine().lastRunFailed());
    QVERIFY(run.messages().contains(QStringLiteral("User aborted update")));
    QVERIFY2(!run.messages().contains(laterMessage), qPrintable(run.log()));
    // The released task tree goes from the event loop; nothing of it reports again.
    QTest::qWait(50);
    QCOMPARE(endsHeard, 1);
    QCOMPARE(run.events().count(QStringLiteral("canceled")), 1);

    QMap<QString, QString> after = TreeSnapshot::of(install);
    QMap<QString, QString> expected = before;
    // The session record is the run's, and stays for the next one.
    after.remove("update.ini");
    expected.remove("update.ini");
    QCOMPARE(after, expected);
}

QTEST_GUILESS_MAIN(TestUpdateEngineCancel)
#include "tst_updateenginecancel.moc"
