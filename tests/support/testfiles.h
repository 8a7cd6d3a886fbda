#ifndef TESTFILES_H
#define TESTFILES_H

#include <QByteArray>
#include <QMap>
#include <QString>

// Writing plain and gzip-compressed files for tests on real directories.
namespace TestFiles {
// Writes data to path, creating missing directories; false on any failure.
bool writeFile(const QString& path, const QByteArray& data);
// Writes each file below root (relative path -> content); false at the first failure.
bool writeFiles(const QString& root, const QMap<QString, QByteArray>& files);
// Copies the directories and files below from into to (made where missing); false at the first failure.
bool copyTree(const QString& from, const QString& to);
QByteArray readFile(const QString& path);
// gzip-compresses data into path (ReleaseBuilder::gzip: a complete stream, as gzip(1) writes it).
bool writeGzip(const QString& path, const QByteArray& data);
QString md5Hex(const QByteArray& data);
// size bytes that look random and do not compress; the same seed gives the same bytes.
QByteArray pattern(int size, quint32 seed);
// size bytes of seven letters in the order pattern() gives: they compress, but not to nothing, so
// gzip codes them instead of storing them.
QByteArray compressible(int size, quint32 seed);
// A kernel attribute file: its size says 4096, but it yields only a few bytes. Empty if there is none.
QString shortReadingFile();
// Whether the updater was built with the development key of keys/, whose private half tests sign with.
bool builtWithDevelopmentKey();
}

#endif
