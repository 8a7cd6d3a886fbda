#ifndef MIRRORTREE_H
#define MIRRORTREE_H

#include <QByteArray>
#include <QList>
#include <QString>

#include "plan/filedownloadspecification.h"

// Builds what a mirror serves for one version below a document root: <root>/<version>/<section>/
// <file>, files stored plain or gzip-compressed, and the download records (MD5 and size of the
// stored file) that a plan would hold for them.
class MirrorTree
{
public:
    MirrorTree(const QString& documentRoot, int version);

    // Stores content (compressed first when gzip is set) and returns its download record.
    FileDownloadSpecification addFile(const QString& section, const QString& fileName, const QByteArray& content,
                                      bool gzip = false);
    // A reproducible tree of count files in a few sections and subdirectories, every fifth one
    // gzip-compressed, sizes from empty to maxSize bytes.
    void generate(int count, quint32 seed, int maxSize = 256 * 1024);

    QList<FileDownloadSpecification> downloads() const { return records; }
    QString versionDir() const;
    quint64 totalBytes() const;

    static QByteArray gzip(const QByteArray& data);
    static QByteArray md5Hex(const QByteArray& data);

private:
    QString root;
    int version;
    QList<FileDownloadSpecification> records;
};

#endif
