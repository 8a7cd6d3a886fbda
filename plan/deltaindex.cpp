/*
 * Loads, saves and looks up the delta index: patches keyed by an installed path and the MD5 of the
 * file each patch starts from. load rejects the whole file on a wrong format or product digest,
 * then passes each entry of every MD5-named group through readEntry, which drops bad lines one by
 * one. save writes the same layout back, and find is the lookup the plan uses for each installed
 * file it hashes.
 */
#include "plan/deltaindex.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <algorithm>

namespace {

const QLatin1String fieldSeparator("::");
const QLatin1String formatKey("format");
const QLatin1String productKey("product");

bool isDecimal(const QString& text)
{
    // Twenty digits fit every quint64, but a value above 18446744073709551615 still fails
    // toULongLong below, and its line is dropped.
    return !text.isEmpty() && text.size() <= 20
        && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

QString patchPathOf(const QString& installedPath, const QString& sourceMd5)
{
    // For example, a source digest d and the installed path bin/app give d/bin/app.zst, the only
    // patch path readEntry accepts for that line.
    return sourceMd5 + QLatin1Char('/') + installedPath + QLatin1String(".zst");
}

// The entry of one line, or nothing when any part of it is malformed.
bool readEntry(const QString& sourceMd5, const QString& installedPath, const QVariant& value, DeltaPatch& patch)
{
    // Unquoted commas make QSettings read a list: not a line this index writes.
    if (value.typeId() != QMetaType::QString || !DeltaIndex::isSafePath(installedPath))
        return false;
    const QStringList fields = value.toString().split(fieldSeparator, Qt::KeepEmptyParts);
    // Exactly four fields; a value with an extra "::" splits into five and is rejected.
    if (fields.size() != 4 || !DeltaIndex::isMd5(fields.at(0)) || !DeltaIndex::isMd5(fields.at(2))
        || !isDecimal(fields.at(3)) || fields.at(1) != patchPathOf(installedPath, sourceMd5))
        return false;
    bool ok = false;
    patch.targetMd5 = fields.at(0);
    patch.patchPath = fields.at(1);
    patch.patchMd5 = fields.at(2);
    patch.patchSize = fields.at(3).toULongLong(&ok, 10);
    return ok;
}

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

}

bool DeltaIndex::isMd5(const QString& text)
{
    return text.size() == 32 && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
               return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
           });
}

bool DeltaIndex::isSafePath(const QString& path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))
        || path.contains(QChar(0)))
        return false;
    // Empty parts catch "a//b" and a trailing "/"; "." and ".." parts would blur or leave the
    // directory.
    const QStringList parts = path.split(QLatin1Char('/'));
    return std::none_of(parts.cbegin(), parts.cend(), [](const QString& part) {
        return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
    });
}

bool DeltaIndex::load(const QString& path, const QString& productIniMd5, QString* error)
{
    patches.clear();
    // QSettings takes a missing file for an empty one.
    if (!QFileInfo(path).isFile() || !QFileInfo(path).isReadable())
        return fail(error, tr("cannot read the delta index %1").arg(path));
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return fail(error, tr("the delta index %1 is not a valid INI file").arg(path));
    // Compared as text, so "01" does not pass for format 1.
    if (ini.value(formatKey).toString() != QString::number(format))
        return fail(error, tr("the delta index %1 has an unknown format").arg(path));
    const QString product = ini.value(productKey).toString();
    // The stored digest must already be lower case to pass isMd5, while the caller's may be in
    // either case.
    if (!isMd5(product) || product != productIniMd5.toLower())
        return fail(error, tr("the delta index %1 belongs to another product ini").arg(path));

    // The [General] keys form no child group; a group whose name is not a lower-case MD5 is
    // skipped rather than failing the load.
    const QStringList groups = ini.childGroups();
    for (const QString& sourceMd5 : groups) {
        if (!isMd5(sourceMd5))
            continue;
        ini.beginGroup(sourceMd5);
        // allKeys rather than childKeys: QSettings stores a path such as bin/app as a nested key,
        // and only allKeys returns it whole.
        const QStringList keys = ini.allKeys();
        for (const QString& installedPath : keys) {
            DeltaPatch patch;
            if (readEntry(sourceMd5, installedPath, ini.value(installedPath), patch))
                patches.insert(qMakePair(installedPath, sourceMd5), patch);
        }
        ini.endGroup();
    }
    return true;
}

bool DeltaIndex::save(const QString& path, const QString& productIniMd5, QString* error) const
{
    // QSettings would merge into an existing file.
    if (QFileInfo::exists(path) && !QFile::remove(path))
        return fail(error, tr("cannot replace the delta index %1").arg(path));
    {
        QSettings ini(path, QSettings::IniFormat);
        ini.setValue(formatKey, format);
        ini.setValue(productKey, productIniMd5.toLower());
        for (auto it = patches.cbegin(); it != patches.cend(); ++it) {
            const DeltaPatch& patch = it.value();
            ini.beginGroup(it.key().second);
            ini.setValue(it.key().first,
                         QStringList { patch.targetMd5, patch.patchPath, patch.patchMd5,
                                       QString::number(patch.patchSize) }
                             .join(fieldSeparator));
            ini.endGroup();
        }
        // sync writes now, so status reports this write; the isFile check also catches a write
        // that left no file behind.
        ini.sync();
        if (ini.status() == QSettings::NoError && QFileInfo(path).isFile())
            return true;
    }
    return fail(error, tr("cannot write the delta index %1").arg(path));
}

void DeltaIndex::add(const QString& installedPath, const QString& sourceMd5, const DeltaPatch& patch)
{
    patches.insert(qMakePair(installedPath, sourceMd5), patch);
}

const DeltaPatch* DeltaIndex::find(const QString& installedPath, const QString& sourceMd5) const
{
    // The source digest is lowered to match the lower-case group names load accepts; the installed
    // path must match exactly.
    const auto it = patches.constFind(qMakePair(installedPath, sourceMd5.toLower()));
    // The pointer refers into the hash and stays valid only until the next add or load.
    return it == patches.cend() ? nullptr : &it.value();
}
