#include <QtTest>

#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QLocalSocket>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTranslator>

#include "app/configuration.h"
#include "app/runlog.h"
#include "app/singleinstancechecker.h"
#include "engine/updateengine.h"
#include "fileops/journal/replacejournal.h"
#include "fileops/journal/rollbackdatalist.h"
#include "support/faulthttpserver.h"
#include "support/mirrorsini.h"
#include "support/modalanswerer.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/udpresponder.h"
#include "ui/mainwindow.h"
#include "ui/urlclicklabel.h"

// Receives what a label hands to the desktop, in place of a browser.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    // Every URL handed over, in arrival order; init clears it so each test sees only its own
    // clicks.
    QList<QUrl> opened;

public slots:
    // setUrlHandler names this method as "open", so it must remain a slot for QDesktopServices to
    // reach it.
    void open(const QUrl& url) { opened.append(url); }
};

// The window against a real engine: runs go to a real HTTP mirror on loopback whose product ini
// never arrives, so a run stays busy until it is cancelled.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void layout();
    void initialState();
    void detailsShowsLogAndScrollsToEnd();
    void logLinesArePlainText();
    void downloadLabels_data();
    void downloadLabels();
    void progressBar_data();
    void progressBar();
    void channelLabel_data();
    void channelLabel();
    void activationMessageRaisesWindow();

    void closeWhileIdleEndsAtOnce();
    void closeDuringRunAnsweredNo();
    void closeDuringRunAnsweredYesQuits();
    void closeDuringFinalCleanupAnsweredYesQuits();
    void secondCloseDuringCancellationIsIgnored();
    void runEndingWhileAskingClosesWindow();
    void restartAfterCancelStartsNewRun();
    void cancelCalledDirectly_data();
    void cancelCalledDirectly();
    void autoStartTakesPathOfClick();
    void failedInitializationIsFatal();
    void errorIsLoggedAndShown();
    void fatalErrorEndsWithTwo();
    void fatalConfigErrorEndsWithOne();
    void configFailureOfARunEndsWithTwo();
    void startCorvelaLaunchesClientAndCloses();

    void exitStatusTellsTheLastRun_data();
    void exitStatusTellsTheLastRun();
    void runLogHoldsEveryLineOfTheWindow();
    void withoutLogFileTheWindowSaysWhyOnce();
    void recoveryAtStartIsLoggedBeforeAnyRun();

    void bannerArrivesAndLinksToPage();
    void bannerBodyThatIsNoPictureChangesNothing();
    void bannerClickBeforePictureOpensNothing();

    void germanTexts();

private:
    // Builds the window from *config and stores both the window and its engine in the fixture;
    // cleanup deletes the window that this stored.
    MainWindow* makeWindow();
    // Leaves a run busy and parked on the stalled product ini request, ready for close and cancel
    // tests.
    void startRun();
    // One run to its end from a click on the start button: "fail" (the mirror has no product
    // ini), "cancel" (cancelled while the product ini is on its way) or "succeed".
    void runTo(const QString& end);
    // The mirror serves release 7 (iniPath()), which installs the one file.
    bool serveRelease(const QString& name, const QByteArray& content);
    QString runLogPath() const { return window->findChild<RunLog*>()->path(); }
    // Static because it touches only the application; 15 s is the default limit before the
    // watchdog ends the loop.
    static int runEventLoop(int watchdogMs = 15000);
    // Finds a descendant of the window by type and object name; yields null when there is none,
    // which the QVERIFY2 checks in layout rely on.
    template<typename T> T* child(const char* name) const { return window->findChild<T*>(QLatin1String(name)); }
    // Lines appear joined by '\n', which later tests use to split the pane back into lines.
    QString log() const { return child<QTextEdit>("outputTextEdit")->toPlainText(); }
    // Matches the clientType and clientVersion that init sets, so it is the path a run asks the
    // mirror for first.
    QString iniPath() const { return QStringLiteral("/7/client_linux_amd64.ini"); }

    QTemporaryDir tempRoot; // TMPDIR of this process: the runs' temporary directories go here
    // Created in init and deleted in cleanup, so each test starts with an empty installation.
    QTemporaryDir* install = nullptr;
    FaultHttpServer* mirror = nullptr;
    // Answers the window's banner query; its port becomes config->bannerPort in init.
    UdpResponder* updateHost = nullptr;
    Configuration* config = nullptr;
    MainWindow* window = nullptr;
    UpdateEngine* engine = nullptr;
    // A member rather than per test, because the https handler pointing at it is installed once
    // for the whole test case.
    UrlSink sink;
};

// Renders a solid-colour image and encodes it as PNG into a byte array through a QBuffer, giving
// the banner tests a real picture body of a known size.
static QByteArray pngOfSize(const QSize& size, const QColor& colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void TestMainWindow::initTestCase()
{
    QVERIFY(tempRoot.isValid());
    // Set before any window exists, so every run's temporary directory lands under tempRoot and
    // vanishes with it.
    qputenv("TMPDIR", QFile::encodeName(tempRoot.path()));
    // The windows' run logs go here, not into the state directory of whoever runs the tests.
    qputenv("XDG_STATE_HOME", QFile::encodeName(tempRoot.filePath("state")));
    // From here on, QDesktopServices::openUrl on an https URL calls sink.open instead of starting
    // a browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
}

void TestMainWindow::cleanupTestCase()
{
    // Removed before sink is destroyed, so the handler never points at a dead object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void TestMainWindow::init()
{
    sink.opened.clear();
    // A new directory per test; its path becomes the app root, so mirrors.ini, update.ini and
    // installed files are all read from here.
    install = new QTemporaryDir;
    QVERIFY(install->isValid());
    Configuration::setAppRootPath(install->path());
    mirror = new FaultHttpServer;
    QVERIFY(mirror->listen());
    // The product ini never completes, so any run started against this mirror stays busy until it
    // is cancelled; tests that need a full run override this reply through serveRelease.
    mirror->setReply(iniPath(), FaultHttpServer::Reply::stall("[files]\n", 0));
    // The mirror list names only this loopback server, so no run reaches the network.
    QVERIFY(MirrorsIni::writeHttp(install->filePath("mirrors.ini"), { mirror->url() }));
    {
        // Scoped so that QSettings writes the file on destruction, before any window reads it.
        QSettings ini(install->filePath("update.ini"), QSettings::IniFormat);
        ini.setValue("update/host", "127.0.0.1");
    }
    // Starts with an empty reply, so by default no banner is offered; bannerArrivesAndLinksToPage
    // replaces it.
    updateHost = new UdpResponder(QByteArray(), true);
    config = new Configuration;
    config->clientType = QStringLiteral("client_linux_amd64");
    // Version 7 is also the release that serveRelease builds and the "7" in iniPath.
    config->clientVersion = 7;
    config->bannerPort = updateHost->port();
}

void TestMainWindow::cleanup()
{
    // The window goes first because it was built from *config; engine is only cleared, since it is
    // the window's child and is freed with it.
    delete window;
    window = nullptr;
    engine = nullptr;
    delete config;
    config = nullptr;
    delete updateHost;
    updateHost = nullptr;
    delete mirror;
    mirror = nullptr;
    delete install;
    install = nullptr;
    // Clears the app root so nothing later points at the deleted installation.
    Configuration::setAppRootPath(QString());
}

MainWindow* TestMainWindow::makeWindow()
{
    window = new MainWindow(*config);
    // Found by type, so the tests drive exactly the engine the window listens to.
    engine = window->findChild<UpdateEngine*>();
    return window;
}

void TestMainWindow::startRun()
{
    // click() runs the slot synchronously, which is why busy() already holds on the next line.
    child<QPushButton>("startButton")->click();
    QVERIFY(engine->busy());
    // QTRY because the request reaches the mirror only through the event loop; exactly one stalled
    // request proves the run is parked at the product ini.
    QTRY_COMPARE(mirror->stalledCount(), 1);
}

// Runs the application's event loop, as main does, until the window ends it (or the watchdog).
int TestMainWindow::runEventLoop(int watchdogMs)
{
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // 99 is a value no test expects, so a hang shows as a failed comparison instead of blocking
    // the suite.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(watchdogMs);
    // Returns whatever code the window passes to exit; tests schedule their trigger with a zero
    // timer first so it fires inside this loop.
    return QCoreApplication::exec();
}

void TestMainWindow::layout()
{
    makeWindow();
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Corvela 3 Client Update"));
    // Object names that other code finds the widgets by; each must exist as a QLabel.
    const char* labels[] = { "cv3Label", "copyrightLabel", "versionLabel", "downloadSpeedLabel",
                             "totalSizeLabel", "label_6", "totalTotalSizeLabel" };
    for (const char* name : labels)
        QVERIFY2(child<QLabel>(name), name);
    for (const char* name : { "corvelaLabel", "banner" })
        QVERIFY2(child<UrlClickLabel>(name), name);
    QVERIFY(window->findChild<QVBoxLayout*>("verticalLayout"));
    QVERIFY(window->findChild<QGridLayout*>("gridLayout"));
    QVERIFY(window->findChild<QHBoxLayout*>("horizontalLayout_3"));
    QVERIFY(window->findChild<QHBoxLayout*>("horizontalLayout"));

    // SetFixedSize makes the layout pin minimum and maximum size, checked on the shown window
    // below.
    QCOMPARE(window->layout()->sizeConstraint(), QLayout::SetFixedSize);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->minimumSize(), window->maximumSize()); // the user cannot resize it

    auto* banner = child<UrlClickLabel>("banner");
    QCOMPARE(banner->size(), QSize(468, 60));
    QCOMPARE(banner->minimumSize(), QSize(468, 60));
    QCOMPARE(banner->maximumSize(), QSize(468, 60));
    QCOMPARE(banner->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(banner->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QVERIFY(banner->hasScaledContents());
    QCOMPARE(banner->alignment(), Qt::AlignCenter);
    QCOMPARE(banner->cursor().shape(), Qt::PointingHandCursor);

    auto* logo = child<UrlClickLabel>("corvelaLabel");
    QCOMPARE(logo->pixmap().size(), QSize(48, 48));
    QCOMPARE(logo->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(!logo->getUrl().isEmpty());
    auto* copyright = child<QLabel>("copyrightLabel");
    QVERIFY(copyright->openExternalLinks());
    QVERIFY(copyright->text().contains(QStringLiteral("href=\"%1\"").arg(logo->getUrl())));
    QVERIFY(child<QLabel>("cv3Label")->text().contains(QStringLiteral("Corvela 3 Client Update")));

    QCOMPARE(child<QLabel>("versionLabel")->minimumWidth(), 100);
    auto* speed = child<QLabel>("downloadSpeedLabel");
    QCOMPARE(speed->minimumWidth(), 75);
    QCOMPARE(speed->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(speed->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(child<QLabel>("totalSizeLabel")->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(child<QLabel>("totalTotalSizeLabel")->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    // The separator between the downloaded and total sizes.
    QCOMPARE(child<QLabel>("label_6")->text(), QStringLiteral("/"));

    auto* bar = child<QProgressBar>("totalProgressBar");
    QCOMPARE(bar->minimum(), 0);
    // Maximum 1000 gives the bar tenths of a percent; progressBar checks how fractions map onto
    // it.
    QCOMPARE(bar->maximum(), 1000);
    QCOMPARE(bar->alignment(), Qt::AlignCenter);
    auto* log = child<QTextEdit>("outputTextEdit");
    QVERIFY(log->isReadOnly());
    QCOMPARE(log->maximumHeight(), 100);

    auto* details = child<QPushButton>("detailsButton");
    auto* start = child<QPushButton>("startButton");
    QCOMPARE(details->text(), QStringLiteral("Details"));
    QVERIFY(details->isCheckable());
    QVERIFY(start->isDefault());

    // Tab order: start, details, log.
    details->setChecked(true);
    window->activateWindow();
    // Activation is asynchronous, so wait for it before relying on keyboard focus.
    QTRY_COMPARE(QApplication::activeWindow(), window);
    start->setFocus();
    QCOMPARE(QApplication::focusWidget(), start);
    // Sending Tab to whichever widget has focus follows the window's real tab order.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), details);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), log);
}

void TestMainWindow::initialState()
{
    makeWindow();
    window->show();
    auto* start = child<QPushButton>("startButton");
    QCOMPARE(start->text(), QStringLiteral("Start Update"));
    QVERIFY(start->isEnabled());
    // The log pane stays hidden until Details is checked, and the download labels until the engine
    // reports a download.
    QVERIFY(!child<QTextEdit>("outputTextEdit")->isVisible());
    for (const char* name : { "downloadSpeedLabel", "totalSizeLabel", "label_6", "totalTotalSizeLabel" })
        QVERIFY2(!child<QLabel>(name)->isVisible(), name);
    QCOMPARE(child<QLabel>("totalSizeLabel")->text(), QStringLiteral("0 KB"));
    QCOMPARE(child<QLabel>("downloadSpeedLabel")->text(), QStringLiteral("0 KB/s"));
    QCOMPARE(child<QProgressBar>("totalProgressBar")->value(), 0);
    QVERIFY(!engine->busy());
}

void TestMainWindow::detailsShowsLogAndScrollsToEnd()
{
    makeWindow();
    window->show();
    // Sixty lines overflow the pane's 100 px maximum height, so its scroll bar gets a range; the
    // QTRY on maximum below confirms it.
    for (int i = 0; i < 60; ++i)
        emit engine->message(QStringLiteral("line %1").arg(i));
    auto* log = child<QTextEdit>("outputTextEdit");
    auto* details = child<QPushButton>("detailsButton");
    // Start at the top, so reaching the maximum proves that showing the pane scrolled to the end.
    log->verticalScrollBar()->setValue(0);

    QTest::mouseClick(details, Qt::LeftButton);
    QVERIFY(details->isChecked());
    QVERIFY(log->isVisible());
    // The range appears only after layout, which happens through events, hence QTRY.
    QTRY_VERIFY(log->verticalScrollBar()->maximum() > 0);
    QTRY_COMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());

    QTest::mouseClick(details, Qt::LeftButton);
    QVERIFY(!details->isChecked());
    QVERIFY(!log->isVisible());
}

void TestMainWindow::logLinesArePlainText()
{
    makeWindow();
    emit engine->message(QStringLiteral("first"));
    emit engine->message(QStringLiteral("server said <b>bold</b> & <a href=\"x\">more</a>"));
    // The markup comes back as literal text and the lines are joined by '\n', so engine messages
    // are added as plain text, not parsed as HTML.
    QCOMPARE(log(), QStringLiteral("first\nserver said <b>bold</b> & <a href=\"x\">more</a>"));
}

void TestMainWindow::downloadLabels_data()
{
    QTest::addColumn<quint64>("done");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<quint64>("speed");
    QTest::addColumn<QString>("doneText");
    QTest::addColumn<QString>("totalText");
    QTest::addColumn<QString>("speedText");
    // Bytes are divided by 1000 and truncated: 1999 gives 1 KB, 999 B/s gives 0 KB/s, 1000000
    // gives 1000 KB.
    QTest::newRow("remainders dropped") << quint64(1999) << quint64(1000000) << quint64(999) << "1 KB" << "1000 KB"
                                        << "0 KB/s";
    QTest::newRow("zero") << quint64(0) << quint64(0) << quint64(0) << "0 KB" << "0 KB" << "0 KB/s";
    // 123456789012 / 1000 = 123456789, shown without thousands separators.
    QTest::newRow("no grouping") << quint64(123456789012ULL) << quint64(5000000000ULL) << quint64(1000) << "123456789 KB"
                                 << "5000000 KB" << "1 KB/s";
}

void TestMainWindow::downloadLabels()
{
    QFETCH(quint64, done);
    QFETCH(quint64, total);
    QFETCH(quint64, speed);
    QFETCH(QString, doneText);
    QFETCH(QString, totalText);
    QFETCH(QString, speedText);
    makeWindow();
    window->show();
    const char* names[] = { "downloadSpeedLabel", "totalSizeLabel", "label_6", "totalTotalSizeLabel" };

    // The last argument says a download is going on, which is what makes the four labels visible.
    emit engine->downloadProgress(done, total, speed, true);
    for (const char* name : names)
        QVERIFY2(child<QLabel>(name)->isVisible(), name);
    QCOMPARE(child<QLabel>("totalSizeLabel")->text(), doneText);
    QCOMPARE(child<QLabel>("totalTotalSizeLabel")->text(), totalText);
    QCOMPARE(child<QLabel>("downloadSpeedLabel")->text(), speedText);

    // Not downloading: hidden, texts kept.
    emit engine->downloadProgress(0, 0, 0, false);
    for (const char* name : names)
        QVERIFY2(!child<QLabel>(name)->isVisible(), name);
    QCOMPARE(child<QLabel>("totalSizeLabel")->text(), doneText);
    // Hiding keeps the old texts, so the zeros passed in the hiding call were not written to the
    // labels.
    QCOMPARE(child<QLabel>("downloadSpeedLabel")->text(), speedText);
}

void TestMainWindow::progressBar_data()
{
    QTest::addColumn<qreal>("fraction");
    QTest::addColumn<int>("value");
    QTest::newRow("start") << qreal(0.0) << 0;
    QTest::newRow("half") << qreal(0.5) << 500;
    // 0.9999 × 1000 = 999.9 shows as 999, so the value is truncated, not rounded, and the bar
    // reaches 1000 only at 1.0.
    QTest::newRow("almost done is not done") << qreal(0.9999) << 999;
    QTest::newRow("done") << qreal(1.0) << 1000;
}

void TestMainWindow::progressBar()
{
    QFETCH(qreal, fraction);
    QFETCH(int, value);
    makeWindow();
    // Set 0.25 first, so the "start" row proves the bar was set back to 0 rather than left at its
    // initial value.
    emit engine->updateProgress(0.25);
    emit engine->updateProgress(fraction);
    QCOMPARE(child<QProgressBar>("totalProgressBar")->value(), value);
}

void TestMainWindow::channelLabel_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("text");
    // Stable shows an empty label, beta a plain name, and alpha appends the client version in
    // parentheses.
    QTest::newRow("stable") << int(StableChannel) << 1234 << "";
    QTest::newRow("beta") << int(BetaChannel) << 1234 << "Beta channel";
    QTest::newRow("alpha") << int(AlphaChannel) << 1234 << "Alpha channel (1234)";
}

void TestMainWindow::channelLabel()
{
    QFETCH(int, channel);
    QFETCH(int, version);
    QFETCH(QString, text);
    // Set before the window is built; setUIToConfigSpecs then writes the label from these values.
    config->updateChannel = UpdateChannel(channel);
    config->clientVersion = version;
    makeWindow();
    window->setUIToConfigSpecs();
    QCOMPARE(child<QLabel>("versionLabel")->text(), text);
}

void TestMainWindow::activationMessageRaisesWindow()
{
    makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // A second top-level window takes activation, so raising the main window can be observed.
    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), &other);

    QLocalSocket client;
    client.connectToServer(SingleInstanceChecker::getLocalServerPath());
    QVERIFY(client.waitForConnected(1000));
    // An arbitrary message over the single-instance socket must not raise the window; after 200 ms
    // the other window is still active.
    client.write("hello");
    QVERIFY(client.waitForBytesWritten(1000));
    QTest::qWait(200);
    QCOMPARE(QApplication::activeWindow(), &other);

    window->showMinimized();
    // The message that checkExistingInstance sends does raise the window and restores it from
    // minimized, so it gets through to the running instance.
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    QTRY_COMPARE(QApplication::activeWindow(), window);
    QVERIFY(!window->isMinimized());
}

void TestMainWindow::closeWhileIdleEndsAtOnce()
{
    ModalAnswerer boxes;
    makeWindow();
    window->show();
    // Queued so that close happens inside runEventLoop, where the window can end the loop; closing
    // while idle asks nothing and exits with 0.
    QTimer::singleShot(0, window, &QWidget::close);
    QCOMPARE(runEventLoop(), 0);
    QVERIFY(!window->isVisible());
    QCOMPARE(boxes.count(), 0);
}

void TestMainWindow::closeDuringRunAnsweredNo()
{
    ModalAnswerer boxes;
    boxes.answer(QMessageBox::No);
    makeWindow();
    window->show();
    startRun();

    // false means the close was refused; the window, the busy run and its one stalled request all
    // stay as they were.
    QVERIFY(!window->close());
    QCOMPARE(boxes.count(), 1);
    const ModalAnswerer::Box question = boxes.boxes().first();
    QCOMPARE(question.title, QStringLiteral("Question"));
    QCOMPARE(question.text, QStringLiteral("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.parentName, QStringLiteral("MainWindow"));

    QVERIFY(window->isVisible());
    QVERIFY(engine->busy());
    QVERIFY(!child<QPushButton>("startButton")->isEnabled());
    QCOMPARE(mirror->stalledCount(), 1);
    // Asked again next time: No left nothing behind.
    boxes.answer(QMessageBox::No);
    QVERIFY(!window->close());
    QCOMPARE(boxes.count(), 2);
}

void TestMainWindow::closeDuringRunAnsweredYesQuits()
{
    ModalAnswerer boxes;
    boxes.answer(QMessageBox::Yes);
    makeWindow();
    window->show();
    startRun();
    // Created after startRun, so only the cancellation caused by the close is counted.
    QSignalSpy canceled(engine, &UpdateEngine::updateCanceled);

    QTimer::singleShot(0, window, &QWidget::close);
    QCOMPARE(runEventLoop(), 0);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(boxes.titles(), QStringList { QStringLiteral("Question") });
    // The Yes path logs the user's abort but not "Update cancelled" and shows no cancellation box,
    // since the titles hold only the question.
    QVERIFY(log().contains(QStringLiteral("User aborted update")));
    QVERIFY(!log().contains(QStringLiteral("Update cancelled")));
    QCOMPARE(window->exitStatus(), 0);
    QCOMPARE(child<QPushButton>("startButton")->text(), QStringLiteral("Start Update"));
}

void TestMainWindow::closeDuringFinalCleanupAnsweredYesQuits()
{
    // A real release 7 with one file, so the run can finish and reach its cleanup.
    QVERIFY(serveRelease("readme.txt", "new readme\n"));

    ModalAnswerer boxes;
    boxes.answer(QMessageBox::Yes);
    makeWindow();
    window->show();
    // The user closes the window just as the finished run starts removing its temporary files.
    bool closedDuringCleanup = false;
    // Closes from inside the engine's own message signal, at the moment it announces removing
    // temporary files, and records that the run was still busy then.
    connect(engine, &UpdateEngine::message, window, [&](const QString& text) {
        if (text == QLatin1String("Remove temporary files...")) {
            closedDuringCleanup = engine->busy();
            window->close();
        }
    });
    QSignalSpy finished(engine, &UpdateEngine::updateFinished);
    QTimer::singleShot(0, child<QPushButton>("startButton"), &QPushButton::click);
    // A full run, so the limit is raised to 30 s.
    QCOMPARE(runEventLoop(30000), 0);
    QVERIFY(closedDuringCleanup);
    QCOMPARE(boxes.titles(), QStringList { QStringLiteral("Question") });
    QCOMPARE(finished.count(), 1);
    QVERIFY(log().contains(QStringLiteral("Temporary files removed.")));
    // Finishing the run under a pending close must not switch the start button into its
    // launch-the-client state.
    QVERIFY(child<QPushButton>("startButton")->text() != QStringLiteral("Start Corvela"));
}

void TestMainWindow::secondCloseDuringCancellationIsIgnored()
{
    // A real release whose plan has a large installed file to check: while that check runs on the
    // thread pool, a cancellation waits for it, and the run is still busy.
    QVERIFY(serveRelease("big.bin", "new content\n"));
    QFile big(install->filePath("big.bin"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    // 768 << 20 = 805306368 bytes; resize makes a sparse file that takes no disk space but is slow
    // to check.
    QVERIFY(big.resize(qint64(768) << 20)); // sparse: costs no disk, but a second or so to digest
    big.close();

    ModalAnswerer boxes;
    makeWindow();
    window->show();
    child<QPushButton>("startButton")->click();
    // This log line comes before the slow check, so the close below lands while the check is
    // running.
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("Compiling download and replace list")), 20000);

    int secondCloses = 0;
    bool secondCloseAccepted = true;
    bool busyDuringSecondClose = false;
    // Once the question has been answered, the user closes the window again.
    bool questionGone = false;
    // Polls every 100 ms; questionGone becomes true only on a pass that sees no modal widget, and
    // the next pass without one then issues the second close.
    std::function<void()> closeAgain = [&] {
        if (QApplication::activeModalWidget() || !questionGone) {
            // The first close request is over only once its question's event loop has returned.
            questionGone = !QApplication::activeModalWidget();
            QTimer::singleShot(100, window, closeAgain);
            return;
        }
        busyDuringSecondClose = engine->busy();
        ++secondCloses;
        secondCloseAccepted = window->close();
    };
    // Runs just before Yes is given to the question, so polling starts while the question is still
    // open.
    boxes.beforeNextAnswer([&] { QTimer::singleShot(20, window, closeAgain); });
    boxes.answer(QMessageBox::Yes);
    QTimer::singleShot(0, window, &QWidget::close);
    QCOMPARE(runEventLoop(30000), 0);
    // Exactly one second close: it came while the run was still busy, it was refused, and it
    // raised no second question.
    QCOMPARE(secondCloses, 1);
    QVERIFY(busyDuringSecondClose);
    QVERIFY(!secondCloseAccepted);
    QCOMPARE(boxes.titles(), QStringList { QStringLiteral("Question") });
    QVERIFY(log().contains(QStringLiteral("User aborted update")));
}

void TestMainWindow::runEndingWhileAskingClosesWindow()
{
    ModalAnswerer boxes;
    makeWindow();
    window->show();
    startRun();
    // While the question is open the run fails on its own (here: cancelled underneath), which
    // shows its own box; then the user says Yes to a question that no longer applies.
    boxes.beforeNextAnswer([this] { engine->cancelUpdate(); });
    // Answers are given in the order the boxes close: the nested box first, then the question.
    boxes.answer(QMessageBox::Ok);  // "Update cancelled..." (the nested box is answered first)
    boxes.answer(QMessageBox::Yes); // the question
    QTimer::singleShot(0, window, &QWidget::close);
    QCOMPARE(runEventLoop(), 0);
    // Recorded in the order the boxes opened, so the question comes first even though it was
    // answered last.
    QCOMPARE(boxes.titles(), (QStringList { QStringLiteral("Question"), QStringLiteral("Update") }));
    QVERIFY(!window->isVisible());
}

void TestMainWindow::restartAfterCancelStartsNewRun()
{
    ModalAnswerer boxes;
    makeWindow();
    window->show();
    startRun();
    auto* start = child<QPushButton>("startButton");
    emit engine->updateProgress(0.3);

    // From the event loop, as the program cancels.
    QTimer::singleShot(0, engine, &UpdateEngine::cancelUpdate);
    QTRY_COMPARE(boxes.count(), 1);
    const ModalAnswerer::Box box = boxes.boxes().first();
    QCOMPARE(box.title, QStringLiteral("Update"));
    // The box points at the run log by appending its path after a blank line.
    QCOMPARE(box.text, "Update cancelled. Push \"Details\" to check reasons.\n\nThe log of this run is in " + runLogPath());
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.parentName, QStringLiteral("MainWindow"));
    QCOMPARE(start->text(), QStringLiteral("Restart"));
    QVERIFY(start->isEnabled());
    QVERIFY(log().endsWith(QStringLiteral("Update cancelled")));
    // The 0.3 set above is gone: a cancelled run resets the bar to 0.
    QCOMPARE(child<QProgressBar>("totalProgressBar")->value(), 0);
    QVERIFY(!engine->busy());

    // The new run goes to the mirror again (it may reuse what the first one left, so any file).
    mirror->setReply(iniPath() + ".sig", FaultHttpServer::Reply::stall("sig", 0));
    const int requestsBefore = mirror->totalRequests();
    start->click();
    QVERIFY(engine->busy());
    QVERIFY(!start->isEnabled());
    QTRY_VERIFY(mirror->totalRequests() > requestsBefore);
    // Two "Starting update process" lines: the log is kept across runs, while the button keeps
    // "Restart".
    QCOMPARE(log().count(QStringLiteral("Starting update process")), 2);
    QCOMPARE(start->text(), QStringLiteral("Restart"));
    QCOMPARE(boxes.count(), 1);
}

void TestMainWindow::cancelCalledDirectly_data()
{
    QTest::addColumn<bool>("throughClose");
    // The engine's slot, called outside any event loop: the window's "Update cancelled" box then
    // runs the first event loop after the run has ended, while the cancellation is still on the
    // stack.
    QTest::newRow("engine slot") << false;
    // The close path, with its question answered Yes, called outside any event loop.
    QTest::newRow("window close") << true;
}

void TestMainWindow::cancelCalledDirectly()
{
    QFETCH(bool, throughClose);
    ModalAnswerer boxes;
    makeWindow();
    window->show();
    startRun();
    QSignalSpy canceled(engine, &UpdateEngine::updateCanceled);

    // Through close, the question is the only box; through the engine slot, the cancellation box
    // is the only one, and it leaves the button on "Restart".
    if (throughClose) {
        boxes.answer(QMessageBox::Yes);
        QVERIFY(!window->close());
        QCOMPARE(boxes.titles(), QStringList { QStringLiteral("Question") });
    } else {
        boxes.answer(QMessageBox::Ok);
        engine->cancelUpdate();
        QCOMPARE(boxes.titles(), QStringList { QStringLiteral("Update") });
        QCOMPARE(child<QPushButton>("startButton")->text(), QStringLiteral("Restart"));
        QVERIFY(child<QPushButton>("startButton")->isEnabled());
    }
    // QTRY because the spy may see the signal only once the event loop has run.
    QTRY_COMPARE(canceled.count(), 1);
    QVERIFY(!engine->busy());
    QVERIFY(log().contains(QStringLiteral("User aborted update")));
    QCOMPARE(window->exitStatus(), 0);
    // The task tree goes from the event loop; nothing of it may be left behind or run again.
    QTest::qWait(50);
    // Still one after 50 ms of event processing, so nothing queued by the cancellation fires
    // again.
    QCOMPARE(canceled.count(), 1);
}

void TestMainWindow::autoStartTakesPathOfClick()
{
    makeWindow();
    window->show();
    // Invoked by name, so the slot must be known to the meta-object system; it has the same
    // effects as a click.
    QVERIFY(QMetaObject::invokeMethod(window, "onAutoStartUpdate"));
    QVERIFY(engine->busy());
    QVERIFY(!child<QPushButton>("startButton")->isEnabled());
    QTRY_COMPARE(mirror->requestCount(iniPath()), 1);
    QVERIFY(log().contains(QStringLiteral("Starting update process")));
}

void TestMainWindow::failedInitializationIsFatal()
{
    ModalAnswerer boxes;
    // Without mirrors.ini the run cannot start: the program ends with 2 after one error box, and
    // the start button returns to its first state.
    QVERIFY(QFile::remove(install->filePath("mirrors.ini")));
    makeWindow();
    window->show();
    QTimer::singleShot(0, child<QPushButton>("startButton"), &QPushButton::click);
    QCOMPARE(runEventLoop(), 2);
    QCOMPARE(boxes.titles(), QStringList { QStringLiteral("Error") });
    QCOMPARE(boxes.boxes().first().text, QStringLiteral("mirrors.ini is missing, cannot proceed."));
    auto* start = child<QPushButton>("startButton");
    QVERIFY(start->isEnabled());
    QCOMPARE(start->text(), QStringLiteral("Start Update"));
    QVERIFY(!engine->busy());
}

void TestMainWindow::errorIsLoggedAndShown()
{
    ModalAnswerer boxes;
    makeWindow();
    window->show();
    startRun();
    // An error is shown and logged, and the box appends where the run log is.
    emit engine->error(QStringLiteral("Failed to write file x"));
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.boxes().first().title, QStringLiteral("Error"));
    QCOMPARE(boxes.boxes().first().text, "Failed to write file x\n\nThe log of this run is in " + runLogPath());
    // The run log lives under the XDG_STATE_HOME set in initTestCase.
    QVERIFY(runLogPath().startsWith(tempRoot.filePath("state/corvela-update/run-")));
    QCOMPARE(boxes.boxes().first().icon, QMessageBox::Critical);
    QCOMPARE(boxes.boxes().first().parentName, QStringLiteral("MainWindow"));
    QVERIFY(log().endsWith(QStringLiteral("Failed to write file x")));
    QVERIFY(engine->busy()); // the engine decides about the run, not the window
}

void TestMainWindow::fatalErrorEndsWithTwo()
{
    ModalAnswerer boxes;
    makeWindow();
    window->show();
    // A fatal engine error ends the program with 2; its box has the window as parent, and the text
    // is not added to the log pane.
    QTimer::singleShot(0, engine, [this] { emit engine->fatalError(QStringLiteral("fatal thing")); });
    QCOMPARE(runEventLoop(), 2);
    QCOMPARE(boxes.titles(), QStringList { QStringLiteral("Error") });
    QCOMPARE(boxes.boxes().first().text, QStringLiteral("fatal thing"));
    QCOMPARE(boxes.boxes().first().parentName, QStringLiteral("MainWindow"));
    QVERIFY(!log().contains(QStringLiteral("fatal thing")));
}

void TestMainWindow::fatalConfigErrorEndsWithOne()
{
    ModalAnswerer boxes;
    makeWindow();
    // A configuration fatal error with no run asked for ends the program with 1, and its box has
    // no parent window.
    QTimer::singleShot(0, config, [this] { emit config->fatalError(QStringLiteral("No client type specified")); });
    QCOMPARE(runEventLoop(), 1);
    QCOMPARE(boxes.titles(), QStringList { QStringLiteral("Error") });
    QCOMPARE(boxes.boxes().first().text, QStringLiteral("No client type specified"));
    QVERIFY(boxes.boxes().first().parentName.isEmpty());
}

void TestMainWindow::configFailureOfARunEndsWithTwo()
{
    // Once a run was asked for, the command line had been accepted: the temporary directory that
    // cannot be made, say, is a fatal error of the run.
    ModalAnswerer boxes;
    makeWindow();
    window->show();
    startRun();
    QTimer::singleShot(0, config, [this] { emit config->fatalError(QStringLiteral("Unable to create temp directory.")); });
    QCOMPARE(runEventLoop(), 2);
    QCOMPARE(boxes.titles(), QStringList { QStringLiteral("Error") });
    // The run log ends with the error's text, after the timestamp and a space.
    QVERIFY(TestFiles::readFile(runLogPath()).endsWith(" Unable to create temp directory.\n"));
}

void TestMainWindow::startCorvelaLaunchesClientAndCloses()
{
    // The script must sit next to the test binary under this name for the window to start it.
    const QString script = QCoreApplication::applicationDirPath() + "/cv3client_runscript.sh";
    const QString marker = install->filePath("client-started");
    {
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho started > \"$CORVELA_TEST_MARKER\"\n");
    }
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The variable is inherited by the started script, which writes the marker file to prove it
    // ran.
    qputenv("CORVELA_TEST_MARKER", QFile::encodeName(marker));

    makeWindow();
    window->show();
    auto* start = child<QPushButton>("startButton");
    // Disabled first, so the check below shows that updateFinished enables the button.
    start->setEnabled(false);
    emit engine->updateFinished();
    QCOMPARE(start->text(), QStringLiteral("Start Corvela"));
    QVERIFY(start->isEnabled());
    QVERIFY(!QFileInfo::exists(marker));

    QTimer::singleShot(0, start, &QPushButton::click);
    QCOMPARE(runEventLoop(), 0);
    QVERIFY(!window->isVisible());
    // The script runs in its own process, so the marker may appear only later.
    QTRY_VERIFY(QFileInfo::exists(marker));
    QFile::remove(script);
}

void TestMainWindow::bannerArrivesAndLinksToPage()
{
    const QByteArray picture = pngOfSize(QSize(468, 60), Qt::darkGreen);
    mirror->setReply("/banner.png", FaultHttpServer::Reply::ok(picture));
    delete updateHost;
    // The responder replies "picture URL,page URL"; the picture is fetched from the mirror, the
    // page URL becomes the banner link.
    updateHost = new UdpResponder((mirror->url("/banner.png") + ",https://www.corvela.net/offer").toLatin1());
    // The new responder has a new port, which must reach the configuration before the window is
    // built.
    config->bannerPort = updateHost->port();
    makeWindow();
    window->show();
    auto* banner = child<UrlClickLabel>("banner");

    QTRY_VERIFY(!banner->pixmap().isNull());
    QCOMPARE(banner->pixmap().size(), QSize(468, 60));
    QCOMPARE(banner->getUrl(), QStringLiteral("https://www.corvela.net/offer"));
    // Each part is asked for once, so showing the window triggers a single query and a single
    // download.
    QCOMPARE(mirror->requestCount("/banner.png"), 1);
    QCOMPARE(updateHost->requests().size(), 1);

    QTest::mouseClick(banner, Qt::LeftButton);
    // A click on the banner passes exactly its page URL to the desktop, caught by sink.
    QCOMPARE(sink.opened, QList<QUrl> { QUrl(QStringLiteral("https://www.corvela.net/offer")) });
}

void TestMainWindow::bannerBodyThatIsNoPictureChangesNothing()
{
    makeWindow();
    auto* banner = child<UrlClickLabel>("banner");
    emit engine->bannerFound(pngOfSize(QSize(468, 60), Qt::red), QStringLiteral("https://www.corvela.net/a"));
    const QImage shown = banner->pixmap().toImage();
    QVERIFY(!shown.isNull());

    // A body that is not a picture, and an empty body, leave both the picture and the link from
    // the first banner.
    emit engine->bannerFound(QByteArray("<html>404 Not Found</html>"), QStringLiteral("https://www.corvela.net/b"));
    emit engine->bannerFound(QByteArray(), QStringLiteral("https://www.corvela.net/c"));
    QCOMPARE(banner->getUrl(), QStringLiteral("https://www.corvela.net/a"));
    QCOMPARE(banner->pixmap().toImage(), shown);
}

void TestMainWindow::bannerClickBeforePictureOpensNothing()
{
    makeWindow();
    window->show();
    auto* banner = child<UrlClickLabel>("banner");
    // The link is not taken from a body that fails to load, so a click opens nothing and no
    // picture is shown.
    emit engine->bannerFound(QByteArray("not a picture"), QStringLiteral("https://www.corvela.net/x"));
    QTest::mouseClick(banner, Qt::LeftButton);
    QVERIFY(sink.opened.isEmpty());
    QVERIFY(banner->pixmap().isNull());
}

void TestMainWindow::germanTexts()
{
    // The compiled translation that the program embeds, installed as main installs it.
    QTranslator german;
    // Fails if the translation was not built.
    QVERIFY(german.load(TestPaths::buildDir() + "/update_de.qm"));
    // Installed before the window is built, so its texts are translated at construction.
    QCoreApplication::installTranslator(&german);
    ModalAnswerer boxes;
    config->updateChannel = AlphaChannel;
    config->clientVersion = 1234;
    makeWindow();
    window->setUIToConfigSpecs();
    window->show();
    auto* start = child<QPushButton>("startButton");
    QCOMPARE(start->text(), QStringLiteral("Update starten"));
    QCOMPARE(child<QLabel>("versionLabel")->text(), QStringLiteral("Alpha Channel (1234)"));
    QCOMPARE(child<QPushButton>("detailsButton")->text(), QStringLiteral("Details"));
    // The window title stays the same in German.
    QCOMPARE(window->windowTitle(), QStringLiteral("Corvela 3 Client Update"));

    // Reset for the run below; the label texts already checked are not read again.
    config->updateChannel = StableChannel;
    config->clientVersion = 7;
    startRun();
    // No keeps the run going; the question is still recorded with its German title and text.
    boxes.answer(QMessageBox::No);
    window->close();
    // The cancellation box is the second one, titled in German.
    QTimer::singleShot(0, engine, &UpdateEngine::cancelUpdate);
    QTRY_COMPARE(boxes.count(), 2);
    QCOMPARE(boxes.titles(), (QStringList { QStringLiteral("Frage"), QStringLiteral("Aktualisierung") }));
    QCOMPARE(boxes.boxes().first().text,
             QString::fromUtf8("<p>Aktualisierung läuft momentan.</p><p>Wirklich abbrechen?</p>"));
    QCOMPARE(start->text(), QStringLiteral("Neu starten"));
    emit engine->updateFinished();
    QCOMPARE(start->text(), QStringLiteral("Corvela starten"));
    emit engine->error(QStringLiteral("x"));
    QCOMPARE(boxes.titles().last(), QStringLiteral("Fehler"));
    // Removed before the stack translator is destroyed.
    QCoreApplication::removeTranslator(&german);
}

// Builds release 7 with one file in a temporary directory and registers every file it serves as a
// normal reply, replacing the stalled product ini; on a failed write the mirror is left as it was.
bool TestMainWindow::serveRelease(const QString& name, const QByteArray& content)
{
    QTemporaryDir releaseRoot;
    ReleaseBuilder release(releaseRoot.path(), 7);
    release.addFile(QStringLiteral("client"), name, content);
    if (!release.write())
        return false;
    // The paths and contents are copied into the mirror before releaseRoot is deleted on return.
    const QMap<QString, QByteArray> served = release.servedFiles();
    for (auto it = served.begin(); it != served.end(); ++it)
        mirror->setReply(it.key(), FaultHttpServer::Reply::ok(it.value()));
    return true;
}

void TestMainWindow::runTo(const QString& end)
{
    QVERIFY(serveRelease("readme.txt", "new readme\n"));
    // "fail" answers the product ini with 404; "cancel" stalls it again after serveRelease
    // replaced it; "succeed" keeps the served release.
    if (end == "fail")
        mirror->setReply(iniPath(), FaultHttpServer::Reply::withStatus(404));
    else if (end == "cancel")
        mirror->setReply(iniPath(), FaultHttpServer::Reply::stall("[files]\n", 0));
    // Counted first, so a "cancel" run waits for its own new request to the product ini.
    const int iniRequests = mirror->requestCount(iniPath());
    QSignalSpy finished(engine, &UpdateEngine::updateFinished);
    QSignalSpy canceled(engine, &UpdateEngine::updateCanceled);
    child<QPushButton>("startButton")->click();
    QVERIFY(engine->busy());
    if (end == "cancel") {
        QTRY_VERIFY(mirror->requestCount(iniPath()) > iniRequests);
        // From the event loop, as the program cancels.
        QTimer::singleShot(0, engine, &UpdateEngine::cancelUpdate);
    }
    // Exactly one of the two signals per run within 30 s; a failed run emits updateCanceled, since
    // only "succeed" may count a finish.
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() + canceled.count() == 1, 30000);
    QCOMPARE(finished.count(), end == "succeed" ? 1 : 0);
    QVERIFY(!engine->busy());
}

void TestMainWindow::exitStatusTellsTheLastRun_data()
{
    QTest::addColumn<QStringList>("runs");
    QTest::addColumn<int>("status");
    // The status is 3 only when the last run failed; a later cancel or success brings it back to
    // 0.
    QTest::newRow("no run") << QStringList() << 0;
    QTest::newRow("failed") << QStringList { "fail" } << 3;
    QTest::newRow("cancelled") << QStringList { "cancel" } << 0;
    QTest::newRow("succeeded") << QStringList { "succeed" } << 0;
    QTest::newRow("failed, then succeeded") << QStringList { "fail", "succeed" } << 0;
    QTest::newRow("failed, then cancelled") << QStringList { "fail", "cancel" } << 0;
    QTest::newRow("cancelled, then failed") << QStringList { "cancel", "fail" } << 3;
    QTest::newRow("failed twice") << QStringList { "fail", "fail" } << 3;
}

void TestMainWindow::exitStatusTellsTheLastRun()
{
    QFETCH(QStringList, runs);
    QFETCH(int, status);
    ModalAnswerer boxes;
    makeWindow();
    window->show();
    for (const QString& end : runs) {
        runTo(end);
        // A QVERIFY failing in runTo returns from runTo only, so the loop must stop here.
        if (QTest::currentTestFailed())
            return;
    }
    // The user closes the window after the last run, as a --nouser caller's user would.
    QTimer::singleShot(0, window, &QWidget::close);
    QCOMPARE(runEventLoop(), 0);
    QVERIFY(!window->isVisible());
    QCOMPARE(window->exitStatus(), status);
    // No question at close, because no run is busy by then.
    QCOMPARE(boxes.titles().count("Question"), 0);
}

void TestMainWindow::runLogHoldsEveryLineOfTheWindow()
{
    ModalAnswerer boxes;
    makeWindow();
    window->setUIToConfigSpecs();
    window->show();
    runTo("fail");
    QCOMPARE(boxes.titles().last(), QStringLiteral("Update"));
    const QString where = "The log of this run is in " + runLogPath();
    // Every box of the run, the failure's box included, ends with the run log's location.
    for (const ModalAnswerer::Box& box : boxes.boxes())
        QVERIFY2(box.text.endsWith("\n\n" + where), qPrintable(box.text));

    // Each line of the file: its time, a space, the text.
    QStringList fileLines;
    // An ISO date and time with milliseconds, then Z or a ±hh:mm offset, one space, and the text
    // captured as group 1.
    const QRegularExpression stamped("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(?:Z|[+-]\\d\\d:\\d\\d) (.*)$");
    for (const QString& line : QString::fromUtf8(TestFiles::readFile(runLogPath())).split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = stamped.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        fileLines << match.captured(1);
    }
    QVERIFY(fileLines.size() > 2);
    // Two header lines: the start line, then the version and channel asked for while waiting for
    // Start.
    QVERIFY2(fileLines.at(0).startsWith("Corvela 3 Client Update started: "), qPrintable(fileLines.at(0)));
    QCOMPARE(fileLines.at(1), QStringLiteral("Version asked: client_linux_amd64 7, stable channel, waiting for Start"));
    // Then exactly what the window shows, the window's own "Update cancelled" included.
    QCOMPARE(fileLines.mid(2), log().split('\n'));
    QVERIFY(log().split('\n').contains("Update cancelled"));
    QVERIFY(log().contains("Starting update process"));
}

void TestMainWindow::withoutLogFileTheWindowSaysWhyOnce()
{
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    // A plain file where a directory is needed, so the state directory cannot be created under it.
    QVERIFY(TestFiles::writeFile(install->filePath("not-a-dir"), "x"));
    qputenv("XDG_STATE_HOME", QFile::encodeName(install->filePath("not-a-dir")));
    // HOME points at it too, so neither location can hold the log directory.
    qputenv("HOME", QFile::encodeName(install->filePath("not-a-dir")));
    ModalAnswerer boxes;
    makeWindow();
    // Restored right after the window is built: the log file is chosen then, and runLogPath stays
    // empty.
    qputenv("XDG_STATE_HOME", savedState);
    qputenv("HOME", savedHome);
    window->show();
    QVERIFY(runLogPath().isEmpty());
    runTo("fail");
    const QStringList lines = log().split('\n');
    QVERIFY2(lines.first().startsWith("No log file is kept for this run: cannot create " + install->filePath("not-a-dir")
                                      + "/corvela-update: Not a directory"),
             qPrintable(lines.first()));
    // The reason is given once, on the first line, even after a whole run.
    QCOMPARE(lines.filter("No log file is kept").size(), 1);
    QCOMPARE(boxes.titles().last(), QStringLiteral("Update"));
    // Without a log file the boxes leave out the line about its location.
    QCOMPARE(boxes.boxes().last().text, QStringLiteral("Update cancelled. Push \"Details\" to check reasons."));
    // And an error's box just the error.
    emit engine->error(QStringLiteral("Failed to write file x"));
    QCOMPARE(boxes.boxes().last().title, QStringLiteral("Error"));
    QCOMPARE(boxes.boxes().last().text, QStringLiteral("Failed to write file x"));
}

void TestMainWindow::recoveryAtStartIsLoggedBeforeAnyRun()
{
    // A replacement cut short: readme.txt set aside, its replacement half written.
    const QString readme = install->filePath("readme.txt");
    QVERIFY(TestFiles::writeFile(readme, "readme 1"));
    {
        ReplaceJournal journal;
        QVERIFY(journal.begin(ReplaceJournal::installationPath()));
        RollbackDataList list;
        list.setJournal(&journal);
        RollbackData setAside(RollbackData::Rename, readme, install->filePath("_old_readme.txt"));
        QVERIFY(list.announce(setAside));
        QVERIFY(QFile::rename(readme, install->filePath("_old_readme.txt")));
        RollbackData created(RollbackData::CreateFile, readme);
        QVERIFY(list.announce(created));
        QVERIFY(TestFiles::writeFile(readme, "rea"));
    }
    makeWindow();
    // Recovery undoes both announced changes: the original readme is back, the set-aside copy and
    // the journal are gone, and the engine stays idle.
    window->recoverAtStart();
    QCOMPARE(TestFiles::readFile(readme), QByteArray("readme 1"));
    QVERIFY(!QFileInfo::exists(install->filePath("_old_readme.txt")));
    QVERIFY(!QFileInfo::exists(ReplaceJournal::installationPath()));
    QCOMPARE(engine->engineState(), UpdateEngine::Idle);
    // "2 change(s)" counts the two announced entries: the rename and the created file.
    const QString line = "Interrupted file update rolled back: 2 change(s) undone";
    QCOMPARE(log(), line);
    // The same line also ends the run log, after the timestamp and a space.
    QVERIFY(TestFiles::readFile(runLogPath()).endsWith(" " + line.toUtf8() + "\n"));
}

// Widgets are included, so QTEST_MAIN creates a QApplication, which the window and the modal boxes
// need.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
