/*
 * Builds one release version in a staging directory and publishes it with one rename once it
 * verifies. build runs its steps in a fixed order: check the source, load the RSA and optional
 * Ed25519 signers, check the output, list the source files into files, derive deletes and previous
 * from earlier releases, hash and compress with ReleaseFileJob on a thread pool, write and sign
 * TYPE.ini, make patches, add second signatures, run ReleaseVerifier and publish. files, deletes,
 * previous, notes and deltaSummary are filled along the way; warnings() and summary() read them
 * afterwards. Each failing step returns false with error set.
 */
#include "releasewriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "crypto/filesigner.h"
#include "crypto/minisignsigner.h"
#include "crypto/releasesignature.h"
#include "deltabuilder.h"
#include "executablecheck.h"
#include "fileops/durable/filerename.h"
#include "fileops/durable/installedmode.h"
#include "progressmeter.h"
#include "releasefilejob.h"
#include "releaseverifier.h"
#include "sourcetree.h"

// Used both as the directory under VERSION that holds the stored files and as the ini group that
// lists them. The verifier compares each download's section with it.
const QString ReleaseWriter::section = QStringLiteral("client");

namespace {

QString megabytes(quint64 bytes)
{
    // Binary megabytes with one decimal: 1572864 bytes gives "1.5 MB".
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QLatin1String(" MB");
}

bool isInside(const QString& path, const QString& dir)
{
    // Matches whole path components only: "/a/bc" is not inside "/a/b", because the prefix tested
    // is "/a/b/".
    return path == dir || path.startsWith(dir + QLatin1Char('/'));
}

// The names the updater installs executable in a new installation, for the vendor to compare.
QString executableNames()
{
    // Example: executable files "run" and "start" with suffix "sh" give "run, start, *.sh".
    QStringList names = InstalledMode::executableFiles();
    for (const QString& suffix : InstalledMode::executableSuffixes())
        names << QStringLiteral("*.") + suffix;
    return names.join(QLatin1String(", "));
}

}

ReleaseWriter::ReleaseWriter(const ReleaseOptions& options)
    : options(options)
{
}

QString ReleaseWriter::versionDir() const
{
    // The path is made absolute against outDir, so checkOutput and publish name the same place
    // even when outDir is relative.
    return QDir(options.outDir).absoluteFilePath(QString::number(options.version));
}

bool ReleaseWriter::build(QString& error)
{
    // notes is cleared so that warnings() reflects only this build.
    notes.clear();
    const QFileInfo source(options.sourceDir);
    if (!source.isDir() || !source.isReadable()) {
        error = QStringLiteral("cannot read the source directory %1").arg(options.sourceDir);
        return false;
    }
    std::unique_ptr<FileSigner> signer;
    try {
        // crypt_init runs before the FileSigner is made. Either may throw crypt_exception, which
        // is turned into an error.
        crypt_init();
        signer = std::make_unique<FileSigner>(QFile::encodeName(options.keyFile).toStdString());
    } catch (const crypt_exception& e) {
        error = QStringLiteral("cannot use the private key: %1").arg(QString::fromLocal8Bit(e.what()));
        return false;
    }
    // secondSigner stays unloaded when no Ed25519 key file is given; isLoaded() below then skips
    // the .minisig files.
    MinisignSigner secondSigner;
    if (!loadSecondSigner(secondSigner, error))
        return false;
    // The order matters: collectFiles fills files, and computeDeletes subtracts those paths from
    // the ones earlier releases had.
    if (!checkOutput(error) || !collectFiles(error) || !computeDeletes(error))
        return false;

    // Hidden and in OUT itself, so that the finished version moves into place by one rename.
    QTemporaryDir staging(QDir(options.outDir).absoluteFilePath(QStringLiteral(".corvela-release-XXXXXX")));
    if (!staging.isValid()) {
        error = QStringLiteral("cannot create a staging directory in %1: %2").arg(options.outDir, staging.errorString());
        return false;
    }
    // The version is assembled as STAGING/VERSION so that publish can rename it to OUT/VERSION.
    // The rest of the staging directory is removed by QTemporaryDir when build returns, on success
    // or failure.
    const QString stagedVersionDir = staging.filePath(QString::number(options.version));
    const QString iniPath = stagedVersionDir + QLatin1Char('/') + options.type + QLatin1String(".ini");
    // The files are processed before the ini is written, because the ini lines carry the stored
    // sizes and MD5s that the jobs compute.
    if (!processFiles(stagedVersionDir + QLatin1Char('/') + section, error) || !writeProductIni(iniPath, error))
        return false;
    try {
        // TYPE.ini is signed before makeDeltas, which receives the same signer for its own index.
        signer->sign(QFile::encodeName(iniPath).toStdString());
    } catch (const crypt_exception& e) {
        error = QStringLiteral("cannot sign %1: %2").arg(iniPath, QString::fromLocal8Bit(e.what()));
        return false;
    }
    // The patches and their scratch space live under the staging directory, so a failure leaves
    // nothing behind in the mirror.
    if (!makeDeltas(stagedVersionDir, staging.filePath(QStringLiteral("scratch")), *signer, error))
        return false;
    if (secondSigner.isLoaded()) {
        // The delta index is signed only if makeDeltas wrote one. That is why the second
        // signatures come after makeDeltas.
        const QString indexPath = stagedVersionDir + QLatin1Char('/') + options.type + QLatin1String(".delta.ini");
        if (!signSecond(secondSigner, iniPath, error)
            || (QFileInfo::exists(indexPath) && !signSecond(secondSigner, indexPath, error)))
            return false;
    } else if (ReleaseSignature::required()) {
        // Without a second key, a build whose updater requires one only gets a note; the release
        // is still written.
        notes << QStringLiteral("no --ed25519-key given, but this build's updater requires %1.ini%2: it refuses "
                                "this release")
                     .arg(options.type, ReleaseSignature::suffix());
    }
    // The verifier reads the staged directory, and publishing happens only if it passes. Its
    // remarks are then appended to notes.
    ReleaseVerifier verifier(stagedVersionDir, options.type, section, options.jobs);
    if (!verifier.verify(files, deletes, *signer, error)) {
        // error already holds the verifier's first problem; it is only prefixed here.
        error = QStringLiteral("verification failed: %1").arg(error);
        return false;
    }
    notes << verifier.warnings();
    return publish(stagedVersionDir, error);
}

bool ReleaseWriter::loadSecondSigner(MinisignSigner& signer, QString& error) const
{
    // An empty option means no second signature: the result is true, with the signer left
    // unloaded.
    if (options.ed25519KeyFile.isEmpty())
        return true;
    QFile file(options.ed25519KeyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the Ed25519 secret key %1: %2").arg(options.ed25519KeyFile, file.errorString());
        return false;
    }
    // Only the first 64 KiB of the file are passed to isEncrypted and load.
    const QByteArray text = file.read(64 * 1024);
    QByteArray password;
    if (MinisignSigner::isEncrypted(text)) {
        // As minisign does: the first line of standard input, a prompt only on a terminal.
        std::fprintf(stderr, "Password for %s: ", QFile::encodeName(options.ed25519KeyFile).constData());
        std::fflush(stderr);
        std::string line;
        // One line of standard input is the password; at end of input it is empty. A trailing
        // carriage return from a CRLF line ending is removed so it does not become part of the
        // password.
        std::getline(std::cin, line);
        std::fputs("\n", stderr);
        password = QByteArray::fromStdString(line);
        if (password.endsWith('\r'))
            password.chop(1);
    }
    QString reason;
    if (!signer.load(text, password, &reason)) {
        error = QStringLiteral("cannot use the Ed25519 secret key %1: %2").arg(options.ed25519KeyFile, reason);
        return false;
    }
    return true;
}

bool ReleaseWriter::signSecond(const MinisignSigner& signer, const QString& path, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray content = file.readAll();
    // The trusted comment carries type, version and the current time; the check below compares the
    // first two with options.type and options.version.
    const QByteArray comment =
        ReleaseSignature::trustedComment(options.type, options.version, QDateTime::currentSecsSinceEpoch());
    const QByteArray signature = signer.sign(content, comment);
    QFile out(path + ReleaseSignature::suffix());
    // NewOnly makes the open fail if the signature file already exists, so an existing signature
    // is never replaced. A short write or a failed flush is also an error.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(signature) != signature.size()
        || !out.flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(out.fileName(), out.errorString());
        return false;
    }
    out.close();
    // The signature is read back with the signer's own public key file; a non-null result is the
    // reason it fails.
    const QString mismatch = ReleaseSignature::check(signer.publicKeyFile(), path, content, signature, options.type,
                                                     options.version);
    if (!mismatch.isNull()) {
        error = mismatch;
        return false;
    }
    const QString otherKey = QStringLiteral("the Ed25519 key is not the one built into this build's updater: only "
                                            "updaters built with its public key (-DCORVELA_ED25519_PUBLIC_KEY_FILE) "
                                            "accept this release");
    // This second check uses the key built into this build's updater. A failure only adds the
    // note, and only once, even when both TYPE.ini and the delta index are signed.
    if (ReleaseSignature::required() && !notes.contains(otherKey)
        && !ReleaseSignature::check(path, content, signature, options.type, options.version).isNull())
        notes << otherKey;
    return true;
}

bool ReleaseWriter::checkOutput(QString& error) const
{
    const QString target = versionDir();
    const QFileInfo existing(target);
    // An existing empty directory is allowed, because publish removes it before the rename. Any
    // entry, including hidden and system ones, counts as a published version.
    if (existing.exists() && (!existing.isDir() || !QDir(target).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))) {
        error = QStringLiteral("the output %1 already exists and is not empty; a published version is never "
                               "overwritten")
                    .arg(target);
        return false;
    }
    // A release written into its own source would publish itself at the next build.
    const QString out = QDir::cleanPath(QFileInfo(options.outDir).absoluteFilePath());
    const QFileInfo source(options.sourceDir);
    // Both the cleaned absolute path and the canonical path are tried, so a source reached through
    // a symlink is still caught.
    if (isInside(out, QDir::cleanPath(source.absoluteFilePath())) || isInside(out, source.canonicalFilePath())) {
        error = QStringLiteral("the output directory %1 lies inside the source directory %2")
                    .arg(options.outDir, options.sourceDir);
        return false;
    }
    // OUT must exist at this point, because the staging directory is created inside it.
    if (!QDir().mkpath(options.outDir)) {
        error = QStringLiteral("cannot create the output directory %1").arg(options.outDir);
        return false;
    }
    return true;
}

bool ReleaseWriter::collectFiles(QString& error)
{
    QStringList paths;
    // The paths are relative to sourceDir. An empty tree is refused rather than published as a
    // release with no files.
    if (!SourceTree::list(options.sourceDir, paths, error))
        return false;
    if (paths.isEmpty()) {
        error = QStringLiteral("the source directory %1 holds no files").arg(options.sourceDir);
        return false;
    }
    const QSet<QString> present(paths.cbegin(), paths.cend());
    const QDir root(options.sourceDir);
    files.clear();
    for (const QString& path : paths) {
        ReleaseFile file;
        file.relativePath = path;
        file.sourcePath = root.absoluteFilePath(path);
        // The decision comes from the path and the source size. ReleaseFileJob acts on it later: a
        // plain copy, a compressed one, or both with the smaller one kept.
        file.decision = options.compression.decide(path, quint64(QFileInfo(file.sourcePath).size()));
        // The compressed form would take the name of another file of the release.
        if (file.decision != CompressionRule::Never && present.contains(path + QLatin1String(".gz"))) {
            // Example: a tree with "data.pak" and "data.pak.gz" stores "data.pak" plain, so its
            // compressed name is not used.
            file.decision = CompressionRule::Never;
            notes << QStringLiteral("%1 is stored uncompressed: %1.gz is a file of the release too").arg(path);
        }
        // A program the rules do not name is installed without its executable bit wherever it is
        // new; only an installation that has it executable already keeps that bit.
        if (!InstalledMode::executableByName(path)) {
            // reason is null when ExecutableCheck finds nothing executable about the file;
            // otherwise it says why, and the note lists the names the updater makes executable.
            const QString why = ExecutableCheck::reason(file.sourcePath);
            if (!why.isNull())
                notes << QStringLiteral("%1 is executable here (%2), but the updater installs it without the "
                                        "executable bit where it is new: only %3 are made executable (a file that "
                                        "replaces an executable one keeps its executable bits)")
                             .arg(path, why, executableNames());
        }
        files.append(file);
    }
    return true;
}

bool ReleaseWriter::computeDeletes(QString& error)
{
    // deletes and previous are rebuilt on every call.
    deletes.clear();
    previous.clear();
    // Every file an earlier release installed (or deleted itself) that this one does not have.
    QSet<QString> gone;
    for (const QString& dir : qAsConst(options.previousDirs)) {
        PreviousRelease release;
        // A previous directory that cannot be loaded fails the build, instead of giving a delete
        // section that is missing its paths.
        if (!release.load(dir, options.type, error))
            return false;
        // Example: a previous release installed "a" and "b" and deleted "c"; if this release has
        // only "a", deletes becomes ["b", "c"].
        gone += release.installedPaths() + release.deletedPaths();
        previous.append(release);
    }
    for (const ReleaseFile& file : files)
        gone.remove(file.relativePath);
    deletes = QStringList(gone.cbegin(), gone.cend());
    // Sorted so that the delete section has a stable order, and so that the verifier sees "lib"
    // before "lib/x".
    deletes.sort();
    return true;
}

bool ReleaseWriter::makeDeltas(const QString& stagedVersionDir, const QString& scratchDir, FileSigner& signer,
                               QString& error)
{
    // No patches are made when deltas are off or no previous release was given; deltaSummary is
    // then not set.
    if (!options.deltas || previous.isEmpty())
        return true;
    if (!QDir().mkpath(scratchDir)) {
        error = QStringLiteral("cannot create %1").arg(scratchDir);
        return false;
    }
    DeltaBuilder deltas(stagedVersionDir, options.type, scratchDir, options.jobs, options.progress);
    if (!deltas.build(files, previous, signer, error)) {
        error = QStringLiteral("cannot make the patches: %1").arg(error);
        return false;
    }
    notes << deltas.warnings();
    // Example: 12 patches of 34567 bytes, with 2 left out, read "deltas: 12 patches of 34567 bytes
    // (2 left out: larger than half the download); index TYPE.delta.ini signed", with TYPE
    // replaced by the product type.
    deltaSummary = QStringLiteral("  deltas: %1 patches of %2 bytes").arg(deltas.patchCount()).arg(deltas.patchBytes());
    if (deltas.tooLargeCount() > 0)
        deltaSummary += QStringLiteral(" (%1 left out: larger than half the download)").arg(deltas.tooLargeCount());
    deltaSummary += deltas.patchCount() > 0 ? QStringLiteral("; index %1.delta.ini signed\n").arg(options.type)
                                            : QStringLiteral("; no index\n");
    return true;
}

bool ReleaseWriter::processFiles(const QString& sectionDir, QString& error)
{
    // totalBytes is the sum of the source sizes and only scales the progress meter. dirs gathers
    // each file's parent directory under sectionDir, once per directory.
    quint64 totalBytes = 0;
    QSet<QString> dirs;
    for (const ReleaseFile& file : files) {
        totalBytes += quint64(QFileInfo(file.sourcePath).size());
        dirs.insert(QFileInfo(sectionDir + QLatin1Char('/') + file.relativePath).absolutePath());
    }
    // Made here, before the jobs run, so that no two threads race to make one directory.
    for (const QString& dir : dirs) {
        if (!QDir().mkpath(dir)) {
            error = QStringLiteral("cannot create %1").arg(dir);
            return false;
        }
    }

    // Largest first, so that one big file does not run alone at the end.
    QList<int> order(files.size());
    std::iota(order.begin(), order.end(), 0);
    // stable_sort keeps the tree order among files of equal size.
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        return QFileInfo(files.at(a).sourcePath).size() > QFileInfo(files.at(b).sourcePath).size();
    });

    QThreadPool pool;
    pool.setMaxThreadCount(options.jobs);
    std::atomic<quint64> bytesDone { 0 };
    std::atomic<int> filesDone { 0 };
    // Each job holds a reference to its own element of files, so the list must not change size
    // until the pool is done. The pool deletes each job after it runs, because QRunnable's
    // autoDelete is on by default.
    for (int index : order)
        pool.start(new ReleaseFileJob(files[index], sectionDir, bytesDone, filesDone));
    ProgressMeter meter(QStringLiteral("Hashing and compressing"), totalBytes, int(files.size()), options.progress);
    // The calling thread wakes every 100 ms to redraw progress from the atomic counters the jobs
    // advance; the loop ends once every job has finished.
    while (!pool.waitForDone(100))
        meter.update(bytesDone, filesDone);
    meter.finish();

    // Jobs report failure in their ReleaseFile's error field. The first one in list order is
    // returned, after every job has finished.
    for (const ReleaseFile& file : files) {
        if (!file.error.isEmpty()) {
            error = file.error;
            return false;
        }
    }
    return true;
}

bool ReleaseWriter::writeProductIni(const QString& iniPath, QString& error) const
{
    // Written by Qt's own INI writer, so that the updater's reader gets every key back as it was,
    // whatever characters the file names hold.
    QSettings ini(iniPath, QSettings::IniFormat);
    // Every file goes under the section group, keyed by key(). The delete group lists each path
    // with the value 1 and is left out when there is nothing to delete.
    ini.beginGroup(section);
    for (const ReleaseFile& file : files)
        ini.setValue(file.key(), file.iniValue());
    ini.endGroup();
    if (!deletes.isEmpty()) {
        ini.beginGroup(QStringLiteral("delete"));
        for (const QString& path : deletes)
            ini.setValue(path, 1);
        ini.endGroup();
    }
    // sync() writes the file; status() and the isFile check catch a write that failed or left
    // nothing at iniPath.
    ini.sync();
    if (ini.status() != QSettings::NoError || !QFileInfo(iniPath).isFile()) {
        error = QStringLiteral("cannot write %1").arg(iniPath);
        return false;
    }
    return true;
}

bool ReleaseWriter::publish(const QString& stagedVersionDir, QString& error) const
{
    const QString target = versionDir();
    // rmdir only removes an empty directory, so a target that has been filled since checkOutput
    // makes this step fail.
    if (QFileInfo(target).isDir() && !QDir().rmdir(target)) {
        error = QStringLiteral("cannot replace the empty directory %1").arg(target);
        return false;
    }
    // The staging directory lies in OUT, so the version moves to OUT/VERSION by one rename on the
    // same file system.
    if (!FileRename::renameNoReplace(stagedVersionDir, target)) {
        error = QStringLiteral("cannot move the release into place at %1").arg(target);
        return false;
    }
    return true;
}

QString ReleaseWriter::summary() const
{
    // installed sums the unpacked sizes and stored sums what the mirror holds. For example, a 10
    // MB file stored as 4 MB of gzip adds 10 MB and 4 MB.
    quint64 installed = 0;
    quint64 stored = 0;
    int compressed = 0;
    for (const ReleaseFile& file : files) {
        installed += file.size;
        stored += file.storedSize;
        compressed += file.compressed ? 1 : 0;
    }
    QString text = QStringLiteral("Release %1 of %2 written to %3\n  %4 files (%5 compressed): %6 installed, %7 on "
                                  "the mirrors\n")
                       .arg(options.version)
                       .arg(options.type, versionDir())
                       .arg(files.size())
                       .arg(compressed)
                       .arg(megabytes(installed), megabytes(stored));
    // The delete line is written only when earlier releases were compared; each one is named by
    // its kind and directory.
    if (!previous.isEmpty()) {
        QStringList compared;
        for (const PreviousRelease& release : previous)
            compared << (release.kind() == PreviousRelease::MirrorVersion ? QStringLiteral("previous release %1")
                                                                          : QStringLiteral("previous source tree %1"))
                            .arg(release.directory());
        text += QStringLiteral("  delete section: %1 files (compared with the %2)\n")
                    .arg(deletes.size())
                    .arg(compared.join(QLatin1String(", the ")));
    }
    text += deltaSummary;
    text += QStringLiteral("  signed and verified: the updater's plan reads back every file\n");
    // This line is based on the option alone; when the option is set, a successful build has
    // written the .minisig.
    if (!options.ed25519KeyFile.isEmpty())
        text += QStringLiteral("  second signature: %1.ini%2 (Ed25519, minisign's format), bound to type and version\n")
                    .arg(options.type, ReleaseSignature::suffix());
    return text;
}
