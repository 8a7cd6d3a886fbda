#ifndef TESTFILES_H
#define TESTFILES_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// Building and comparing real file trees in tests.
namespace TestFiles {
// Writes data to path, creating missing directories; false on any failure.
bool writeFile(const QString& path, const QByteArray& data);
QByteArray readFile(const QString& path);
// gzip-compresses data into path (a complete stream, as gzip(1) writes it).
bool writeGzip(const QString& path, const QByteArray& data);
QByteArray gzip(const QByteArray& data);
QString md5Hex(const QByteArray& data);
// One line per entry below root, sorted: relative path, kind, permission bits and, for files,
// the MD5 of the content. Readable in a failed QCOMPARE.
QStringList treeListing(const QString& root);
// SHA-256 over treeListing(root): equal checksums mean the same names, kinds, modes and bytes.
QByteArray treeChecksum(const QString& root);
}

#endif
