// Totals of the requests made since the last WebTotalsRestart() (or since the
// start), for progress views that show bytes and files rather than a fraction
// (the player's terminal). Main thread, like the requests themselves. The
// counters are kept as requests start, move and end, so reading them costs
// nothing per request however many there are.
#pragma once

#include <cstdint>
#include <string>
#pragma GCC visibility push(default)

namespace kt {

struct WebTotals {
  std::uint64_t requests = 0;  // made
  std::uint64_t done = 0;      // of those, finished (with or without an error) or released
  std::uint64_t received = 0;  // body bytes so far (of the current attempt where one is retried)
  // Announced lengths (Content-Length, or what came where more came) of those
  // that announced one, plus what came of finished ones that announced none.
  std::uint64_t expected = 0;
  std::uint64_t unknown_lengths = 0;  // running ones that have announced no length yet
  // The URL of the running request that received bytes last, else of the
  // oldest running one; empty when none runs.
  std::string current;
  // Of that request: the attempt under way (1: the first) and the attempts it
  // may make in all (WebSettings::retry_attempts with Options::retry, else 1).
  int current_attempt = 0;
  int current_attempt_limit = 0;
  // Seconds since a running request last received a byte or one ended (since
  // the first began, when none has): how long a stall has lasted. 0 when none runs.
  double quiet_seconds = 0;
};

const WebTotals& WebTotalsNow();
// Starts the totals afresh: requests made before no longer count.
void WebTotalsRestart();

}  // namespace kt
#pragma GCC visibility pop
