#include "platform/sockets/tcp_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/sockets/host.h"
#include "platform/sockets/net_loop.h"

namespace kt {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

size_t SizeOf(const std::variant<std::vector<std::uint8_t>, std::string>& c) {
  return std::visit([](const auto& b) { return b.size(); }, c);
}
}  // namespace

TcpLink::TcpLink(Handlers handlers)
    : handlers_(std::move(handlers)),
      resolver_(NetLoop::Context()),
      socket_(NetLoop::Context()),
      timer_(NetLoop::Context()) {}

TcpLink::~TcpLink() { Close(); }

std::shared_ptr<TcpLink> TcpLink::Open(const std::string& host, int port, std::chrono::milliseconds deadline,
                                       Handlers handlers) {
  std::shared_ptr<TcpLink> link(new TcpLink(std::move(handlers)));
  link->SetDeadline(deadline);
  // The coroutine holds the link until it ends, so the socket outlives every
  // operation it has started; the link's own life tells it to stop. Posted, so
  // the caller holds the link before any handler can run.
  // The token is taken now: a Close before the start stops it too.
  asio::post(NetLoop::Context(), [link, host, port, alive = link->life_.Watch()] {
    asio::co_spawn(NetLoop::Context(),
                   [](std::shared_ptr<TcpLink> self, OwnerLife::Token a, std::string h, int p) -> asio::awaitable<void> {
                     co_await self->Run(std::move(a), std::move(h), p);
                   }(link, alive, host, port),
                   asio::detached);
  });
  return link;
}

asio::awaitable<void> TcpLink::Run(OwnerLife::Token alive, std::string host, int port) {
  if (!alive) co_return;
  error_code ec;
  const std::string bare = HostLiteral(host);
  auto address = asio::ip::make_address(bare, ec);
  if (!ec) {  // no lookup for a literal (the resolver would hop through its own thread)
    std::tie(ec) = co_await socket_.async_connect(tcp::endpoint(address, static_cast<std::uint16_t>(port)), kTuple);
  } else {
    auto [rec, results] = co_await resolver_.async_resolve(bare, std::to_string(port), kTuple);
    if (!alive) co_return;
    ec = rec;
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(socket_, results, kTuple);
  }
  if (!alive) co_return;
  if (ec) co_return Failed(ec);
  open_ = true;
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  if (handlers_.connected) handlers_.connected();
  if (!alive) co_return;
  if (!queue_.empty() && !writing_) SpawnWriter();
  for (;;) {
    auto [rec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), kTuple);
    if (!alive) co_return;
    if (rec) co_return Failed(rec);
    if (handlers_.received) handlers_.received(std::span<const std::uint8_t>(buffer_.data(), n));
    if (!alive) co_return;
  }
}

void TcpLink::Send(std::vector<std::uint8_t> bytes) { Send(Chunk(std::move(bytes))); }
void TcpLink::Send(std::string bytes) { Send(Chunk(std::move(bytes))); }

void TcpLink::Send(Chunk chunk) {
  if (closed_) return;
  unsent_ += SizeOf(chunk);
  queue_.push_back(std::move(chunk));
  if (writing_ || !open_) return;  // the write out takes it along, or the connect starts one
  SpawnWriter();
}

void TcpLink::SpawnWriter() {
  writing_ = true;
  asio::co_spawn(NetLoop::Context(), [](std::shared_ptr<TcpLink> self, OwnerLife::Token a) -> asio::awaitable<void> {
    co_await self->WriteQueued(std::move(a));
  }(shared_from_this(), life_.Watch()), asio::detached);
}

// Everything queued goes out in one gathered write: a burst of messages costs
// one system call, not one each.
asio::awaitable<void> TcpLink::WriteQueued(OwnerLife::Token alive) {
  std::vector<asio::const_buffer> buffers;
  while (!queue_.empty()) {
    in_flight_.clear();
    buffers.clear();
    while (!queue_.empty()) {
      in_flight_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    for (auto& c : in_flight_) std::visit([&](const auto& b) { buffers.emplace_back(asio::buffer(b)); }, c);
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
    if (!alive) co_return;
    if (ec) co_return Failed(ec);
    unsent_ -= n;
  }
  in_flight_.clear();
  writing_ = false;
}

void TcpLink::SetDeadline(std::chrono::milliseconds after) {
  if (closed_) return;
  deadline_.Renew();
  timer_.expires_after(after);
  // Raw `this`: both tokens are checked before it is touched, and they die
  // with the link.
  timer_.async_wait([this, alive = life_.Watch(), current = deadline_.Watch()](const error_code& ec) {
    if (ec || !alive || !current) return;
    if (handlers_.expired) handlers_.expired();
  });
}

void TcpLink::CancelDeadline() {
  deadline_.Renew();
  timer_.cancel();
}

void TcpLink::Failed(const error_code& ec) {
  auto failed = std::move(handlers_.failed);
  Close();
  if (failed) failed(ec);
}

void TcpLink::Close() {
  if (closed_) return;
  closed_ = true;
  life_.Renew();
  open_ = false;
  writing_ = false;
  queue_.clear();
  in_flight_.clear();
  unsent_ = 0;
  // The handlers stay: one of them may be running (and closing) right now.
  error_code ignored;
  timer_.cancel();
  resolver_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace kt
