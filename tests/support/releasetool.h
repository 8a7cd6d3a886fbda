#ifndef RELEASETOOL_H
#define RELEASETOOL_H

#include <QString>
#include <QStringList>

// The vendor's release tool (corvela-release) as a test runs it, signing with the development key.
class ReleaseTool
{
public:
    // "corvela-release build" of version from the installation tree source into mirror; extra goes
    // before the tree (e.g. "--previous" and the older tree). False, with the tool's errors
    // logged, when it fails.
    static bool build(const QString& type, const QString& mirror, int version, const QString& source,
                      const QStringList& extra = QStringList());
};

#endif
