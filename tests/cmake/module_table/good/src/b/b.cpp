/*
 * Computes b() as a() + 1, giving 2, so b depends on a.
 */
#include "a/a.h"
int b() { return a() + 1; }
