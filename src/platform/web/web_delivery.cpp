// Main-thread delivery: Web::Poll hands what the network thread and the
// strands finished to the requests (progress, sink chunks, results) at the
// start of a frame, keeps the totals of web_totals.h, and pumps for tools and
// tests that have no frame loop.
#include "platform/web/web_internal.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "platform/engine/frame_hooks.h"

namespace kt {

using detail::S;

WebMeter& WebMeter::Get() {
  static WebMeter* meter = new WebMeter();
  return *meter;
}

void WebMeter::Start(WebRequest& r) {
  r.meter_ = {};
  r.meter_.epoch = epoch;
  r.meter_.unknown = true;
  if (!oldest) last_news = std::chrono::steady_clock::now();
  ++totals.requests;
  ++totals.unknown_lengths;
  r.meter_.prev = newest;
  (newest ? newest->meter_.next : oldest) = &r;
  newest = &r;
}

void WebMeter::Update(WebRequest& r, std::int64_t length, std::uint64_t received, bool done) {
  auto& m = r.meter_;
  if (m.epoch != epoch) return;
  const std::uint64_t expected =
      length >= 0 ? std::max<std::uint64_t>(static_cast<std::uint64_t>(length), received) : (done ? received : 0);
  const bool unknown = !done && length < 0;
  if (received != m.received && !done) last_receiving = &r;
  if (received != m.received || done) last_news = std::chrono::steady_clock::now();
  totals.received += received - m.received;
  totals.expected += expected - m.expected;
  totals.unknown_lengths += static_cast<std::uint64_t>(unknown) - static_cast<std::uint64_t>(m.unknown);
  m.received = received;
  m.expected = expected;
  m.unknown = unknown;
  if (!done) return;
  ++totals.done;
  (m.prev ? m.prev->meter_.next : oldest) = m.next;
  (m.next ? m.next->meter_.prev : newest) = m.prev;
  m = {};
  if (last_receiving == &r) last_receiving = nullptr;
}

void WebMeter::Restart() {
  for (WebRequest* r = oldest; r;) r = std::exchange(r->meter_, {}).next;
  oldest = newest = nullptr;
  last_receiving = nullptr;
  totals = {};
  ++epoch;
}

struct WebMain {
  static void Deliver(WebRequest& r, Transfer& t, std::vector<std::vector<std::uint8_t>>& chunks,
                      std::optional<std::pair<long, WebResponseHeaders>> head) {
    if (head) {
      r.status_ = static_cast<std::int32_t>(head->first);
      r.Out().headers = std::move(head->second);
    }
    for (auto& c : chunks) {
      if (r.done_) return;
      std::string failure;
      try {
        if (!r.sink_ || !(*r.sink_)(c)) failure = "The response body could not be stored";
      } catch (const std::exception& e) {
        failure = fmt::format("The response body could not be stored: {}", e.what());
      } catch (...) {
        failure = "The response body could not be stored";
      }
      if (!failure.empty()) {
        r.FailBySink(std::move(failure));
        return;
      }
    }
    (void)t;
  }
};

void Web::Poll() {
  auto& st = S();
  if (st.patience.count() > 0 && st.live > 0) Wait(st.patience);
  std::vector<TransferPtr> completed, with_chunks, progressed;
  {
    std::lock_guard lock(st.mu);
    st.main_signal = false;
    if (st.inbox_free.empty()) {
      st.inbox_free.swap(st.leftovers);
    } else if (!st.leftovers.empty()) {
      st.inbox_free.insert(st.inbox_free.end(), std::make_move_iterator(st.leftovers.begin()),
                           std::make_move_iterator(st.leftovers.end()));
      st.leftovers.clear();
    }
    if (st.completed.empty() && st.with_chunks.empty() && st.progressed.empty()) return;
    completed.swap(st.completed);
    with_chunks.swap(st.with_chunks);
    progressed.swap(st.progressed);
  }
  // Progress is copied for the transfers that moved, so that reading it costs
  // a request no more than its own fields.
  auto& meter = WebMeter::Get();
  for (auto& t : progressed) {
    t->progress_listed = false;
    if (WebRequest* r = t->owner) {
      const int attempt = t->attempt_now;
      const std::uint64_t received = t->received;
      // A retry that has no byte yet keeps the last attempt's figures (they
      // start again with its first bytes): only its number is news.
      if (attempt == r->attempts_ || received > 0) {
        r->received_ = received;
        r->content_length_ = t->content_length;
      }
      r->attempts_ = attempt;
      meter.Update(*r, r->content_length_, r->received_, false);
      r->Notify();
    }
  }
  std::vector<TransferPtr> resume;
  for (auto& t : with_chunks) {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::optional<std::pair<long, WebResponseHeaders>> head;
    bool paused;
    {
      std::lock_guard lock(st.mu);
      chunks.swap(t->chunks);
      head.swap(t->sink_head);
      t->chunk_bytes = 0;
      t->chunk_listed = false;
      paused = t->paused;
    }
    if (WebRequest* r = t->owner) {
      WebMain::Deliver(*r, *t, chunks, std::move(head));
      if (r->done_) r->Notify();  // a sink that failed ended it
    }
    if (paused) resume.push_back(t);
  }
  for (auto& t : completed) {
    WebRequest* r = t->owner;
    if (!r) continue;
    // Chunks that arrived after the swap above belong before the end.
    std::vector<std::vector<std::uint8_t>> chunks;
    std::optional<std::pair<long, WebResponseHeaders>> head;
    {
      std::lock_guard lock(st.mu);
      chunks.swap(t->chunks);
      head.swap(t->sink_head);
      t->chunk_bytes = 0;
    }
    if (!chunks.empty()) WebMain::Deliver(*r, *t, chunks, std::move(head));
    if (t->owner) t->owner->TakeResults();
    r->Notify();
  }
  // The network thread drops the finished transfers in its next round: the
  // main thread would pay for reading every line of them from the network
  // thread's cache. No wake-up just for that.
  std::lock_guard lock(st.mu);
  if (st.inbox_drop.empty())
    st.inbox_drop.swap(completed);
  else
    st.inbox_drop.insert(st.inbox_drop.end(), std::make_move_iterator(completed.begin()),
                         std::make_move_iterator(completed.end()));
  if (!resume.empty()) {
    st.inbox_resume.insert(st.inbox_resume.end(), resume.begin(), resume.end());
    WakeNet(st);
  }
}

void Web::Wait(std::chrono::milliseconds timeout) {
  auto& st = S();
  std::unique_lock lock(st.mu);
  st.main_cv.wait_for(lock, timeout, [&] { return st.main_signal; });
}

bool Web::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    FrameHooks::RunPolls();
    if (done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    Wait(std::min(left, std::chrono::milliseconds(10)));
  }
}

size_t Web::InFlight() { return S().live; }

void Web::Wake() {
  auto& st = S();
  std::lock_guard lock(st.mu);
  st.main_signal = true;
  st.main_cv.notify_all();
}

void Web::SetPollPatience(std::chrono::milliseconds patience) { S().patience = patience; }

const WebTotals& WebTotalsNow() {
  auto& m = WebMeter::Get();
  const WebRequest* current = m.last_receiving ? m.last_receiving : m.oldest;
  if (!current)
    m.totals.current.clear();
  else if (m.totals.current != current->Url())
    m.totals.current = current->Url();
  // A running request that has not reported yet is on its first attempt.
  m.totals.current_attempt = current ? std::max(1, current->Attempts()) : 0;
  m.totals.current_attempt_limit = current ? current->AttemptLimit() : 0;
  m.totals.quiet_seconds =
      current ? std::chrono::duration<double>(std::chrono::steady_clock::now() - m.last_news).count() : 0.0;
  return m.totals;
}

void WebTotalsRestart() { WebMeter::Get().Restart(); }

}  // namespace kt
