/*
 * Defines b() as the constant 2, with no call back into a.
 */
#include "b/b.h"
int b() { return 2; }
