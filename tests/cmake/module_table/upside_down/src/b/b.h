/*
 * Declares b() for a.cpp, which includes this header and calls it.
 */
#pragma once
int b();
