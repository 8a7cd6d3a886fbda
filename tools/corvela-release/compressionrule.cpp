/*
 * Parses a --compress rule into a kind and its arguments, then tells for each release file whether
 * to store it compressed. parse overwrites the stored text and clears the patterns before anything
 * else, so one object can be reused for another rule. decide answers the fixed kinds from the kind
 * alone, compares sizes for MinSize, and examines the path only for Glob. A file matching no
 * pattern is never compressed.
 */
#include "compressionrule.h"

#include <QFile>

#include <fnmatch.h>

bool CompressionRule::parse(const QString& rule, QString& error)
{
    // The text is kept even when parsing fails, so description reports what was given.
    text = rule;
    patterns.clear();
    if (rule == QLatin1String("auto")) {
        kind = Auto;
        return true;
    }
    if (rule == QLatin1String("none")) {
        kind = None;
        return true;
    }
    if (rule == QLatin1String("all")) {
        kind = All;
        return true;
    }
    if (rule.startsWith(QLatin1String("min-size:"))) {
        bool ok = false;
        // mid(9) skips the nine characters of "min-size:", so "min-size:4096" gives 4096, while
        // "min-size:" or "min-size:4k" leaves ok false.
        minSize = rule.mid(9).toULongLong(&ok, 10);
        kind = MinSize;
        if (!ok)
            error = QStringLiteral("--compress min-size:N needs a number of bytes, not '%1'").arg(rule.mid(9));
        return ok;
    }
    if (rule.startsWith(QLatin1String("glob:"))) {
        kind = Glob;
        // Empty parts are dropped, so "glob:*.so,,*.dll" gives two patterns and "glob:," gives
        // none, which is rejected.
        for (const QString& pattern : rule.mid(5).split(QLatin1Char(','), Qt::SkipEmptyParts))
            patterns.append(pattern);
        if (patterns.isEmpty())
            error = QStringLiteral("--compress glob:PATTERN needs at least one pattern");
        return !patterns.isEmpty();
    }
    error = QStringLiteral("unknown --compress rule '%1' (use auto, none, all, min-size:N or glob:PATTERN)")
                .arg(rule);
    return false;
}

CompressionRule::Decision CompressionRule::decide(const QString& relativePath, quint64 size) const
{
    switch (kind) {
    case Auto:
        return IfSmaller;
    case None:
        return Never;
    case All:
        return Always;
    case MinSize:
        // A file of exactly minSize bytes is compressed.
        return size >= minSize ? Always : Never;
    case Glob:
        break;
    }
    const QByteArray path = QFile::encodeName(relativePath);
    // With no slash, lastIndexOf gives -1 and the +1 makes the name the whole path; "lib/a.so"
    // gives "a.so".
    const QByteArray name = QFile::encodeName(relativePath.mid(relativePath.lastIndexOf(QLatin1Char('/')) + 1));
    for (const QString& pattern : patterns) {
        // A pattern without "/" names files wherever they lie, like "*.so"; one with "/" the whole path.
        const bool wholePath = pattern.contains(QLatin1Char('/'));
        const QByteArray subject = wholePath ? path : name;
        if (::fnmatch(QFile::encodeName(pattern).constData(), subject.constData(), wholePath ? FNM_PATHNAME : 0) == 0)
            return Always;
    }
    return Never;
}
