/*
 * Builds zstd patches that turn files from earlier releases into the files of a new release, then
 * writes and signs an index of them. build gathers each file's stored copies from the previous
 * releases and runs patchesFor for each such file as a separate thread-pool task. It then sums the
 * outcomes. Each patch is made in scratch files named by the file's index, checked by applying it,
 * and only then moved under the release's patch section. writeIndex records every kept patch under
 * the file's path and source digest, signs the index and reads it back. Counters and notes are
 * reset at the start of each build.
 */
#include "deltabuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <atomic>

#include <zlib.h>

#include "crypto/filesigner.h"
#include "fileops/delta/zstdpatch.h"
#include "fileops/durable/filerename.h"
#include "fileops/durable/newfile.h"
#include "plan/deltaindex.h"
#include "plan/filemd5.h"
#include "plan/makedownloadreplacelistfunc.h"
#include "progressmeter.h"

namespace {

// Unpacks a gzip-compressed file as the updater does; false when it cannot.
bool gunzip(const QString& from, const QString& to)
{
    gzFile in = gzopen(QFile::encodeName(from).constData(), "rb");
    NewFile out(to);
    // If the output cannot be created, the already opened input is closed before returning.
    if (!in || !out.create(0666)) {
        if (in)
            gzclose(in);
        return false;
    }
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    int count = 0;
    // gzread returns 0 at the clean end and a negative value on error, so only a fully read input
    // leaves count at 0.
    while ((count = gzread(in, buffer.data(), unsigned(buffer.size()))) > 0) {
        if (!out.write(buffer.constData(), count)) {
            // A failed write is turned into a negative count so the result is false.
            count = -1;
            break;
        }
    }
    gzclose(in);
    // A scratch file: read back at once, never kept, so not flushed.
    return count == 0 && out.commit(NewFile::Flush::None);
}

}

DeltaBuilder::DeltaBuilder(const QString& versionDir, const QString& type, const QString& scratchDir, int jobs,
                           bool progress)
    : versionDir(versionDir)
    , type(type)
    , scratchDir(scratchDir)
    , jobs(jobs)
    , progress(progress)
{
}

bool DeltaBuilder::build(const QList<ReleaseFile>& files, const QList<PreviousRelease>& previous, FileSigner& signer,
                         QString& error)
{
    patches = 0;
    bytes = 0;
    tooLarge = 0;
    notes.clear();
    // Indexed like files, so olds[i] holds the earlier copies of files[i].
    QList<QList<PreviousRelease::StoredFile>> olds(files.size());
    quint64 totalBytes = 0;
    int totalFiles = 0;
    for (int i = 0; i < files.size(); ++i) {
        // The same path can sit in several earlier releases; copies with identical contents are
        // dropped later by their digest.
        for (const PreviousRelease& release : previous) {
            if (const PreviousRelease::StoredFile* stored = release.storedFile(files.at(i).relativePath))
                olds[i].append(*stored);
        }
        if (olds.at(i).isEmpty())
            continue;
        // The index could not name it; the updater then fetches the whole file.
        if (!DeltaIndex::isSafePath(files.at(i).relativePath)) {
            notes << QStringLiteral("%1 gets no patch: its name cannot be listed in the delta index")
                         .arg(files.at(i).relativePath);
            // Emptying the list keeps the file out of the task order and the progress totals.
            olds[i].clear();
            continue;
        }
        // The totals cover only the files that get tasks, so the meter reaches its end.
        totalBytes += files.at(i).size;
        ++totalFiles;
    }

    // One slot per file, sized up front; each task writes only its own slot, so the tasks need no
    // lock.
    QList<Outcome> outcomes(files.size());
    QThreadPool pool;
    pool.setMaxThreadCount(jobs);
    std::atomic<quint64> bytesDone { 0 };
    std::atomic<int> filesDone { 0 };
    // Largest first, so that one big file does not run alone at the end.
    QList<int> order;
    for (int i = 0; i < files.size(); ++i) {
        if (!olds.at(i).isEmpty())
            order.append(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&files](int a, int b) { return files.at(a).size > files.at(b).size; });
    for (int i : order) {
        // Captures by reference are valid because build waits for the pool below before these
        // locals go away; i also serves as the job number that keeps scratch names apart.
        pool.start([this, &files, &olds, &outcomes, &bytesDone, &filesDone, i] {
            outcomes[i] = patchesFor(files.at(i), olds.at(i), i);
            bytesDone += files.at(i).size;
            ++filesDone;
        });
    }
    ProgressMeter meter(QStringLiteral("Making patches"), totalBytes, totalFiles, progress);
    // waitForDone returns false while tasks still run, so the meter is refreshed about every 100
    // ms.
    while (!pool.waitForDone(100))
        meter.update(bytesDone, filesDone);
    meter.finish();

    for (const Outcome& outcome : outcomes) {
        // All tasks have finished; the error reported is the first in file order, not the first
        // that happened.
        if (!outcome.error.isEmpty()) {
            error = outcome.error;
            return false;
        }
        tooLarge += outcome.tooLarge;
        patches += int(outcome.kept.size());
        for (const auto& kept : outcome.kept)
            bytes += kept.second.patchSize;
    }
    // Without any kept patch no index is written, and the build still succeeds.
    return patches == 0 || writeIndex(files, outcomes, signer, error);
}

DeltaBuilder::Outcome DeltaBuilder::patchesFor(const ReleaseFile& file, const QList<PreviousRelease::StoredFile>& olds,
                                               int job) const
{
    Outcome outcome;
    // Seeding with the target digest skips an old copy identical to the new file; later copies
    // with equal bytes are skipped the same way.
    QSet<QString> seen { file.md5 }; // an unchanged file needs no patch
    const QString unpacked = scratchDir + QStringLiteral("/%1.old").arg(job);
    const QString trial = scratchDir + QStringLiteral("/%1.new").arg(job);
    // Made beside the scratch files and moved into the release once kept: no directory of the
    // release is made for a patch that is left out.
    const QString made = scratchDir + QStringLiteral("/%1.zst").arg(job);
    for (const PreviousRelease::StoredFile& old : olds) {
        // Removes the previous candidate's unpacked copy before the next one is handled.
        QFile::remove(unpacked);
        if (old.compressed && !gunzip(old.path, unpacked)) {
            outcome.error = QStringLiteral("cannot unpack %1").arg(old.path);
            break;
        }
        const QString oldPath = old.compressed ? unpacked : old.path;
        // The digest of the bytes the patch is made from, whatever a product ini says about them.
        const QString sourceMd5 = FileMd5::hexDigest(oldPath);
        if (sourceMd5.isNull()) {
            outcome.error = QStringLiteral("cannot read %1").arg(old.path);
            break;
        }
        if (seen.contains(sourceMd5))
            continue;
        seen.insert(sourceMd5);

        DeltaPatch patch;
        patch.targetMd5 = file.md5;
        // Relative to the patch section, for example "<source digest>/lib/a.so.zst" for
        // "lib/a.so".
        patch.patchPath = sourceMd5 + QLatin1Char('/') + file.relativePath + QLatin1String(".zst");
        QFile::remove(made);
        QString failure = ZstdPatch::make(oldPath, file.sourcePath, made);
        if (!failure.isNull()) {
            outcome.error = failure;
            break;
        }
        patch.patchSize = quint64(QFileInfo(made).size());
        // A patch is kept only if it is at most half the stored size: with 1000 stored bytes, 500
        // is kept and 501 is dropped, counted as too large rather than as an error.
        if (patch.patchSize * 2 > file.storedSize) {
            ++outcome.tooLarge;
            continue;
        }
        // Published only once it has been seen to give exactly this release's file.
        failure = ZstdPatch::apply(oldPath, made, trial);
        // The trial file is digested only if applying succeeded.
        const QString trialMd5 = failure.isNull() ? FileMd5::hexDigest(trial) : QString();
        QFile::remove(trial);
        if (!failure.isNull() || trialMd5 != file.md5) {
            outcome.error = QStringLiteral("the patch from %1 does not give %2: %3")
                                .arg(old.path, file.relativePath,
                                     failure.isNull() ? QStringLiteral("wrong MD5") : failure);
            break;
        }
        // The digest is taken of the patch file exactly as it will be published.
        patch.patchMd5 = FileMd5::hexDigest(made);
        const QString patchFile =
            versionDir + QLatin1Char('/') + MakeDownloadReplaceListFunc::patchSection() + QLatin1Char('/') + patch.patchPath;
        // Any failure to make the directory or move the file is treated as an error for this
        // release file.
        if (!QDir().mkpath(QFileInfo(patchFile).absolutePath()) || !FileRename::renameNoReplace(made, patchFile)) {
            outcome.error = QStringLiteral("cannot move the patch into place at %1").arg(patchFile);
            break;
        }
        outcome.kept.append(qMakePair(sourceMd5, patch));
    }
    // Runs after every exit from the loop, including each break, so no scratch file is left
    // behind.
    QFile::remove(unpacked);
    QFile::remove(made);
    return outcome;
}

bool DeltaBuilder::writeIndex(const QList<ReleaseFile>& files, const QList<Outcome>& outcomes, FileSigner& signer,
                              QString& error)
{
    // The index is tied to the digest of this type's product ini; a null digest means that file
    // could not be read.
    const QString productMd5 = FileMd5::hexDigest(versionDir + QLatin1Char('/') + type + QLatin1String(".ini"));
    const QString indexPath = versionDir + QLatin1Char('/') + type + QLatin1String(".delta.ini");
    DeltaIndex index;
    for (int i = 0; i < files.size(); ++i) {
        for (const auto& kept : outcomes.at(i).kept)
            index.add(files.at(i).relativePath, kept.first, kept.second);
    }
    if (productMd5.isNull() || !index.save(indexPath, productMd5, &error))
        return false;
    try {
        // A signing failure surfaces as crypt_exception and is turned into the error text below.
        signer.sign(QFile::encodeName(indexPath).toStdString());
        if (!signer.verify(QFile::encodeName(indexPath).toStdString())) {
            error = QStringLiteral("the signature of %1 does not verify").arg(indexPath);
            return false;
        }
    } catch (const crypt_exception& e) {
        error = QStringLiteral("cannot sign %1: %2").arg(indexPath, QString::fromLocal8Bit(e.what()));
        return false;
    }
    // Read back as the updater reads it: every entry must come through.
    DeltaIndex readBack;
    // Loading with the same product digest, then comparing sizes, catches entries that save wrote
    // but load would drop.
    if (!readBack.load(indexPath, productMd5, &error))
        return false;
    if (readBack.size() != index.size()) {
        error = QStringLiteral("the delta index %1 reads back with %2 of its %3 entries")
                    .arg(indexPath)
                    .arg(readBack.size())
                    .arg(index.size());
        return false;
    }
    return true;
}
