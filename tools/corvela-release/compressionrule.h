#ifndef COMPRESSIONRULE_H
#define COMPRESSIONRULE_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Which files of a release are stored gzip-compressed on the mirrors, as given by --compress:
//   auto         every file whose compressed form is smaller (the default)
//   none         no file
//   all          every file
//   min-size:N   every file of at least N bytes
//   glob:P[,P]   every file whose path (pattern with "/") or name (pattern without) matches
class CompressionRule
{
public:
    enum Decision { Never, Always, IfSmaller };

    // False, with a reason in error, for a text that is none of the forms above.
    bool parse(const QString& text, QString& error);
    Decision decide(const QString& relativePath, quint64 size) const;
    QString description() const { return text; }

private:
    enum Kind { Auto, None, All, MinSize, Glob };

    Kind kind = Auto;
    QString text = QStringLiteral("auto");
    quint64 minSize = 0;
    QStringList patterns;
};

#endif
