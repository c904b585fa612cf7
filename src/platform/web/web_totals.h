// Every request of the process so far, for progress views that show bytes and
// files rather than a fraction (the player's terminal). Main thread, like the
// requests themselves. A record is kept per request (a URL and three numbers;
// a player makes tens to thousands of requests in a run).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kt {

struct WebRequestRecord {
  std::string url;
  std::int64_t expected = -1;  // the announced length (Content-Length); -1: none
  std::uint64_t received = 0;  // body bytes so far
  bool done = false;           // finished (with or without an error)
};

struct WebTotals {
  std::vector<WebRequestRecord> requests;  // in the order they were made
  std::size_t last_receiving = 0;          // index of the request that received bytes last
};

const WebTotals& WebTotalsNow();

}  // namespace kt
