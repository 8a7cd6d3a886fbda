#ifndef CONFIGURATION_H
#define CONFIGURATION_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "app/updatechannel.h"

// What this run of the updater is about: product type, target version, channel, temporary
// directory and network settings. Filled from the command line and update.ini.
class Configuration : public QObject
{
    Q_OBJECT
public:
    Configuration();

    bool parseCommandLineOptions();
    bool parseCommandLineOptions(const QStringList& args);
    bool getDefaultParameters();
    bool getClientTypeVersion(const QStringList& args, int index);
    bool getClientVersionFromString(const QString& text, QString errorTemplate);

    void getUpdateChannel();
    void getProxyAndDownloadConcurrency();
    // Reads the proxy setting of update.ini into "http://[user[:password]@]host:port" (port 3128
    // when none is given; "host:port" without a scheme is read as HTTP); an empty setting gives
    // an empty URL. False, with the reason in problem, for a setting that names no usable HTTP proxy.
    static bool parseProxy(const QString& setting, QUrl* url, QString* problem);
    QString getLatestClientVersion(UpdateChannel channel);
    bool createTempDir();
    bool initalizeStart(const QString& dir);

    static QString getAppRootPath();
    // Replaces the application directory for the whole process (tests run installations in
    // temporary directories); an empty path restores the executable's directory.
    static void setAppRootPath(const QString& path);
    static QString getUpdateType();
    static QString getClientBinaryName();
    static QString getUpdateHost();
    static QStringList getSpecialFileNames();
    static bool isSpecialFileName(const QString& name);
    static QString& getSpecialFileRenamePrefix();
    // The name of the replace journal in the installation directory. It must survive a reboot,
    // so it cannot live in the temporary directory; no release may install or delete anything
    // under it.
    static QString getJournalFileName();
    // The prefix of the name a new file is written under, beside its destination, until it is
    // complete and flushed and takes its own name.
    static QString getStagingPrefix();
    // The directory below the temporary directory that holds the delta index, its signature, the
    // downloaded patches and the files rebuilt from them.
    static QString getDeltaDirName();
    // The directory below the temporary directory that holds files made ready to install while
    // the downloads run (unpacked or copied, in their installed mode).
    static QString getPreparedDirName();
    // Whether a path relative to the installation (or to the temporary directory) is the
    // journal's name, the delta directory's or the prepared files' directory's, or lies below one
    // of them, or has a component that starts with the staging prefix.
    static bool isReservedPath(const QString& relativePath);

    int startMode;
    UpdateChannel updateChannel;
    QString clientType;
    int clientVersion;
    // The command line names the version (TYPE VERSION): the user's choice, which may go back to
    // an older release; a version the update host or update.ini gives may not.
    bool versionNamed;
    QString tempDir;
    QString proxy;
    int downloadStreams;
    // Set once the session record is on disk for tempDir; without it no installed file may change.
    bool sessionRecordDurable;

    // Where and how long the latest-version query waits; fixed in the product, changed by tests.
    unsigned short versionQueryPort;
    int versionQueryTimeoutMs;
    // Where the banner lookup asks and how long it waits for each answer; likewise. The defaults
    // live here, not in the banner, because configuration sits below the window's folder.
    static constexpr unsigned short defaultBannerPort = 2009;
    static constexpr int defaultBannerRetryIntervalMs = 5000;
    unsigned short bannerPort;
    int bannerRetryIntervalMs;

signals:
    void fatalError(QString errorMessage);
    void message(QString message);

private:
    // Says in the log that the version comes from the command line.
    void reportNamedVersion();
    bool tryMakeTempDir(const QString& candidate);
    static QString settingsPath();
    static QString& appRootOverride();
};

#endif
