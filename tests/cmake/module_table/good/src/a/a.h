/*
 * Declares a() so that b.cpp can call it across modules.
 */
#pragma once
int a();
