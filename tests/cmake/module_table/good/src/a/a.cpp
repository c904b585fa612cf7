/*
 * Defines a() as the constant 1, the value b() builds on.
 */
#include "a/a.h"
int a() { return 1; }
