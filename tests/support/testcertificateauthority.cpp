/*
 * Creates a CA with openssl in a temporary directory at construction and signs server certificates
 * with it. Its copy is added to the system store through update-ca-certificates. A lock file,
 * taken with flock in trust() and released in untrust(), keeps test processes from changing the
 * store at the same time. Copies carry the owning process id in their names, so a later trust()
 * can delete those left by processes that no longer exist. A failed directory or CA creation
 * leaves valid false, and issue() and trust() then fail.
 */
#include "support/testcertificateauthority.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
// The same path for every test process on the machine, so flock on it serialises changes to the
// store.
const char* const storeLock = "/tmp/corvela-ca.lock";
// Copies are named "<prefix><pid>-<name>.crt", for example corvela-test-4321-Test-CA.crt for
// process 4321 and the name "Test CA".
const QString copyPrefix = QStringLiteral("corvela-test-");
}

TestCertificateAuthority::TestCertificateAuthority(const QString& caName)
    : name(caName)
{
    if (!dir.isValid())
        return;
    // A self-signed P-256 CA without a passphrase, valid for two days, allowed to sign
    // certificates and CRLs.
    valid = openssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", dir.filePath("ca.key"), "-out", dir.filePath("ca.pem"), "-days", "2", "-subj",
                      "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign" });
}

TestCertificateAuthority::~TestCertificateAuthority()
{
    untrust();
}

QString TestCertificateAuthority::storeDirectory()
{
    return QStringLiteral("/usr/local/share/ca-certificates");
}

QString TestCertificateAuthority::certificateFile() const
{
    return dir.filePath(QStringLiteral("ca.pem"));
}

bool TestCertificateAuthority::openssl(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // Channels are merged, so the message holds all of openssl's output, labelled with only
        // the subcommand, as in "openssl req: ...".
        error = QStringLiteral("openssl %1: %2").arg(arguments.value(0), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool TestCertificateAuthority::issue(const QString& fileStem, const QString& subjectAltName, int days,
                                     QString* certificate, QString* key)
{
    if (!valid)
        return false;
    // Files share the stem, so issuing the same stem again overwrites them. certificate and key
    // are written only when every step succeeds, and they must not be null.
    const QString keyFile = dir.filePath(fileStem + ".key");
    const QString requestFile = dir.filePath(fileStem + ".csr");
    const QString certFile = dir.filePath(fileStem + ".pem");
    const QString extensionFile = dir.filePath(fileStem + ".ext");
    QFile extensions(extensionFile);
    if (!extensions.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Restricts the leaf to a non-CA server-authentication certificate; subjectAltName is written
    // as Latin-1.
    extensions.write("subjectAltName=" + subjectAltName.toLatin1()
                     + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                       "extendedKeyUsage=serverAuth\n");
    extensions.close();
    if (!openssl({ "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   keyFile, "-out", requestFile, "-subj", "/CN=" + fileStem }))
        return false;
    // A negative number of days puts the end of validity before now: an expired certificate.
    if (!openssl({ "x509", "-req", "-in", requestFile, "-CA", certificateFile(), "-CAkey", dir.filePath("ca.key"),
                   "-CAcreateserial", "-days", QString::number(days), "-extfile", extensionFile, "-out", certFile }))
        return false;
    *certificate = certFile;
    *key = keyFile;
    return true;
}

bool TestCertificateAuthority::refreshStore(bool fresh)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("update-ca-certificates"),
                  fresh ? QStringList { QStringLiteral("--fresh") } : QStringList());
    // Two minutes at most; the output is discarded.
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Copies left by a test process that died before its clean-up, recognised by its process id.
void TestCertificateAuthority::removeStaleCopies()
{
    const QStringList copies = QDir(storeDirectory()).entryList({ copyPrefix + "*.crt" }, QDir::Files);
    for (const QString& copy : copies) {
        // The pid is the text between the prefix and the next dash, for example 4321 from
        // corvela-test-4321-Test-CA.crt; unparsable text gives 0, and that copy is kept.
        const pid_t pid = pid_t(copy.mid(copyPrefix.size()).section(QLatin1Char('-'), 0, 0).toLongLong());
        // Signal 0 only probes whether the process exists. Only ESRCH removes the copy, so one
        // whose process lives but cannot be signalled stays.
        if (pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH)
            QFile::remove(QDir(storeDirectory()).filePath(copy));
    }
}

bool TestCertificateAuthority::trust()
{
    // When already trusted, returns true without taking the lock again; when invalid, returns
    // false.
    if (!valid || isTrusted())
        return valid;
    // lockFd is stored before flock, so untrust() closes it on failure. LOCK_EX blocks until any
    // other holder releases.
    lockFd = ::open(storeLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd == -1 || ::flock(lockFd, LOCK_EX) == -1) {
        error = QStringLiteral("cannot lock %1").arg(QString::fromLatin1(storeLock));
        untrust();
        return false;
    }
    // Runs under the lock, so no other process is changing the store meanwhile.
    removeStaleCopies();
    QDir().mkpath(storeDirectory());
    storeFile = QDir(storeDirectory()).filePath(
        QStringLiteral("%1%2-%3.crt").arg(copyPrefix).arg(::getpid()).arg(QString(name).replace(' ', '-')));
    // QFile::copy will not overwrite, so any leftover with the same name goes first.
    QFile::remove(storeFile);
    if (!QFile::copy(certificateFile(), storeFile) || !refreshStore(false)) {
        error = QStringLiteral("cannot add %1 to the system store").arg(storeFile);
        // Removes a partial copy, refreshes the store and releases the lock.
        untrust();
        return false;
    }
    return true;
}

void TestCertificateAuthority::untrust()
{
    // The copy is removed and the store refreshed while the lock is still held; the lock is
    // released only afterwards.
    if (!storeFile.isEmpty()) {
        QFile::remove(storeFile);
        storeFile.clear();
        // --fresh drops the links of every certificate that is no longer there.
        refreshStore(true);
    }
    if (lockFd != -1) {
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);
        lockFd = -1;
    }
}
