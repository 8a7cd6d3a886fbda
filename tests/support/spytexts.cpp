#include "support/spytexts.h"

// Each caught emission's first argument goes through QVariant::toString in catch order; every
// spied signal needs at least one argument.
QStringList texts(const QSignalSpy& spy)
{
    QStringList result;
    for (const QList<QVariant>& args : spy)
        result.append(args.at(0).toString());
    return result;
}
