// A private X server for tests that need a real display: Xvfb on a free
// display number, started at the first call in a test process and stopped
// when the process exits.
#pragma once

#include <string>

namespace kt::test {

// ":N" of the server, or empty with the reason in `why` when Xvfb is not
// installed or did not start.
std::string SharedXvfb(std::string* why);

}  // namespace kt::test
