#include "download/downloadtaskspecification.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "download/mirrors.h"

#include <sys/stat.h>

namespace {
const qint64 chunkSize = 4096;
}

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* networkManager, Mirrors* mirrors,
                                                     QString const& remotePath, QString const& localFileName,
                                                     long long expectedSize, QObject* parent,
                                                     double parentProgressRange)
    : TaskSpecification(parent, parentProgressRange)
    , networkManager(networkManager)
    , mirrors(mirrors)
    , idleTicks(0)
    , remotePath(remotePath)
    , file(localFileName)
    , lastTickBytes(0)
    , expectedSize(expectedSize)
    , initialExpectedSize(expectedSize)
    , bytesReceived(0)
    , mirrorHeld(false)
    , waitingForMirror(false)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    // The mirror is not given back here: at program end the pool may already be gone.
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        abortLater(reply);
    }
}

void DownloadTaskSpecification::abortLater(QNetworkReply* dropped)
{
    // Aborting ends the transfer and makes the manager report a finished reply, which lets the
    // downloads that wait for a place try again. From the event loop, because the reply may be in
    // the middle of emitting one of its own signals.
    QMetaObject::invokeMethod(dropped, &QNetworkReply::abort, Qt::QueuedConnection);
    dropped->deleteLater();
}

void DownloadTaskSpecification::execute()
{
    if (!quiet)
        emit message(tr("Downloading %1").arg(remotePath));
    failure.clear();
    runStopping = false;
    triedMirrors = excludedMirrors;
    state = Running;
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    switch (mirrors->getRandomMirror(mirror, triedMirrors)) {
    case 3:
        // Only mirrors that have been asked are left (optional downloads only); the last one's
        // answer is already in the log.
        endOptional(failure, false);
        return;
    case 1:
        // The pool has already said, once, that it is empty.
        if (optional) {
            endOptional(tr("no mirror left"));
            return;
        }
        errorCancel();
        return;
    case 2:
        // Every place is taken: wait for any download of this manager to end. Queued, so that the
        // ending download has given its mirror back by the time this one tries again.
        waitingForMirror = true;
        connect(networkManager, &QNetworkAccessManager::finished, this,
                &DownloadTaskSpecification::onOtherDownloadFinished, Qt::QueuedConnection);
        return;
    default:
        break;
    }
    mirrorHeld = true;
    if (optional)
        triedMirrors.insert(mirror.name);

    // Unbuffered, so that a failing write shows at once and not only when the file is closed.
    writtenMd5.reset();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        stopOnLocalFault(tr("Unable to create file %1 for saving: %2").arg(file.fileName(), file.errorString()));
        return;
    }

    QNetworkRequest request { QUrl(fullUrl()) };
    // A redirection must reach the status check as what it is.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    reply = networkManager->get(request);
    if (!reply) {
        if (optional) {
            endOptional(tr("Download failed to initialize"));
            return;
        }
        emit error(tr("Download failed to initialize"));
        releaseHeldMirror();
        file.close();
        errorCancel();
        return;
    }
    if (!reply->isRunning()) {
        errorRetry(reply->errorString());
        return;
    }
    reply->setReadBufferSize(replyBufferSize);
    windowBytes = { 0 };
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadTaskSpecification::onDownloadProgress);
    connect(reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
    connect(reply, &QNetworkReply::sslErrors, this, &DownloadTaskSpecification::onSslErrors);
}

void DownloadTaskSpecification::onSslErrors(const QList<QSslError>& errors)
{
    // Only noted for the log: the errors are never ignored, so the reply fails by itself.
    for (const QSslError& sslError : errors)
        certificateProblems.append(sslError.errorString());
}

void DownloadTaskSpecification::onOtherDownloadFinished(QNetworkReply*)
{
    // A wake-up already queued when the wait ended (cancel, reset) is dropped here.
    if (!waitingForMirror)
        return;
    stopWaitingForMirror();
    if (!reply && state == Running)
        startDownload();
}

void DownloadTaskSpecification::stopWaitingForMirror()
{
    waitingForMirror = false;
    disconnect(networkManager, nullptr, this, nullptr);
}

void DownloadTaskSpecification::onDownloadProgress(qint64, qint64 bytesTotal)
{
    if (bytesTotal >= 1 && expectedSize == -1)
        expectedSize = bytesTotal;
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!reply)
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    const int code = status.toInt();
    if (code == 200)
        return;
    if (code == 407 && throughProxy()) {
        stopOnLocalFault(tr("Proxy %1 failed: %2 (fetching %3)")
                             .arg(proxyName(), tr("it demands authentication"), fullUrl()));
        return;
    }
    // Anything but the file itself, a redirection included, means this mirror is not usable.
    const QString text = tr("%1 returned %2").arg(fullUrl()).arg(code);
    dropMirror(false);
    errorRetry(text);
}

void DownloadTaskSpecification::onReadyRead()
{
    readData();
}

bool DownloadTaskSpecification::readData()
{
    char buffer[chunkSize];
    while (reply) {
        idleTicks = 0;
        const qint64 available = reply->bytesAvailable();
        if (available == 0)
            return true;
        const qint64 count = reply->read(buffer, qMin(available, chunkSize));
        if (count == -1) {
            errorRetry(reply->errorString());
            return false;
        }
        if (count == 0)
            return true;
        if (bytesReceived + count > sizeLimit()) {
            // More than the file can hold: the mirror serves something else, perhaps without end.
            const QString text = tr("%1 sent more than %2 bytes, invalidating mirror").arg(fullUrl()).arg(sizeLimit());
            dropMirror(false);
            errorRetry(text);
            return false;
        }
        if (!writeAll(buffer, count)) {
            // The temporary directory is full or failing: another mirror would fare no better.
            stopOnLocalFault(tr("%1 while writing %2").arg(file.errorString(), file.fileName()));
            return false;
        }
        // Hashed here, while the bytes are at hand: the check after the download need not read the
        // file again, which for the last large file would come after the line has gone quiet.
        writtenMd5.addData(QByteArrayView(buffer, qsizetype(count)));
        bytesReceived += count;
        if (expectedSize >= 1)
            setProgress(qMin(1.0, double(bytesReceived) / double(expectedSize)));
    }
    return true;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!reply)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        if (isProxyError(reply->error()) || (throughProxy() && isConnectionError(reply->error()))) {
            // Every mirror is reached through the proxy: none of them is to blame, and asking the
            // others would only repeat the failure.
            stopOnLocalFault(tr("Proxy %1 failed: %2 (fetching %3)").arg(proxyName(), reply->errorString(), fullUrl()));
            return;
        }
        if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
            // A certificate that does not prove the mirror's identity will not prove it on the
            // next attempt either; whatever came over such a line is not to be trusted.
            const QString reason = certificateProblems.isEmpty() ? reply->errorString()
                                                                 : certificateProblems.join(QStringLiteral("; "));
            const QString text = tr("%1: secure connection refused (%2), invalidating mirror").arg(fullUrl(), reason);
            dropMirror(true);
            errorRetry(text);
            return;
        }
        if (reply->error() == QNetworkReply::AuthenticationRequiredError) {
            dropMirror(false);
            reply->close();
        }
        errorRetry(reply->errorString());
        return;
    }
    if (!readData())
        return;
    disconnect(reply, nullptr, this, nullptr);
    reply->close();
    reply->deleteLater();
    reply = nullptr;
    file.close();
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    if (!quiet)
        emit message(tr("Downloading %1 finished").arg(remotePath));
    // The name stays in the copy: the verifying parent may still have to drop this mirror.
    releaseHeldMirror();
    finish();
}

bool DownloadTaskSpecification::errorRetry(QString text)
{
    if (optional) {
        // Another mirror may well have it; this one is not charged for not having it.
        failure = text;
        if (quiet) {
            endOptional(text);
            return true;
        }
        resetDownload();
        emit message(text);
        startDownload();
        return true;
    }
    mirrors->addMirrorError(mirror.name);
    resetDownload();
    emit message(text);
    startDownload();
    return true;
}

bool DownloadTaskSpecification::writeAll(const char* data, qint64 count)
{
    // An unbuffered QFile reports a short write without its reason; writing the rest gets it.
    while (count > 0) {
        const qint64 written = file.write(data, count);
        if (written <= 0)
            return false;
        data += written;
        count -= written;
    }
    return true;
}

void DownloadTaskSpecification::stopOnLocalFault(const QString& text)
{
    resetDownload();
    runStopping = true;
    failure = text;
    // What was written so far would only take space that the rest of the run needs.
    removePartialFile();
    emit error(text);
    errorCancel();
}

void DownloadTaskSpecification::removePartialFile()
{
    // Only a plain file: the name may be a device (tests write into /dev/full).
    struct stat info;
    if (::lstat(QFile::encodeName(file.fileName()).constData(), &info) == 0 && S_ISREG(info.st_mode))
        file.remove();
}

bool DownloadTaskSpecification::isProxyError(int networkError)
{
    return networkError >= QNetworkReply::ProxyConnectionRefusedError
        && networkError <= QNetworkReply::UnknownProxyError;
}

bool DownloadTaskSpecification::isConnectionError(int networkError)
{
    return networkError == QNetworkReply::ConnectionRefusedError || networkError == QNetworkReply::HostNotFoundError;
}

bool DownloadTaskSpecification::throughProxy() const
{
    return networkManager->proxy().type() == QNetworkProxy::HttpProxy;
}

QString DownloadTaskSpecification::proxyName() const
{
    const QNetworkProxy proxy = networkManager->proxy();
    return QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
}

void DownloadTaskSpecification::dropMirror(bool charge)
{
    // An optional file is one that a mirror need not have; no answer to it says anything about the mirror.
    if (optional)
        return;
    if (charge)
        mirrors->addMirrorError(mirror.name);
    mirrors->removeMirror(mirror.name);
}

void DownloadTaskSpecification::endOptional(const QString& reason, bool report)
{
    resetDownload();
    failure = reason;
    if (!quiet && report)
        emit message(reason);
    // A file cut short must not look like the file to whoever reads the directory later.
    removePartialFile();
    errorCancel();
}

void DownloadTaskSpecification::resetDownload()
{
    releaseHeldMirror();
    mirror.name.clear();
    stopWaitingForMirror();
    if (reply) {
        QNetworkReply* dropped = reply;
        reply = nullptr;
        disconnect(dropped, nullptr, this, nullptr);
        abortLater(dropped);
    }
    idleTicks = 0;
    if (file.isOpen())
        file.close();
    lastTickBytes = 0;
    bytesReceived = 0;
    windowBytes.clear();
    certificateProblems.clear();
    expectedSize = initialExpectedSize;
    setProgress(0.0);
}

void DownloadTaskSpecification::releaseHeldMirror()
{
    // Exactly once per assignment: a second release would hand out a place the mirror lacks.
    if (!mirrorHeld)
        return;
    mirrorHeld = false;
    mirrors->releaseMirror(mirror.name);
}

void DownloadTaskSpecification::timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed,
                                         bool& downloading)
{
    downloadDone = quint64(bytesReceived);
    downloadTotal = expectedSize < 0 ? 0 : quint64(expectedSize);
    speed = quint64(bytesReceived - lastTickBytes);
    lastTickBytes = bytesReceived;
    downloading = false;

    if (state != Running || !reply)
        return;
    ++idleTicks;
    if (idleTicks > mirror.timeout) {
        errorRetry(tr("file %1 timed out on mirror %2").arg(remotePath, mirror.name));
        return;
    }
    if (isTooSlow()) {
        const qint64 windowReceived = windowBytes.last() - windowBytes.first();
        errorRetry(tr("file %1 too slow on mirror %2: %3 bytes in %4 seconds")
                       .arg(remotePath, mirror.name)
                       .arg(windowReceived)
                       .arg(speedWindowTicks));
        return;
    }
    downloading = true;
}

bool DownloadTaskSpecification::isTooSlow()
{
    windowBytes.append(bytesReceived);
    if (windowBytes.size() <= speedWindowTicks)
        return false;
    while (windowBytes.size() > speedWindowTicks + 1)
        windowBytes.removeFirst();
    return windowBytes.last() - windowBytes.first() < minimumSpeed * speedWindowTicks;
}

void DownloadTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    if (state != Running)
        return;
    resetDownload();
    state = UserCanceled;
    userCancel();
}

void DownloadTaskSpecification::reset()
{
    resetDownload();
    TaskSpecification::reset();
}

QString DownloadTaskSpecification::fullUrl() const
{
    return mirror.url + QLatin1Char('/') + remotePath;
}

qint64 DownloadTaskSpecification::sizeLimit() const
{
    return initialExpectedSize >= 1 ? initialExpectedSize : unknownSizeLimit;
}
