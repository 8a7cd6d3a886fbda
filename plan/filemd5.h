#ifndef FILEMD5_H
#define FILEMD5_H

#include <QString>

// MD5 of a file read in fixed-size chunks, so that hashing an installation of large files keeps
// memory flat. Only regular files are read: a directory, device or pipe never matches.
class FileMd5
{
public:
    static constexpr qint64 chunkSize = 256 * 1024;

    // 32 lower-case hexadecimal digits, or a null string if the file cannot be read completely.
    static QString hexDigest(const QString& path);

    // True when the file's digest equals expectedMd5, compared case-insensitively and untrimmed.
    // An empty expectation never matches.
    static bool matches(const QString& path, const QString& expectedMd5);
};

#endif
