#include "ui/mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScrollBar>
#include <QTextDocument>

#include "app/configuration.h"
#include "app/processtools.h"
#include "app/runlog.h"
#include "app/singleinstancechecker.h"
#include "engine/updateengine.h"
#include "ui/banner.h"

namespace {
const char homePage[] = "https://www.corvela.net/";
}

// The pictures are compiled into the core library; a static library's resource initialiser is
// only linked in when something refers to it.
static void initImages()
{
    Q_INIT_RESOURCE(images);
}

MainWindow::MainWindow(Configuration& config)
    : QWidget(nullptr)
    , config(&config)
    , engine(nullptr)
    , runLog(new RunLog(this))
    , runRequested(false)
    , startsClient(false)
    , quitOnCancel(false)
{
    runLog->open();
    runLog->write(QLatin1String("Corvela 3 Client Update started: ") + QCoreApplication::arguments().join(QLatin1Char(' ')));
    engine = new UpdateEngine(config, this);
    connect(engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(engine, &UpdateEngine::configurationError, this, &MainWindow::onFatalConfigError);
    connect(engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);
    connect(engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(engine, &UpdateEngine::bannerFound, this, &MainWindow::onBannerFound);

    initImages();
    setupUi(this);
    // Queued, so that the toggle has shown the log before it is scrolled.
    connect(detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed, Qt::QueuedConnection);
    corvelaLabel->setUrl(QString::fromLatin1(homePage));
    outputTextEdit->setVisible(false);
    onDownloadProgress(0, 0, 0, false);
    if (!runLog->isOpen())
        onAppendText(runLog->whyNotKept());

    auto* instanceChecker = new SingleInstanceChecker(this);
    connect(instanceChecker, &SingleInstanceChecker::otherInstanceActivate, this, &MainWindow::onOtherInstanceActivate);
    connect(&config, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);

    engine->getBanner();
}

void MainWindow::setUIToConfigSpecs()
{
    switch (config->updateChannel) {
    case BetaChannel:
        versionLabel->setText(tr("Beta channel"));
        break;
    case AlphaChannel:
        versionLabel->setText(tr("Alpha channel (%1)").arg(config->clientVersion));
        break;
    case StableChannel:
        break;
    }
    static const char* const channels[] = { "stable", "beta", "alpha" };
    runLog->write(QStringLiteral("Version asked: %1 %2, %3 channel, %4")
                      .arg(config->clientType)
                      .arg(config->clientVersion)
                      .arg(QLatin1String(channels[qBound(0, int(config->updateChannel), 2)]))
                      .arg(config->startMode == 2 ? QStringLiteral("starting by itself") : QStringLiteral("waiting for Start")));
}

void MainWindow::recoverAtStart()
{
    engine->recoverAtStart();
}

int MainWindow::exitStatus() const
{
    return engine->lastRunFailed() ? 3 : 0;
}

QString MainWindow::withLogPath(const QString& text) const
{
    if (runLog->path().isEmpty())
        return text;
    return text + QLatin1String("\n\n") + tr("The log of this run is in %1").arg(runLog->path());
}

void MainWindow::onAutoStartUpdate()
{
    // Exactly the path of a user's click.
    startButton->click();
}

void MainWindow::on_startButton_clicked()
{
    if (startsClient) {
        ProcessTools::startCv3Client();
        close();
        return;
    }
    if (engine->busy())
        return;
    runRequested = true;
    if (!engine->initialize())
        return; // the engine has said why; the button stays usable
    startButton->setEnabled(false);
    engine->startUpdate();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!engine->busy()) {
        event->accept();
        return;
    }
    if (quitOnCancel) {
        event->ignore(); // the cancellation is under way and will end the program
        return;
    }
    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    if (!engine->busy()) {
        // The run ended while the question was open: nothing is left to abort, so close now
        // rather than leave a flag behind that would silently end a later run.
        event->accept();
        return;
    }
    event->ignore();
    quitOnCancel = true;
    engine->cancelUpdate();
}

void MainWindow::onError(QString errorMessage)
{
    // Also on the standard error: whoever started the updater from a terminal or a script sees why.
    qWarning("%s", qPrintable(errorMessage));
    onAppendText(errorMessage);
    QMessageBox::critical(this, QObject::tr("Error"), withLogPath(errorMessage), QMessageBox::Ok);
}

void MainWindow::onFatalError(QString errorMessage)
{
    qWarning("%s", qPrintable(errorMessage));
    runLog->write(errorMessage);
    QMessageBox::critical(this, QObject::tr("Error"), errorMessage, QMessageBox::Ok);
    QCoreApplication::exit(2);
}

void MainWindow::onFatalConfigError(QString errorMessage)
{
    qWarning("%s", qPrintable(errorMessage));
    runLog->write(errorMessage);
    QMessageBox::critical(nullptr, QObject::tr("Error"), errorMessage, QMessageBox::Ok);
    // Has no effect before the event loop runs; main then ends with status 1 itself. Once a run
    // was asked for, the command line was accepted: what fails then (the temporary directory,
    // say) is a fatal error of the run.
    QCoreApplication::exit(runRequested ? 2 : 1);
}

void MainWindow::onAppendText(QString text)
{
    // Log lines carry server and file names: show them as written, never as markup.
    outputTextEdit->append(Qt::convertFromPlainText(text, Qt::WhiteSpacePre));
    runLog->write(text);
}

void MainWindow::onProgressUpdate(qreal doneFrac)
{
    totalProgressBar->setValue(static_cast<int>(doneFrac * 1000));
}

void MainWindow::onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading)
{
    totalSizeLabel->setVisible(downloading);
    totalTotalSizeLabel->setVisible(downloading);
    downloadSpeedLabel->setVisible(downloading);
    label_6->setVisible(downloading);
    if (!downloading)
        return;
    // 1 KB is 1000 bytes here; the remainder is dropped.
    totalSizeLabel->setText(tr("%1 KB").arg(downloadDone / 1000));
    totalTotalSizeLabel->setText(tr("%1 KB").arg(downloadTotal / 1000));
    downloadSpeedLabel->setText(tr("%1 KB/s").arg(speed / 1000));
}

void MainWindow::onUpdateFinished()
{
    // Closing was confirmed while the finished run removed its temporary files, when there was
    // nothing left to cancel: the program ends now that they are gone.
    if (quitOnCancel) {
        QCoreApplication::quit();
        return;
    }
    startsClient = true;
    startButton->setText(tr("Start Corvela"));
    startButton->setEnabled(true);
}

void MainWindow::onUpdateCanceled()
{
    if (quitOnCancel) {
        QCoreApplication::quit();
        return;
    }
    startsClient = false;
    engine->reset();
    startButton->setText(tr("Restart"));
    startButton->setEnabled(true);
    onAppendText(tr("Update cancelled"));
    totalProgressBar->setValue(0);
    QMessageBox::critical(this, tr("Update"), withLogPath(tr("Update cancelled. Push \"Details\" to check reasons.")),
                          QMessageBox::Ok);
}

void MainWindow::onOtherInstanceActivate(QString message)
{
    if (message != QLatin1String("#"))
        return;
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

void MainWindow::onDetailsPressed()
{
    if (outputTextEdit->isVisible())
        outputTextEdit->verticalScrollBar()->setValue(outputTextEdit->verticalScrollBar()->maximum());
}

void MainWindow::onBannerFound(QByteArray bannerImage, QString clickUrl)
{
    const QImage picture = Banner::decodePicture(bannerImage);
    if (picture.isNull())
        return; // an error page, an empty body, a picture too big: keep what is shown
    banner->setUrl(clickUrl);
    banner->setPixmap(QPixmap::fromImage(picture));
}
