#include "engine/updateengine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <utility>

#include <cerrno>
#include <unistd.h>

#include "app/configuration.h"
#include "app/downgradeguard.h"
#include "app/installedrelease.h"
#include "app/updateinidata.h"
#include "crypto/rsautils.h"
#include "download/mirrors.h"
#include "engine/bannerdownload.h"
#include "engine/maintaskspecification.h"
#include "fileops/durable/filesync.h"
#include "fileops/journal/installationjournal.h"
#include "fileops/sessioncleaner.h"
#include "fileops/writeprobe.h"
#include "ui/banner.h"

static bool isSessionDirectory(const QString& dir);

UpdateEngine::UpdateEngine(Configuration& configuration, QObject* parent)
    : QObject(parent)
    , state(Idle)
    , configuration(&configuration)
    , mirrors(nullptr)
    , mainTask(nullptr)
    , timer(new QTimer(this))
    , networkManager(nullptr)
    , bannerDownload(nullptr)
    , cleaner(new SessionCleaner(this))
    , tickInterval(1000)
    , run(this, [this] { return state == Running; })
{
    connect(&configuration, &Configuration::message, this, &UpdateEngine::message);
    connect(timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    connect(cleaner, &SessionCleaner::done, this, &UpdateEngine::onTemporaryFilesRemoved);
    networkManager = new QNetworkAccessManager(this);
    bannerDownload = new BannerDownload(networkManager, this);
    connect(bannerDownload, &BannerDownload::bannerFound, this, &UpdateEngine::bannerFound);
    configuration.getProxyAndDownloadConcurrency();
    applyProxy();
}

void UpdateEngine::applyProxy()
{
    QUrl url;
    QString problem;
    if (!Configuration::parseProxy(configuration->proxy, &url, &problem)) {
        // A wrong setting is the configuration's fault, not a run's: the program ends as for a
        // wrong command line. The window connects to us only after construction: report from the
        // event loop.
        const QString text = tr("'%1' is not a usable proxy setting").arg(configuration->proxy) + QLatin1String(": ")
            + problem;
        QMetaObject::invokeMethod(this, [this, text] { emit configurationError(text); }, Qt::QueuedConnection);
        return;
    }
    if (url.isEmpty()) {
        networkManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    networkManager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), quint16(url.port())));
}

void UpdateEngine::recoverAtStart()
{
    recoverInterruptedReplace();
    const QString root = Configuration::getAppRootPath();
    removeOldFiles(root);
    removeOldFiles(root + QLatin1String("/imageformats"));
    removeOldFiles(root + QLatin1String("/accessible"));
}

// update.ini and its directory to disk: QSettings writes a new file and renames it over the old one.
static bool flushUpdateIni()
{
    const QFileInfo record(UpdateIniData::filename());
    return FileSync::syncPath(record.filePath()) && FileSync::syncPath(record.path());
}

bool UpdateEngine::initialize()
{
    // What an earlier run left on its way concerns that run, not this one.
    run.begin();
    try {
        crypt_init();
    } catch (const crypt_exception& e) {
        emit fatalError(QString::fromLatin1(e.what()));
        return false;
    }

    const QString root = Configuration::getAppRootPath();
    if (!QFile::exists(root + QLatin1String("/mirrors.ini"))) {
        emit fatalError(tr("%1 is missing, cannot proceed.").arg(QStringLiteral("mirrors.ini")));
        return false;
    }

    Mirrors::seedRandom(quint32(QDateTime::currentSecsSinceEpoch()));

    // First of all: an installation left half replaced is put back as it was. The journal lies in
    // the installation, so this works whatever became of the temporary directory. The program's
    // start has done so already (recoverAtStart); this finds nothing then.
    recoverInterruptedReplace();

    // Before anything is written or fetched: a refused run leaves nothing behind but its message.
    if (!checkDowngrade())
        return false;

    // Found out now, not after the whole release has been fetched: a read-only installation, or
    // one of another user, cannot take a single new file, nor the session record.
    if (!checkInstallationWritable(root))
        return false;

    const QString resumed = recoverSession();
    if (!configuration->initalizeStart(resumed))
        return false;
    // Written here, so that a run killed at any later moment finds its session; flushed on the
    // durable queue's thread, ahead of every change the run makes there. The replace step
    // changes nothing unless both happened.
    configuration->sessionRecordDurable = false;
    if (!UpdateIniData::modify(configuration->clientVersion, configuration->tempDir, configuration->clientType)) {
        // No later run could find this directory again: it goes now, rather than pile up with
        // every attempt.
        if (resumed.isEmpty() && isSessionDirectory(configuration->tempDir))
            SessionCleaner::removeNow(configuration->tempDir);
        configuration->tempDir.clear();
        emit fatalError(tr("Could not save the session record in %1").arg(UpdateIniData::filename()));
        return false;
    }
    // Taken whatever the run has become meanwhile (ready, running or ended), but only by this run.
    run.post(
        flushUpdateIni,
        [this](bool durable) {
            configuration->sessionRecordDurable = durable;
            if (!durable)
                emit message(tr("Could not save the session record in %1").arg(UpdateIniData::filename()));
        },
        TaskExecution::InAnyState);

    // A pool of an earlier run is no longer used by anything.
    if (mirrors)
        mirrors->deleteLater();
    mirrors = new Mirrors(this);
    connect(mirrors, &Mirrors::fatalError, this, &UpdateEngine::fatalError);
    connect(mirrors, &Mirrors::message, this, &UpdateEngine::message);
    const bool filled = configuration->updateChannel == AlphaChannel
        ? mirrors->initAlpha(root + QLatin1String("/update.ini"), configuration->clientVersion)
        : mirrors->initDefault(root + QLatin1String("/mirrors.ini"), configuration->clientVersion);
    if (!filled)
        return false;

    state = Ready;
    return true;
}

bool UpdateEngine::checkInstallationWritable(const QString& root)
{
    QString text;
    QString problem = WriteProbe::directoryProblem(root);
    if (!problem.isNull()) {
        text = tr("Cannot write in the installation %1: %2; nothing was downloaded").arg(root, problem);
    } else {
        const QString record = UpdateIniData::filename();
        problem = WriteProbe::fileProblem(record);
        if (problem.isNull())
            return true;
        text = tr("Cannot write the session record %1: %2; nothing was downloaded").arg(record, problem);
    }
    // Also on the standard error, for whoever started the updater from a terminal or a script.
    qInfo("%s", qPrintable(text));
    emit fatalError(text);
    return false;
}

bool UpdateEngine::checkDowngrade()
{
    InstalledRelease installed;
    const bool recorded = InstalledRelease::read(&installed);
    const DowngradeGuard::Verdict verdict =
        DowngradeGuard::judge(recorded ? &installed : nullptr, configuration->clientType, configuration->clientVersion,
                              configuration->updateChannel, configuration->versionNamed);
    const QString text =
        DowngradeGuard::explain(verdict, installed, configuration->clientVersion, configuration->updateChannel);
    if (verdict == DowngradeGuard::Refuse) {
        // Also on the standard error, for whoever started the updater from a terminal or a script.
        qInfo("%s", qPrintable(text));
        emit fatalError(text);
        return false;
    }
    if (!text.isEmpty())
        emit message(text);
    return true;
}

void UpdateEngine::recordInstalledRelease()
{
    InstalledRelease installed;
    installed.type = configuration->clientType;
    installed.version = configuration->clientVersion;
    installed.channel = configuration->updateChannel;
    const QString failed = tr("Could not record the installed version in %1").arg(UpdateIniData::filename());
    if (!installed.write()) {
        emit message(failed);
        return;
    }
    // Flushed as the session record is: QSettings wrote a new file and renamed it over the old one,
    // which also holds the user's settings, and a power cut must not take them along.
    run.post(
        flushUpdateIni,
        [this, failed](bool durable) {
            if (!durable)
                emit message(failed);
        },
        TaskExecution::InAnyState);
}

// Only a directory such as a run of ours makes is trusted: a plain file would fail every later
// run, a symbolic link, someone else's directory or one that others may write to would let them
// swap files before they are installed, and cleaning up any other directory, the user's own
// included, could delete what is not ours.
static bool isSessionDirectory(const QString& dir)
{
    const QFileInfo info(dir);
    if (info.isSymLink() || !info.isDir() || info.ownerId() != ::getuid()
        || (info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther)))
        return false;
    static const QRegularExpression sessionName(QStringLiteral("^corvela_temp_[0-9]+$"));
    if (!sessionName.match(info.fileName()).hasMatch())
        return false;
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    return !parent.isEmpty() && parent == QFileInfo(QDir::tempPath()).canonicalFilePath();
}

// Returns the directory of an interrupted run of the same version to resume with, or an empty
// string; the directory of a run of another version is removed on the way.
QString UpdateEngine::recoverSession()
{
    int version = 0;
    QString dir;
    if (!UpdateIniData::get(&version, nullptr, &dir))
        return QString();

    if (!isSessionDirectory(dir))
        return QString();

    if (version == configuration->clientVersion) {
        emit message(tr("Previous update session for v. %1 found").arg(version));
        return dir;
    }

    emit message(tr("Cleanup previous session (v. %1, %2) files...").arg(version).arg(dir));
    emit message(SessionCleaner::removeNow(dir) ? tr("Ok") : tr("Failed to remove directory"));
    UpdateIniData::cleanup();
    return QString();
}

void UpdateEngine::recoverInterruptedReplace()
{
    const ReplaceJournal::Recovery recovery = InstallationJournal::recover(Configuration::getAppRootPath(), this);
    if (!recovery.found)
        return;
    QString text;
    if (recovery.committed)
        text = tr("Interrupted file update completed: %n set-aside file(s) removed", nullptr, recovery.undone);
    else
        text = tr("Interrupted file update rolled back: %n change(s) undone", nullptr, recovery.undone);
    if (recovery.failed > 0)
        text += QLatin1Char(' ') + tr("(%n could not be undone)", nullptr, recovery.failed);
    // Also on the standard error: the window may never show it if this start fails later.
    qInfo("%s", qPrintable(text));
    emit message(text);
}

void UpdateEngine::cleanup()
{
    emit message(tr("Remove temporary files..."));
    int version = 0;
    QString dir;
    if (UpdateIniData::get(&version, nullptr, &dir)) {
        if (isSessionDirectory(dir))
            SessionCleaner::removeNow(dir);
        UpdateIniData::cleanup();
    }
    emit message(tr("Temporary files removed."));
}

void UpdateEngine::removeOldFiles(const QString& directory)
{
    // While a replacement step that was cut short waits to be undone, a set-aside copy may be
    // the only copy of the installed file: the recovery gives it its name back first, and the
    // copies left after a completed step go after that.
    if (InstallationJournal::awaitsUndo())
        return;
    // The set-aside copies of files that were in use during the previous run.
    const QString prefix = Configuration::getSpecialFileRenamePrefix();
    for (const QString& name : Configuration::getSpecialFileNames())
        QFile::remove(directory + QLatin1Char('/') + prefix + name);
}

bool UpdateEngine::startUpdate()
{
    mainTask = new MainTaskSpecification(networkManager, mirrors, configuration, this, 1.0);
    connect(mainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(mainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(mainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(mainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(mainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    state = Running;
    runFailed = false;
    timer->start(tickInterval);
    mainTask->execute();
    return true;
}

bool UpdateEngine::busy() const
{
    return state == Ready || state == Running;
}

void UpdateEngine::setBannerDeadline(int milliseconds)
{
    bannerDownload->setDeadline(milliseconds);
}

void UpdateEngine::setTickInterval(int milliseconds)
{
    tickInterval = milliseconds;
    if (timer->isActive())
        timer->start(tickInterval);
}

void UpdateEngine::onTimer()
{
    if (state != Running || !mainTask)
        return;
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
    mainTask->timeTick(done, total, speed, downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::cancelUpdate()
{
    // Once the run has finished and only its temporary files are being removed, there is
    // nothing left to cancel.
    if (state != Running || !mainTask || mainTask->getState() != TaskSpecification::Running)
        return;
    // The run usually ends inside this call, and whoever hears of it may open a dialog. Called
    // outside any event loop (a test, a start-up path), the task's deleteLater() would be carried
    // out by that dialog's event loop, under the cancellation still running in the task tree: the
    // tree is released only once the call has returned (see releaseMainTask()).
    ++cancelDepth;
    mainTask->userCanceled();
    if (--cancelDepth == 0) {
        for (MainTaskSpecification* task : std::exchange(endedWhileCanceling, {}))
            task->deleteLater();
    }
}

void UpdateEngine::onTaskFinished()
{
    timer->stop();
    recordInstalledRelease();
    // The deletion step is through: the set-aside copies the committed journal points to are gone
    // or are the updater's own, which the next start removes. Nothing of ours stays behind.
    // Only the run that finished goes on to its cleanup; after a reset nothing of it is left to end.
    run.post([] { return InstallationJournal::discardFinished(); },
             [this](const QString& problem) {
                 if (!problem.isEmpty())
                     emit message(problem);
                 removeTemporaryFiles();
             });
}

void UpdateEngine::removeTemporaryFiles()
{
    // The same as cleanup(), spread over turns of the event loop: removing several hundred
    // downloaded files at once would hold the window for a noticeable time.
    emit message(tr("Remove temporary files..."));
    QString dir;
    finishingHasRecord = UpdateIniData::get(nullptr, nullptr, &dir);
    cleaner->start(finishingHasRecord && isSessionDirectory(dir) ? dir : QString());
    cleaner->removeInSlices();
}

void UpdateEngine::onTemporaryFilesRemoved()
{
    if (finishingHasRecord)
        UpdateIniData::cleanup();
    emit message(tr("Temporary files removed."));
    finishUpdate();
}

void UpdateEngine::finishUpdate()
{
    state = Finished;
    emit message(tr("Update successfully finished"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    timer->stop();
    state = Canceled;
    const bool userCanceled = mainTask && mainTask->getState() == TaskSpecification::UserCanceled;
    runFailed = !userCanceled;
    if (userCanceled)
        emit message(tr("User aborted update"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::reset()
{
    state = Idle;
    releaseMainTask();
}

void UpdateEngine::releaseMainTask()
{
    if (!mainTask)
        return;
    // It may still be inside the emission that ended it.
    mainTask->disconnect(this);
    if (cancelDepth > 0)
        endedWhileCanceling.append(mainTask);
    else
        mainTask->deleteLater();
    mainTask = nullptr;
}

void UpdateEngine::getBanner()
{
    if (bannerDownload->isRunning())
        return;
    auto* banner = new Banner(this);
    banner->setTarget(Configuration::getUpdateHost(), configuration->bannerPort);
    banner->setRetryInterval(configuration->bannerRetryIntervalMs);
    connect(banner, &Banner::bannerFound, this, &UpdateEngine::onBannerFound);
    banner->run();
}

void UpdateEngine::onBannerFound(QString bannerUrl, QString clickUrl)
{
    bannerDownload->fetch(bannerUrl, clickUrl);
}
