// a sits below b in the table, so this include goes the wrong way.
#include "b/b.h"
int a() { return b(); }
