/*
 * Decides whether a file of a build is meant to run, from its mode bits or its first bytes.
 * reason() looks at the file on disk: a regular file with any execute bit is reported by its mode;
 * otherwise its first headSize bytes go to reasonFromContent(). That function reports a "#!"
 * script, or an ELF program that isElfProgram() recognises from the ELF header and program header
 * table.
 */
#include "executablecheck.h"

#include <QFile>

#include <elf.h>
#include <sys/stat.h>

namespace {

// Reads size bytes at offset at as an unsigned integer, most significant byte first. For
// little-endian data it starts from the last byte, so the two bytes 3E 00 give 0x3E.
quint64 number(const QByteArray& data, qsizetype at, int size, bool bigEndian)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i) {
        const quint64 byte = quint8(data.at(at + (bigEndian ? i : size - 1 - i)));
        value = (value << 8) | byte;
    }
    return value;
}

// An executable, or a position-independent executable: a shared object that asks for a program
// interpreter is started, not loaded.
bool isElfProgram(const QByteArray& head)
{
    if (head.size() < EI_NIDENT || !head.startsWith(QByteArray(ELFMAG, SELFMAG)))
        return false;
    const bool wide = head.at(EI_CLASS) == ELFCLASS64;
    if (!wide && head.at(EI_CLASS) != ELFCLASS32)
        return false;
    const bool bigEndian = head.at(EI_DATA) == ELFDATA2MSB;
    const qsizetype headerSize = wide ? qsizetype(sizeof(Elf64_Ehdr)) : qsizetype(sizeof(Elf32_Ehdr));
    if (head.size() < headerSize)
        return false;
    // Offset 16 holds e_type in both ELF classes.
    const quint64 type = number(head, 16, 2, bigEndian);
    if (type == ET_EXEC)
        return true;
    if (type != ET_DYN)
        return false;
    // e_phoff: 8 bytes at offset 32 in a 64-bit header, 4 bytes at offset 28 in a 32-bit one;
    // e_phentsize and e_phnum follow at the offsets below.
    const quint64 tableAt = wide ? number(head, 32, 8, bigEndian) : number(head, 28, 4, bigEndian);
    const quint64 entrySize = number(head, wide ? 54 : 42, 2, bigEndian);
    const quint64 entries = number(head, wide ? 56 : 44, 2, bigEndian);
    // p_type fills the first 4 bytes of every program header entry, so a smaller entry size cannot
    // hold one.
    if (entrySize < 4)
        return false;
    // The program headers follow the file header in every linker's output; a table further on
    // is not looked for.
    for (quint64 i = 0; i < entries; ++i) {
        const quint64 at = tableAt + i * entrySize;
        // The scan stops at the end of head: entries beyond the bytes read are not inspected.
        if (at + 4 > quint64(head.size()))
            break;
        if (number(head, qsizetype(at), 4, bigEndian) == PT_INTERP)
            return true;
    }
    return false;
}

}

QString ExecutableCheck::reason(const QString& path)
{
    struct stat info;
    // stat() follows links, so a link is judged by its target; a missing or non-regular file gives
    // a null string.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return QString();
    // Any user, group or other execute bit is enough; the mode is shown as four octal digits, as
    // in "mode 0755".
    if (info.st_mode & 0111)
        return QStringLiteral("mode %1").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return reasonFromContent(file.read(headSize));
}

QString ExecutableCheck::reasonFromContent(const QByteArray& head)
{
    if (head.startsWith("#!"))
        return QStringLiteral("a script starting with #!");
    if (isElfProgram(head))
        return QStringLiteral("an ELF program");
    return QString();
}
