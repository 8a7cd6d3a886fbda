/*
 * Reads an environment variable as an int, returning fallback when it is unset or does not parse.
 */
#include "support/testenvironment.h"

#include <QtGlobal>

namespace TestEnvironment {

int intValue(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

}
