#ifndef TESTENVIRONMENT_H
#define TESTENVIRONMENT_H

// Settings a person may give a long test through the environment (a soak's length, its seed).
namespace TestEnvironment {
// The variable's value as a whole number, or fallback where it is unset or not a number.
int intValue(const char* name, int fallback);
}

#endif
