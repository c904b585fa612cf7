// The settings record moved to boot/core (the content updater reads it, and
// content sits below boot); this name stays for code written against it.
#pragma once

#include "boot/core/kt_network_settings.h"
