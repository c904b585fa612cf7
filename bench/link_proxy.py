#!/usr/bin/env python3
"""A loopback TCP proxy that behaves like a phone's link, for the content-update
benchmark: every byte is held for half the round trip in each direction, and
each direction of the whole link (all connections together) is capped at the
given rate, with a buffer of the given time at that rate: past it the proxy
stops reading, so the sender waits as TCP's flow control makes it wait on a
real link, and a transfer the client gives up on leaves at most that behind.

  link_proxy.py <listen-port-file> <target-port> [--rtt-ms 50] [--mbit 20] [--buffer-ms 100]

Listens on a free 127.0.0.1 port, writes it to <listen-port-file>, forwards to
127.0.0.1:<target-port> until it is sent SIGTERM.
"""
import argparse
import asyncio
import signal
import socket
import time


class Direction:
    """One way of the link: a fixed delay, then a shared rate cap."""

    def __init__(self, delay, rate, buffer):
        self.delay = delay
        self.rate = rate  # bytes per second
        self.buffer = buffer  # seconds of bytes queued at most
        self.next_free = 0.0

    def backlog(self):
        return self.next_free - self.delay - time.monotonic()

    def slot(self, size, arrived):
        # The bytes leave once they crossed the delay and the link had room.
        start = max(arrived + self.delay, self.next_free)
        self.next_free = start + size / self.rate
        return self.next_free


async def pump(reader, writer, direction):
    queue = asyncio.Queue()

    async def send():
        while True:
            item = await queue.get()
            if item is None:
                break
            due, data = item
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    sender = asyncio.ensure_future(send())
    try:
        while True:
            while direction.backlog() > direction.buffer:
                await asyncio.sleep(0.002)
            data = await reader.read(16384)
            if not data:
                break
            queue.put_nowait((direction.slot(len(data), time.monotonic()), data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait(None)
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port_file")
    ap.add_argument("target_port", type=int)
    ap.add_argument("--rtt-ms", type=float, default=50)
    ap.add_argument("--mbit", type=float, default=20)
    ap.add_argument("--buffer-ms", type=float, default=100)
    a = ap.parse_args()
    rate = a.mbit * 1e6 / 8
    up, down = (Direction(a.rtt_ms / 2000, rate, a.buffer_ms / 1000), Direction(a.rtt_ms / 2000, rate, a.buffer_ms / 1000))

    async def handle(client_r, client_w):
        try:
            # A small receive buffer towards the server, so that what the
            # server has sent is mostly on the link, not in this host's kernel.
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
            sock.setblocking(False)
            await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", a.target_port))
            server_r, server_w = await asyncio.open_connection(sock=sock)
        except OSError:
            client_w.close()
            return
        await asyncio.gather(pump(client_r, server_w, up), pump(server_r, client_w, down))
        for w in (client_w, server_w):
            w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    with open(a.port_file, "w") as f:
        f.write(f"{server.sockets[0].getsockname()[1]}\n")
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
