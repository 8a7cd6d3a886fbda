/*
 * Re-reads a staged release through the updater's own code before it is published. verify runs
 * three stages in order and stops at the first failure. First, TYPE.ini is checked with the
 * release's FileSigner, and a note is added if the updater's built-in RSA key would not accept it.
 * Second, MakeDownloadReplaceListFunc compiles a plan against a temporary installation that holds
 * only the files to delete, and every line is compared with the ReleaseFile list. Third, every
 * stored file under the section directory is checked on a thread pool. Notes do not fail the
 * check; warnings() returns them.
 */
#include "releaseverifier.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QThreadPool>

#include <zlib.h>

#include "app/configuration.h"
#include "crypto/checksigfunc.h"
#include "crypto/filesigner.h"
#include "crypto/publickey.h"
#include "plan/filespecifications.h"
#include "plan/makedownloadreplacelistfunc.h"

namespace {

// The MD5 of what gzread() gives for a file, as the updater unpacks it; null when it fails.
QString unpackedMd5(const QString& path)
{
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    // gzread returns the number of unpacked bytes read, 0 at the end of the stream and -1 on
    // error; either ends the loop with count at that value.
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    int count = 0;
    while ((count = gzread(in, buffer.data(), unsigned(buffer.size()))) > 0)
        hash.addData(QByteArrayView(buffer.constData(), count));
    gzclose(in);
    // Only a count of 0 means the whole stream was read; a negative count gives a null string
    // instead of the hash of a partial read.
    return count < 0 ? QString() : QString::fromLatin1(hash.result().toHex());
}

// The updater's own checks, run here as the updater's plan compilation runs them: synchronously.
// Whether the RSA key built into this build's updater accepts the product ini's .sig; the second
// signature, which a build with an Ed25519 key also wants, is the release writer's to check.
bool builtInKeyAccepts(const QString& iniPath)
{
    // The CheckSigFunc is built with an empty MD5 and used here only for readFile. The test
    // against PUBLIC_KEY is separate from the FileSigner check in verifySignature, which uses the
    // signer handed in by the caller.
    CheckSigFunc reader(iniPath, QString());
    QByteArray content;
    QByteArray signature;
    // Both reads must succeed, so a missing .sig counts as not accepted; the caller turns that
    // into a note, not an error.
    return reader.readFile(iniPath, content) && reader.readFile(iniPath + QStringLiteral(".sig"), signature)
           && CheckSigFunc::verifySignature(PUBLIC_KEY, KEY_FILE_SIZE, content, signature);
}

// Runs CheckSigFunc synchronously on one stored file with the MD5 from its ini line.
bool updaterAccepts(const QString& path, const QString& md5)
{
    CheckSigFunc check(path, md5);
    return check.run();
}

}

ReleaseVerifier::ReleaseVerifier(const QString& versionDir, const QString& type, const QString& section, int jobs)
    : versionDir(versionDir)
    , type(type)
    , section(section)
    , jobs(jobs)
{
}

bool ReleaseVerifier::verify(const QList<ReleaseFile>& files, const QStringList& deletes, FileSigner& signer,
                             QString& error)
{
    // notes is cleared so that a repeated call reports only its own remarks. The && chain skips
    // the later stages after a failure, so error holds only the first problem.
    notes.clear();
    return verifySignature(signer, error) && verifyPlan(files, deletes, error)
        && verifyStoredFiles(files, error);
}

bool ReleaseVerifier::verifySignature(FileSigner& signer, QString& error)
{
    // The ini is looked up in versionDir, so versionDir must be the directory whose TYPE.ini the
    // signer signed.
    const QString iniPath = versionDir + QLatin1Char('/') + type + QLatin1String(".ini");
    bool valid = false;
    // FileSigner reports failure either as false or by throwing crypt_exception; both end the
    // check, with different messages.
    try {
        valid = signer.verify(QFile::encodeName(iniPath).toStdString());
    } catch (const crypt_exception& e) {
        error = QStringLiteral("cannot check the signature: %1").arg(QString::fromLocal8Bit(e.what()));
        return false;
    }
    if (!valid) {
        error = QStringLiteral("the signature of %1 does not verify").arg(iniPath);
        return false;
    }
    // Rejection by the built-in key is only a note: the release can still be meant for updaters
    // built with another public key.
    if (!builtInKeyAccepts(iniPath))
        notes << QStringLiteral("the signing key is not the public key built into this build's updater: "
                                "only updaters built with the matching public key "
                                "(-DCORVELA_PUBLIC_KEY_FILE) accept this release");
    return true;
}

bool ReleaseVerifier::verifyPlan(const QList<ReleaseFile>& files, const QStringList& deletes, QString& error)
{
    // An installation that holds only the files to delete: the plan must fetch and install every
    // file of the release and delete exactly those.
    QTemporaryDir temp;
    // temp receives a copy of the ini and serves as the plan compiler's tempDir; install stands
    // for the installation and is filled below. Both are removed when the function returns.
    QTemporaryDir install;
    if (!temp.isValid() || !install.isValid()
        || !QFile::copy(versionDir + QLatin1Char('/') + type + QLatin1String(".ini"),
                        temp.filePath(type + QLatin1String(".ini")))) {
        error = QStringLiteral("cannot prepare the check of the product ini in a temporary directory");
        return false;
    }
    // Deletes carried over several releases may name both "lib" and "lib/x"; only one of them can
    // exist in one installation, so the other is left out of the comparison.
    QStringList expected;
    // Each delete path becomes an empty file in install. With the sorted list the writer passes,
    // "lib" is created as a file first, so mkpath for "lib/x" then fails because "lib" is not a
    // directory, and only "lib" lands in expected.
    for (const QString& path : deletes) {
        QFile placeholder(install.filePath(path));
        if (QDir().mkpath(QFileInfo(placeholder).absolutePath()) && placeholder.open(QIODevice::WriteOnly))
            expected << path;
    }

    // The compiler reads TYPE.ini from configuration.tempDir and compares it with install.path().
    // Its messages are collected so that a rejection can name the reasons.
    Configuration configuration;
    configuration.tempDir = temp.path();
    configuration.clientType = type;
    FileSpecifications plan;
    MakeDownloadReplaceListFunc compile(&configuration, plan, install.path());
    QStringList messages;
    // messages is captured by reference; this is valid because run() finishes before the function
    // returns.
    QObject::connect(&compile, &ASyncFunc::message, [&messages](const QString& text) { messages << text; });
    if (!compile.run()) {
        error = QStringLiteral("the updater rejects the product ini: %1").arg(messages.join(QLatin1String("; ")));
        return false;
    }

    // key() is the name each ini line carries, so download and replace entries are looked up by
    // it.
    QHash<QString, const ReleaseFile*> byKey;
    for (const ReleaseFile& file : files)
        byKey.insert(file.key(), &file);
    // The counts are compared first, so a plan with extra or missing lines fails even if every
    // line it has matches a file.
    if (plan.downloadList.size() != files.size() || plan.replaceList.size() != files.size()) {
        error = QStringLiteral("the updater reads %1 downloads and %2 installations from the product ini, "
                               "not %3")
                    .arg(plan.downloadList.size())
                    .arg(plan.replaceList.size())
                    .arg(files.size());
        return false;
    }
    // seen rejects a name listed twice; with equal counts, such a duplicate would otherwise hide a
    // file the plan leaves out.
    QSet<QString> seen;
    for (const FileDownloadSpecification& download : plan.downloadList) {
        const ReleaseFile* file = byKey.value(download.fileName);
        // Each download must name a file of this release, in this section, with the MD5 and size
        // of the stored form that is fetched from the mirror.
        if (!file || download.section != section || download.md5 != file->storedMd5
            || download.size != file->storedSize || seen.contains(download.fileName)) {
            error = QStringLiteral("the updater reads the line of %1 differently").arg(download.fileName);
            return false;
        }
        seen.insert(download.fileName);
    }
    for (const FileReplaceSpecification& replace : plan.replaceList) {
        const ReleaseFile* file = byKey.value(replace.fileName);
        // The install target must be the file's relativePath, and the entry must unzip exactly
        // when the file was stored compressed. For a compressed file, the unzipped MD5 and size
        // must also equal the installed ones. For a plain file these two fields are not compared.
        const bool same = file && replace.pureDestFilePath() == file->relativePath
            && replace.hasUnzip() == file->compressed
            && (!file->compressed || (replace.unzippedMd5 == file->md5 && replace.unzippedSize == file->size));
        if (!same) {
            error = QStringLiteral("the updater would install %1 differently").arg(replace.fileName);
            return false;
        }
    }
    // Both lists are sorted so that order in the ini does not matter; a duplicate still makes them
    // differ.
    QStringList planned = plan.deleteList;
    planned.sort();
    expected.sort();
    if (planned != expected) {
        error = QStringLiteral("the updater reads the delete section differently");
        return false;
    }
    return true;
}

bool ReleaseVerifier::verifyStoredFiles(const QList<ReleaseFile>& files, QString& error)
{
    // Each task writes only its own slot of problems, so no lock is needed. The captures by
    // reference stay valid because waitForDone returns only after every task has finished.
    QThreadPool pool;
    pool.setMaxThreadCount(jobs);
    QList<QString> problems(files.size());
    const QString sectionDir = versionDir + QLatin1Char('/') + section + QLatin1Char('/');
    for (int i = 0; i < files.size(); ++i) {
        pool.start([&files, &problems, &sectionDir, i] {
            const ReleaseFile& file = files.at(i);
            const QString stored = sectionDir + file.key();
            // The size is compared from QFileInfo before the MD5 is read through the updater's
            // CheckSigFunc. A compressed file that passes is then unpacked, and the result is
            // compared with the installed MD5.
            if (quint64(QFileInfo(stored).size()) != file.storedSize || !updaterAccepts(stored, file.storedMd5))
                problems[i] = QStringLiteral("%1 on the mirror does not match its line").arg(stored);
            else if (file.compressed && unpackedMd5(stored) != file.md5)
                problems[i] = QStringLiteral("%1 does not unpack to %2").arg(stored, file.relativePath);
        });
    }
    pool.waitForDone();
    // problems is scanned in list order, so the error names the first failing file of the list,
    // not the one that failed first in time.
    for (const QString& problem : problems) {
        if (!problem.isEmpty()) {
            error = problem;
            return false;
        }
    }
    return true;
}
