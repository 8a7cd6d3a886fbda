/*
 * Works out what one run of the updater installs and where it works. It reads the channel and any
 * preset alpha revision from update.ini, takes type and version from the command line or from the
 * update host's latest-version answer, and makes a private temporary directory.
 * parseCommandLineOptions is the entry point, and the start mode it leaves tells main whether the
 * update starts by itself. Failures emit fatalError and return false. The static helpers give
 * fixed names, the settings path and the reserved paths, under an application root that can be
 * overridden for the whole process.
 */
#include "app/configuration.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>

#include <sys/stat.h>
#include <cerrno>

#include "app/updatechecker.h"
#include "fileops/durable/direntry.h"

// Zero in startMode and clientVersion means nothing is decided yet; the network settings start
// from the checker's and the banner's defaults, which tests may overwrite before a run.
Configuration::Configuration()
    : QObject(nullptr)
    , startMode(0)
    , updateChannel(StableChannel)
    , clientVersion(0)
    , versionNamed(false)
    , downloadStreams(0)
    , sessionRecordDurable(false)
    , versionQueryPort(UpdateChecker::defaultPort)
    , versionQueryTimeoutMs(UpdateChecker::defaultTimeoutMs)
    , bannerPort(defaultBannerPort)
    , bannerRetryIntervalMs(defaultBannerRetryIntervalMs)
{
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList& args)
{
    // Must come first: it sets updateChannel and presets or resets clientVersion, which
    // getDefaultParameters reads to decide whether the update host is asked.
    getUpdateChannel();

    const int n = args.size();
    // A bare start, or five or more arguments, falls back to update.ini and the update host and
    // ends in start mode 1, so nothing starts by itself.
    if (n == 1 || n >= 5)
        return getDefaultParameters();

    startMode = 0;
    // Three arguments are TYPE VERSION: update client 42 sets clientType to client and
    // clientVersion to 42 in start mode 1, and the window waits for the user.
    if (n == 3) {
        startMode = 1;
        if (!getClientTypeVersion(args, 1))
            return false;
        versionNamed = true;
        reportNamedVersion();
        return true;
    }

    // n is 2 or 4
    if (args.at(1) != QLatin1String("--nouser")) {
        emit fatalError(QObject::tr("--nouser option is missing"));
        return false;
    }
    // Four arguments are --nouser TYPE VERSION, so the type is read from index 2; start mode 2
    // makes main start the update by itself after two seconds.
    if (n == 4) {
        // The command line names type and version, which is all the update host could tell (an
        // alpha revision preset in update.ini gives way to it as well): it is not asked, so an
        // unreachable host fails nothing.
        startMode = 2;
        if (!getClientTypeVersion(args, 2))
            return false;
        versionNamed = true;
        reportNamedVersion();
        return true;
    }
    // Just --nouser: the version comes from the preset or the host, and only after that succeeds
    // is start mode raised from the 1 set there to 2.
    if (!getDefaultParameters())
        return false;
    startMode = 2;
    return true;
}

void Configuration::reportNamedVersion()
{
    emit message(tr("Installing version %1 of %2 as the command line names; the update server is not asked")
                     .arg(clientVersion)
                     .arg(clientType));
}

bool Configuration::getDefaultParameters()
{
    clientType = getUpdateType();
    if (clientVersion != 0) {
        // The alpha channel preset a revision: no need to ask the update host.
        startMode = 1;
        return true;
    }

    const QString latest = getLatestClientVersion(updateChannel);
    // An empty answer ends the start; a query that failed has already emitted its fatalError.
    if (latest.isEmpty())
        return false;
    if (!getClientVersionFromString(latest, QObject::tr("Update server returned invalid version nr (%1)")))
        return false;
    startMode = 1;
    return true;
}

// index points at the type and index + 1 at the version; only a missing argument is caught here,
// and the version's form is checked by getClientVersionFromString.
bool Configuration::getClientTypeVersion(const QStringList& args, int index)
{
    if (index >= args.size()) {
        emit fatalError(QObject::tr("No client type specified"));
        return false;
    }
    clientType = args.at(index);
    if (index + 1 < args.size())
        return getClientVersionFromString(args.at(index + 1), QObject::tr("Invalid version nr (%1)"));
    emit fatalError(QObject::tr("No client version specified"));
    return false;
}

bool Configuration::getClientVersionFromString(const QString& text, QString errorTemplate)
{
    bool ok = false;
    // Decimal only: 42 is accepted, 0x2A or 42a are not, and a failed conversion leaves
    // clientVersion at 0.
    clientVersion = text.toInt(&ok, 10);
    if (ok)
        return true;
    emit fatalError(errorTemplate.arg(text, 0, QLatin1Char(' ')));
    return false;
}

QString Configuration::settingsPath()
{
    return getAppRootPath() + QLatin1String("/update.ini");
}

void Configuration::getUpdateChannel()
{
    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Channel"));
    const QString alpha = settings.value(QStringLiteral("alpha"), QString()).toString();
    const bool beta = settings.value(QStringLiteral("beta"), false).toBool();
    // A non-empty alpha key wins over beta; alphaRevno then presets the version, and 0 or a
    // missing value still leaves the update host to be asked.
    if (!alpha.isEmpty()) {
        updateChannel = AlphaChannel;
        clientVersion = settings.value(QStringLiteral("alphaRevno"), 0).toInt();
    } else {
        updateChannel = beta ? BetaChannel : StableChannel;
        clientVersion = 0;
    }
    settings.endGroup();
}

void Configuration::getProxyAndDownloadConcurrency()
{
    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("update"));
    proxy = settings.value(QStringLiteral("proxy"), QString()).toString();
    // Six streams unless the setting is a positive number: 0, a negative value or text that is no
    // number (toInt gives 0) all fall back to 6.
    downloadStreams = settings.value(QStringLiteral("streams"), 6).toInt();
    if (downloadStreams < 1)
        downloadStreams = 6;
    settings.endGroup();
}

// result is cleared before any check, so a rejected setting leaves it empty; blanks around the
// setting are ignored.
bool Configuration::parseProxy(const QString& setting, QUrl* result, QString* problem)
{
    *result = QUrl();
    const QString text = setting.trimmed();
    if (text.isEmpty())
        return true;
    // What users type is "host:port"; QUrl would read the host as a scheme, or refuse it.
    const bool hasScheme = text.contains(QLatin1String("://"));
    QUrl url(hasScheme ? text : QStringLiteral("http://") + text, QUrl::StrictMode);
    // The checks run in order and the first failing one gives the reason; a path of just / passes
    // because setPath clears it below.
    QString reason;
    if (!url.isValid())
        reason = tr("not a URL");
    else if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)
        reason = tr("only http:// proxies are supported");
    else if (url.host().isEmpty())
        reason = tr("no host name");
    else if (url.port() == 0)
        reason = tr("port 0");
    else if (!(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() || url.hasFragment())
        reason = tr("a proxy has no path");
    if (!reason.isEmpty()) {
        *problem = reason;
        return false;
    }
    // A scheme typed as HTTP is stored in lower case; a user and password typed before the host
    // stay in the URL.
    url.setScheme(QStringLiteral("http"));
    url.setPath(QString());
    if (url.port() < 0)
        url.setPort(3128);
    *result = url;
    return true;
}

QString Configuration::getLatestClientVersion(UpdateChannel channel)
{
    UpdateChecker checker(getUpdateHost(), versionQueryPort, versionQueryTimeoutMs);
    if (!checker.checkUpdate()) {
        emit fatalError(QObject::tr("Failed to query latest client\nversion from update server."));
        return QString();
    }
    switch (channel) {
    case BetaChannel:
        return QString::fromLatin1(checker.getClientBetaVersion().c_str());
    case AlphaChannel:
        return QString::fromLatin1(checker.getClientAlphaVersion().c_str());
    case StableChannel:
        break;
    }
    return QString::fromLatin1(checker.getClientStableVersion().c_str());
}

bool Configuration::createTempDir()
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        emit fatalError(tr("Unable to get temp directory."));
        return false;
    }
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    base += QLatin1String("corvela_temp_");

    // The parent may be created as needed, but the candidate itself must be made by us: a plain
    // mkdir fails on an existing name, so a directory planted by someone else is never adopted.
    QDir().mkpath(QFileInfo(base + QLatin1Char('0')).absolutePath());
    // Tries the names ending in 0 to 999 in order and keeps the first one mkdir creates.
    for (int i = 0; i < 1000; ++i) {
        if (tryMakeTempDir(base + QString::number(i)))
            return true;
    }
    // Any other user can take all thousand names in a shared temporary directory beforehand; a
    // number nobody can guess is left to us.
    for (int i = 0; i < 100; ++i) {
        // bounded excludes its upper limit, and every name drawn here is at least 1000, so none
        // repeats one of the sequential names.
        if (tryMakeTempDir(base + QString::number(QRandomGenerator::system()->bounded(1000, 1000000000))))
            return true;
    }
    emit fatalError(tr("Unable to create temp directory."));
    return false;
}

// tempDir is set only when this call creates the directory; an existing entry or a failing mkdir
// leaves tempDir as it was.
bool Configuration::tryMakeTempDir(const QString& candidate)
{
    if (DirEntry::exists(candidate))
        return false;
    if (::mkdir(QFile::encodeName(candidate).constData(), 0700) != 0)
        return false;
    ::chmod(QFile::encodeName(candidate).constData(), 0700); // umask must not widen or narrow it
    tempDir = candidate;
    return true;
}

bool Configuration::initalizeStart(const QString& dir)
{
    // A directory handed in is used as given, neither created nor checked.
    if (!dir.isEmpty()) {
        tempDir = dir;
        return true;
    }
    return createTempDir();
}

QString Configuration::getAppRootPath()
{
    // The override is process-wide, so every Configuration and every static helper sees the same
    // root.
    const QString& root = appRootOverride();
    return root.isEmpty() ? QCoreApplication::applicationDirPath() : root;
}

void Configuration::setAppRootPath(const QString& path)
{
    appRootOverride() = path;
}

QString& Configuration::appRootOverride()
{
    static QString root;
    return root;
}

QString Configuration::getUpdateType()
{
    return QStringLiteral("client_linux_amd64");
}

QString Configuration::getClientBinaryName()
{
    return QStringLiteral("cv3client_runscript.sh");
}

QString Configuration::getUpdateHost()
{
    // update.ini may point the updater at another host (self-hosted setups, tests).
    QSettings settings(settingsPath(), QSettings::IniFormat);
    const QString host = settings.value(QStringLiteral("update/host"), QString()).toString();
    // An empty or missing update/host key falls back to CORVELA_UPDATE_HOST, a compile-time
    // constant.
    return host.isEmpty() ? QStringLiteral(CORVELA_UPDATE_HOST) : host;
}

QStringList Configuration::getSpecialFileNames()
{
    return { QStringLiteral("update"),
             QStringLiteral("libQtCore.so.4"),
             QStringLiteral("libQtGui.so.4"),
             QStringLiteral("libQtNetwork.so.4"),
             QStringLiteral("libqgif.so"),
             QStringLiteral("libqjpeg.so"),
             QStringLiteral("libqtaccessiblewidgets.so") };
}

bool Configuration::isSpecialFileName(const QString& name)
{
    return getSpecialFileNames().contains(name, Qt::CaseSensitive);
}

QString Configuration::getJournalFileName()
{
    return QStringLiteral(".corvela_replace.journal");
}

QString Configuration::getStagingPrefix()
{
    return QStringLiteral(".corvela_new_");
}

QString Configuration::getDeltaDirName()
{
    return QStringLiteral(".corvela_deltas");
}

QString Configuration::getPreparedDirName()
{
    return QStringLiteral(".corvela_prepared");
}

bool Configuration::isReservedPath(const QString& relativePath)
{
    // Cleaning first makes ./x/../name and name the same path, so dot segments cannot hide a
    // reserved name.
    const QString clean = QDir::cleanPath(relativePath);
    // A download of that name would land among, or replace, the patches and rebuilt files.
    for (const QString& reserved : { getJournalFileName(), getDeltaDirName(), getPreparedDirName() }) {
        // These three names are reserved only as the first component; a directory of the same name
        // deeper down is not.
        if (clean == reserved || clean.startsWith(reserved + QLatin1Char('/')))
            return true;
    }
    // A new file is written under this prefix beside its destination before it takes its name.
    const QStringList components = clean.split(QLatin1Char('/'));
    for (const QString& component : components) {
        // The staging prefix is reserved in any component, at any depth.
        if (component.startsWith(getStagingPrefix()))
            return true;
    }
    return false;
}

QString& Configuration::getSpecialFileRenamePrefix()
{
    // Returns a reference to one process-wide string, so a caller that assigns to it changes the
    // prefix for every later caller.
    static QString prefix = QStringLiteral("_old_");
    return prefix;
}
