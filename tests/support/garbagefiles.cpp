/*
 * Builds garbage samples from fixed seeds, so every run feeds a reader the same bytes and a
 * failure can be repeated. Each sample pairs a label with its content, and samples() returns them
 * in a fixed order.
 */
#include "support/garbagefiles.h"

#include <QRandomGenerator>
#include <QStringList>

namespace GarbageFiles {

QByteArray randomBytes(int size, quint32 seed)
{
    // The same seed yields the same bytes every time, and bounded(256) covers every byte value.
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(random.bounded(256));
    return bytes;
}

// INI punctuation and nonsense words: sections, keys, escapes, quotes and comments that parse
// into groups and keys nobody asks for.
static QByteArray iniPunctuation(int tokens, quint32 seed)
{
    static const QList<QByteArray> pieces { "[", "]", "=", "\n", "\r\n", "\\", "%", "%U", "\"", ";", "#", ",", "/",
                                            " ", "\t", "zork", "qux", "7", "-1", "\\x", "%41", "[[", "]]", "==" };
    QRandomGenerator random(seed);
    QByteArray text;
    for (int i = 0; i < tokens; ++i) {
        // About one token in ten is a single random byte; the rest are drawn from pieces.
        if (random.bounded(10) == 0)
            text += char(random.bounded(256));
        else
            text += pieces.at(random.bounded(int(pieces.size())));
    }
    return text;
}

QList<Sample> samples()
{
    QList<Sample> list;
    list.append({ "random bytes", randomBytes(4096, 1) });
    list.append({ "more random bytes", randomBytes(65536, 2) });
    list.append({ "zero bytes", QByteArray(2000, '\0') });
    // 1 << 20 gives 1,048,576 bytes with no line break anywhere.
    list.append({ "one endless line", QByteArray(1 << 20, 'x') });
    list.append({ "INI punctuation", iniPunctuation(3000, 3) });
    list.append({ "more INI punctuation", iniPunctuation(20000, 4) });
    list.append(Sample { "unterminated sections", QByteArray("[zork\nqux=1\n[\n]\n[]=\n=\n==\n[[[[\n") });
    const QString text = QStringLiteral("[zork]\nqux=\u00e9\u4e2d\n");
    list.append({ "UTF-16 with byte order mark",
                  QByteArray("\xff\xfe", 2) + QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2) });
    return list;
}

}
