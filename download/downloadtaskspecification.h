#ifndef DOWNLOADTASKSPECIFICATION_H
#define DOWNLOADTASKSPECIFICATION_H

#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QSslError>
#include <QString>
#include <QStringList>

#include "download/ftpsiteaccessdata.h"
#include "tasks/taskspecification.h"

class Mirrors;
class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file over HTTP from a mirror of the pool into a local file. Every failure charges
// or drops the mirror and starts over from the first byte on a freshly chosen mirror, until the
// file arrives or no mirror is left. An optional download instead asks for a file that the run
// can do without: each mirror of the pool is asked once at most, and when none has served it the
// download ends (cancelled with an error, the reason in getFailure()) without charging or dropping
// any mirror. A probe asks one mirror only and reports nothing in the log, for a file that may
// well be missing. A fault that is no mirror's (the temporary directory cannot be written, the
// proxy refuses or cannot be reached) would strike every mirror alike: it ends the download at
// once, charges no mirror, and is reported as an error (see stopsTheRun()).
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    // expectedSize -1: unknown. A known size is also the most a mirror may send for this file.
    DownloadTaskSpecification(QNetworkAccessManager* networkManager, Mirrors* mirrors, QString const& remotePath,
                              QString const& localFileName, long long expectedSize, QObject* parent,
                              double parentProgressRange);
    ~DownloadTaskSpecification() override;

    // The most a mirror may send when the size is not known in advance (product ini, signature).
    static constexpr qint64 unknownSizeLimit = 16 * 1024 * 1024;
    // How much of a body the network layer may hold before this task has taken it: with it, a
    // mirror faster than the disk cannot fill the memory with a large file.
    static constexpr qint64 replyBufferSize = 2 * 1024 * 1024;
    // Any byte clears the idle time-out, so a mirror that drips one byte every few seconds would
    // hold a file for hours. A transfer that brings fewer than minimumSpeed bytes per tick over the
    // last speedWindowTicks ticks is therefore an error of its mirror. Even a line of 1 KB/s shared
    // by the six default streams stays above it; a drip is cut after speedWindowTicks ticks.
    static constexpr qint64 minimumSpeed = 128;
    static constexpr int speedWindowTicks = 30;

    // Before execute(): make this download optional, or a probe (optional and quiet).
    void setOptional(bool on) { optional = on; }
    void setProbe(bool on) { optional = quiet = on; }
    bool isOptional() const { return optional; }
    bool isProbe() const { return optional && quiet; }
    // Before execute(), for an optional download: mirrors that were already asked for the file.
    void setExcludedMirrors(const QSet<QString>& names) { excludedMirrors = names; }
    // The mirrors an optional download has asked, those excluded at the start included.
    QSet<QString> getTriedMirrors() const { return triedMirrors; }
    // Why an optional download ended without the file; null otherwise.
    QString getFailure() const { return failure; }
    // The download ended on a fault of this machine or of its proxy, not of a mirror: no other
    // mirror would do better, so whoever runs it stops too.
    bool stopsTheRun() const { return runStopping; }
    // Whether a reply's error lies with the proxy (QNetworkReply's proxy errors).
    static bool isProxyError(int networkError);
    // A connection that could not be made at all (refused, no such host). Through an HTTP proxy,
    // plain http:// requests connect to the proxy only, so Qt reports its refusal so, not as a
    // proxy error; a mirror the proxy cannot reach comes back as an HTTP status instead.
    static bool isConnectionError(int networkError);

    const FTPSiteAccessData& getMirror() const { return mirror; }
    QString getRemotePath() const { return remotePath; }
    QString getLocalFileName() const { return file.fileName(); }
    qint64 getBytesReceived() const { return bytesReceived; }
    // MD5 (lower-case hex) of what the current transfer has written to the file, from its first
    // byte: once the download has finished, the digest of the whole file without reading it again.
    QString getWrittenMd5() const { return QString::fromLatin1(writtenMd5.result().toHex()); }
    qint64 getExpectedSize() const { return expectedSize; }
    int getIdleTicks() const { return idleTicks; }
    // Ticks of the current transfer that the speed window holds, at most speedWindowTicks.
    int getSpeedWindowFill() const { return qMax(0, int(windowBytes.size()) - 1); }
    bool hasReply() const { return !reply.isNull(); }
    bool isFileOpen() const { return file.isOpen(); }
    bool isWaitingForMirror() const { return waitingForMirror; }

public slots:
    void execute() override;
    void reset() override;
    void timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed, bool& downloading) override;
    void userCanceled() override;
    // The file has arrived whole.
    virtual void downloadFinished();

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();
    void onOtherDownloadFinished(QNetworkReply* otherReply);
    void onSslErrors(const QList<QSslError>& errors);

private:
    void startDownload();
    bool readData();
    bool errorRetry(QString text);
    // A fault no mirror is to blame for: the download ends with text, no mirror is charged.
    void stopOnLocalFault(const QString& text);
    bool writeAll(const char* data, qint64 count);
    void removePartialFile();
    QString proxyName() const;
    bool throughProxy() const;
    // The mirror served something it must not serve: charged and dropped, unless the file is optional.
    void dropMirror(bool charge);
    void endOptional(const QString& reason, bool report = true);
    bool isTooSlow();
    void resetDownload();
    static void abortLater(QNetworkReply* dropped);
    void releaseHeldMirror();
    void stopWaitingForMirror();
    QString fullUrl() const;
    qint64 sizeLimit() const;

    QNetworkAccessManager* networkManager; // not owned
    Mirrors* mirrors;                      // not owned
    QPointer<QNetworkReply> reply;         // owned while set; the manager may delete it first at exit
    int idleTicks;
    QString remotePath;
    QFile file;
    qint64 lastTickBytes;
    qint64 expectedSize;
    qint64 initialExpectedSize;
    qint64 bytesReceived;
    QList<qint64> windowBytes; // bytesReceived at the request and at each tick since, newest last
    FTPSiteAccessData mirror;

    QStringList certificateProblems; // why the current mirror's certificate was refused

    bool mirrorHeld;       // the pool counts this task in the mirror's useCount
    bool optional = false; // each mirror asked once at most; no mirror is charged
    bool quiet = false;    // nothing goes into the log
    bool runStopping = false; // ended by stopOnLocalFault()
    QString failure;       // an optional download's reason for ending without the file
    QSet<QString> triedMirrors; // an optional download's mirrors so far, each asked once
    QSet<QString> excludedMirrors; // asked before, by an earlier download of the same file
    QCryptographicHash writtenMd5 { QCryptographicHash::Md5 }; // of the file as written so far
    bool waitingForMirror; // connected to the manager's finished until a place frees up
};

#endif
