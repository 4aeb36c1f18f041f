"""A loopback TCP proxy that injects faults into HTTP/1.1 exchanges, for tests.

    with FaultProxy("http://127.0.0.1:9000") as proxy:
        proxy.set(reset_after=100, only=lambda method, target: method == "GET", times=1)
        ... point the client at proxy.url ...
        proxy.requests   # every request seen: Seen(method, target, faulted)

The proxy runs its own asyncio loop on a daemon thread and listens on a free
port of 127.0.0.1. It reads HTTP/1.1 just far enough to find where each
request and each response ends (request line, headers, Content-Length or
chunked framing), so it can count requests and body bytes on kept-alive
connections. The Host header is passed on unchanged, so signatures made for
the proxy's address still verify upstream when the upstream checks only the
signed text.

Faults (`set()` replaces them all at once and may be called while requests
run; a transfer in flight picks up a new throttle rate at its next chunk):

- `drop=True`: pass the request on, then reset the client connection (RST) instead
  of giving it the answer: the upstream acted, the client learns nothing.
- `reset_after=N`: after N response-body bytes, reset the client connection (RST).
- `close_after=N`: after N response-body bytes, close it cleanly (FIN): the body
  ends short of its Content-Length.
- `header_delay=S`: hold the response headers for S seconds.
- `status=K`: answer the request with status K itself (never forwarded), with
  `status_body` as its body.
- `answer=fn`: answer the request with 200 itself (never forwarded), with
  fn(method, target, body) as its body: a made-up server, page by page.
- `rate=B` / `rate_up=B` / `rate_down=B`: pass at most B bytes per second
  (both directions / client to server / server to client).
- `rewrite_up=fn`: the same for the request body on its way to the upstream.
- `rewrite=fn`: fn(method, target, body) -> bytes replaces the whole response
  body (read whole and de-chunked); Content-Length is set to match.
- `rewrite_head=fn`: fn(status_line, headers) -> (status_line, headers)
  replaces the response's head as sent (after `rewrite`); a status made 204
  or 304 sends no body.
- `extra_answer=B`: after the response, B goes to the client as well, unasked,
  `extra_delay` seconds later (a server or gateway that answers twice).
- `lead=(B, S)`: the response body goes out behind B, which follows the head one
  byte every S seconds (a service keeping a long answer alive, as S3 sends spaces
  before a copy's result); Content-Length counts B.

`only(method, target)` picks the requests the faults apply to (default every
request) and `times` caps how many of them take the faults (default no cap),
so `set(status=503, times=2)` is a burst of two 503s.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import dataclasses
import gc
import os
import resource
import socket
import struct
import threading
import time
import urllib.parse
from typing import Callable


@dataclasses.dataclass(frozen=True)
class Faults:
    drop: bool = False
    reset_after: int | None = None
    close_after: int | None = None
    header_delay: float = 0.0
    status: int | None = None
    status_body: bytes = b"injected by the fault proxy"
    rate_up: float | None = None
    rate_down: float | None = None
    rewrite: Callable[[str, str, bytes], bytes] | None = None
    rewrite_up: Callable[[str, str, bytes], bytes] | None = None
    rewrite_head: Callable[[str, list], tuple[str, list]] | None = None
    extra_answer: bytes | None = None
    extra_delay: float = 0.0
    lead: tuple[bytes, float] | None = None
    answer: Callable[[str, str, bytes], bytes] | None = None
    only: Callable[[str, str], bool] | None = None
    times: int | None = None


@dataclasses.dataclass(frozen=True)
class Seen:
    method: str
    target: str
    faulted: bool


class _Closed(Exception):
    """The peer went away in the middle of a message."""


# TCP states (Linux) of a connection whose peer has closed or reset it: CLOSE, CLOSE_WAIT.
_CLIENT_GONE_STATES = {7, 8}

_REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found", 429: "Too Many Requests",
            500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}


def _parse_head(raw: bytes) -> tuple[str, list[tuple[str, str]]]:
    lines = raw.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
    return lines[0], headers


def _header(headers, name):
    name = name.lower()
    for k, v in headers:
        if k.lower() == name:
            return v
    return None


def _render_head(first: str, headers) -> bytes:
    return (first + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n").encode("latin-1")


class _Upstream:
    """The proxy's connection to the upstream for one client connection, made again when
    the upstream closed it between two requests."""

    def __init__(self, proxy):
        self.proxy, self.reader, self.writer = proxy, None, None

    async def connect(self):
        if self.writer is None or self.reader.at_eof() or self.writer.is_closing():
            self.close()
            self.reader, self.writer = await asyncio.open_connection(*self.proxy.upstream)
            self.proxy._track(self.writer, True)
        return self.reader, self.writer

    def close(self):
        if self.writer is not None:
            self.proxy._track(self.writer, False)
            self.writer.close()
            self.reader = self.writer = None


class FaultProxy:
    def __init__(self, upstream: str, rcvbuf: int | None = None, listen: str = "127.0.0.1"):
        # `rcvbuf`: the receive buffer of the client connections. A small one
        # keeps a throttled upload slow at the client's own socket; the
        # default of megabytes takes a whole body at once and then holds it,
        # which no client can tell from a stall. (But a client that gives up
        # on such an upload cannot be seen leaving: its close waits behind
        # the body it could not send.)
        self._rcvbuf = rcvbuf
        # "::1" for a server that only IPv6 reaches.
        self._listen = listen
        self._sent_down = 0
        self._extras_sent = 0
        self._closing = False
        parts = urllib.parse.urlsplit(upstream if "//" in upstream else "http://" + upstream)
        self.upstream = (parts.hostname, parts.port or 80)
        if self.upstream[0] not in ("127.0.0.1", "localhost"):
            raise ValueError("the fault proxy only forwards to loopback")
        self._lock = threading.Lock()
        self._faults = Faults()
        self._faulted = 0
        self._seen: list[Seen] = []
        self._fds: dict[int, int] = {}
        self._tasks: set[asyncio.Task] = set()
        self._in_flight = 0
        self._loop = asyncio.new_event_loop()
        self._server = None
        self._thread = None
        self.port = None

    # ---- control, from any thread ----------------------------------------------------

    @property
    def url(self) -> str:
        host = f"[{self._listen}]" if ":" in self._listen else self._listen
        return f"http://{host}:{self.port}"

    @property
    def sent_down(self) -> int:
        """Response bytes the clients' sockets have taken, over every connection."""
        with self._lock:
            return self._sent_down

    @property
    def extras_sent(self) -> int:
        """Unasked answers (`extra_answer`) handed to the clients' sockets so far."""
        with self._lock:
            return self._extras_sent

    def set(self, *, rate: float | None = None, **faults) -> None:
        """Replaces every fault (no argument: plain pass-through) and restarts the `times` count."""
        if rate is not None:
            faults.setdefault("rate_up", rate)
            faults.setdefault("rate_down", rate)
        new = Faults(**faults)
        with self._lock:
            self._faults, self._faulted = new, 0

    @property
    def requests(self) -> list[Seen]:
        with self._lock:
            return list(self._seen)

    def clear_requests(self) -> None:
        with self._lock:
            self._seen.clear()

    def open_fds(self) -> set[int]:
        """The descriptors the proxy itself holds for connections (to leave out of a count)."""
        with self._lock:
            return set(self._fds.values())

    def connections(self) -> int:
        """Client connections currently open."""
        return self._call(lambda: len(self._tasks))

    def in_flight(self) -> int:
        """Exchanges under way: a request read whose answer has not ended."""
        return self._call(lambda: self._in_flight)

    def start(self) -> FaultProxy:
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self._loop)
            family = socket.AF_INET6 if ":" in self._listen else socket.AF_INET
            listener = socket.socket(family, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if self._rcvbuf is not None:
                # Set before listening: accepted connections inherit it.
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self._rcvbuf)
            listener.bind((self._listen, 0))
            # A small receive buffer is kept small above the socket too: the
            # stream reader takes bytes until it holds twice its limit (128 KiB
            # by default), which a throttled upload then drips out long after
            # the client saw its last byte leave, a pause the client cannot
            # tell from a stall. Heads stay far below 16 KiB.
            limit = 2 ** 16 if self._rcvbuf is None else max(self._rcvbuf, 16384)
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._client, sock=listener, limit=limit))
            self.port = self._server.sockets[0].getsockname()[1]
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="fault-proxy", daemon=True)
        self._thread.start()
        ready.wait(10)
        return self

    def close(self) -> None:
        if self._thread is None:
            return

        async def stop():
            self._closing = True
            # A connection the listener accepted joins the server a loop turn
            # later, when its transport is made; one that joins a closed server
            # fails there and again in its finaliser, long after. So the
            # listener stops accepting first, the connections it took in join
            # (their tasks' first step, within a turn or two), then the server
            # closes with all of them known.
            for sock in self._server.sockets:
                self._loop.remove_reader(sock.fileno())
            for _ in range(3):
                await asyncio.sleep(0)
            self._server.close()
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)
            if hasattr(self._server, "abort_clients"):
                # Connections whose handler never ran (accepted as the server
                # closed) are nobody's to close otherwise.
                self._server.abort_clients()
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
        self._thread = None

    def __enter__(self) -> FaultProxy:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    def _call(self, fn):
        async def run():
            return fn()

        return asyncio.run_coroutine_threadsafe(run(), self._loop).result(10)

    # ---- the loop's side -------------------------------------------------------------

    def _take(self, method: str, target: str) -> Faults | None:
        with self._lock:
            f = self._faults
            hit = f != Faults() and (f.only is None or f.only(method, target)) and (
                f.times is None or self._faulted < f.times)
            if hit:
                self._faulted += 1
            self._seen.append(Seen(method, target, hit))
            return f if hit else None

    def _rate(self, direction: str) -> float | None:
        with self._lock:
            return getattr(self._faults, direction)

    def _track(self, writer, add: bool):
        sock = writer.get_extra_info("socket")
        with self._lock:
            if add and sock is not None:
                self._fds[id(writer)] = sock.fileno()
            elif not add:
                self._fds.pop(id(writer), None)

    async def _client(self, creader, cwriter):
        task = asyncio.current_task()
        self._tasks.add(task)
        self._track(cwriter, True)
        up = _Upstream(self)
        try:
            while True:
                # A client that gives up mid-exchange (a time limit, a cancel) closes
                # its side; the watcher ends the exchange then, however it waits.
                exchange = asyncio.ensure_future(self._exchange(creader, cwriter, up))
                watch = asyncio.ensure_future(self._client_gone(creader, cwriter))
                try:
                    done, _ = await asyncio.wait({exchange, watch}, return_when=asyncio.FIRST_COMPLETED)
                finally:
                    watch.cancel()
                    if not exchange.done():
                        exchange.cancel()
                    await asyncio.gather(exchange, watch, return_exceptions=True)
                if exchange.cancelled() or exchange.exception() is not None or not exchange.result():
                    break
        except (_Closed, ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            self._tasks.discard(task)
            up.close()
            self._track(cwriter, False)
            if self._closing:
                # What is still buffered for a client that no longer reads
                # would hold the close (and the server's) for ever.
                cwriter.transport.abort()
            else:
                cwriter.close()

    async def _exchange(self, creader, cwriter, up) -> bool:
        """Carries one request and its response; False when the connection is done."""
        try:
            head = await creader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError:
            return False
        self._in_flight += 1
        try:
            return await self._carry(head, creader, cwriter, up)
        finally:
            self._in_flight -= 1

    async def _carry(self, head, creader, cwriter, up) -> bool:
        first, headers = _parse_head(head[:-4])
        method, target = first.split(" ")[:2]
        faults = self._take(method, target)
        keep = (_header(headers, "Connection") or "").lower() != "close"

        # The proxy reads the body before anyone answers it, so it answers
        # "100 Continue" itself instead of letting the client wait for one.
        if (_header(headers, "Expect") or "").lower() == "100-continue":
            headers = [(k, v) for k, v in headers if k.lower() != "expect"]
            cwriter.write(b"HTTP/1.1 100 Continue\r\n\r\n")

        if faults is not None and (faults.status is not None or faults.answer is not None):
            raw = b"".join([c async for c in self._body(creader, headers, "rate_up", decode=True)])
            status = 200 if faults.answer is not None else faults.status
            body = faults.answer(method, target, raw) if faults.answer is not None else faults.status_body
            await self._write(cwriter, _render_head(f"HTTP/1.1 {status} {_REASONS.get(status, 'Injected')}", [
                ("Content-Type", "text/plain"), ("Content-Length", str(len(body)))]) + body)
            return keep

        ureader, uwriter = await up.connect()
        if faults is not None and faults.rewrite_up is not None:
            raw = b"".join([c async for c in self._body(creader, headers, "rate_up", decode=True)])
            body = faults.rewrite_up(method, target, raw)
            headers = [(k, v) for k, v in headers if k.lower() not in ("content-length", "transfer-encoding")]
            headers.append(("Content-Length", str(len(body))))
            uwriter.write(_render_head(first, headers) + body)
        else:
            uwriter.write(_render_head(first, headers))
            async for chunk in self._body(creader, headers, "rate_up"):
                uwriter.write(chunk)
                await uwriter.drain()
        await uwriter.drain()

        while True:
            rhead = await ureader.readuntil(b"\r\n\r\n")
            rfirst, rheaders = _parse_head(rhead[:-4])
            status = int(rfirst.split(" ")[1])
            if status >= 200 or status == 101:
                break
            cwriter.write(rhead)
        if faults is not None and faults.drop:
            self._cut(cwriter, True)
            raise _Closed()
        if faults is not None and faults.header_delay:
            await asyncio.sleep(faults.header_delay)
        bodiless = method == "HEAD" or status in (204, 304)
        until_eof = not bodiless and _header(rheaders, "Content-Length") is None and \
            "chunked" not in (_header(rheaders, "Transfer-Encoding") or "").lower()
        keep = keep and not until_eof and (_header(rheaders, "Connection") or "").lower() != "close"

        if faults is not None and faults.lead is not None and not bodiless:
            raw = b"".join([c async for c in self._body(ureader, rheaders, None, until_eof, decode=True)])
            lead, every = faults.lead
            rheaders = [(k, v) for k, v in rheaders if k.lower() not in ("content-length", "transfer-encoding")]
            rheaders.append(("Content-Length", str(len(lead) + len(raw))))
            await self._write(cwriter, _render_head(rfirst, rheaders))
            for at in range(len(lead)):
                await asyncio.sleep(every)
                await self._write(cwriter, lead[at:at + 1])
            await self._write(cwriter, raw)
            return keep or up.close()

        if faults is not None and faults.rewrite is not None and not bodiless:
            raw = b"".join([c async for c in self._body(ureader, rheaders, None, until_eof, decode=True)])
            body = faults.rewrite(method, target, raw)
            rheaders = [(k, v) for k, v in rheaders if k.lower() not in ("content-length", "transfer-encoding")]
            rheaders.append(("Content-Length", str(len(body))))
            if faults.rewrite_head is not None:
                rfirst, rheaders = faults.rewrite_head(rfirst, rheaders)
                if int(rfirst.split(" ")[1]) in (204, 304):
                    body = b""
            await self._write(cwriter, _render_head(rfirst, rheaders) + body)
            await self._extra(cwriter, faults)
            return keep or up.close()

        skip_body = False
        if faults is not None and faults.rewrite_head is not None:
            rfirst, rheaders = faults.rewrite_head(rfirst, rheaders)
            skip_body = int(rfirst.split(" ")[1]) in (204, 304)
        await self._write(cwriter, _render_head(rfirst, rheaders))
        limit, reset = None, False
        if faults is not None and faults.reset_after is not None:
            limit, reset = faults.reset_after, True
        elif faults is not None and faults.close_after is not None:
            limit = faults.close_after
        if limit == 0:
            self._cut(cwriter, reset)
            raise _Closed()
        sent = 0
        if not bodiless:
            async for chunk in self._body(ureader, rheaders, None, until_eof):
                if skip_body:
                    continue
                if limit is not None and sent + len(chunk) >= limit:
                    await self._send(cwriter, chunk[: limit - sent])
                    self._cut(cwriter, reset)
                    raise _Closed()
                await self._send(cwriter, chunk)
                sent += len(chunk)
        await self._extra(cwriter, faults)
        return keep or up.close()

    async def _extra(self, writer, faults) -> None:
        if faults is None or faults.extra_answer is None:
            return
        await asyncio.sleep(faults.extra_delay)
        await self._send(writer, faults.extra_answer)
        with self._lock:
            self._extras_sent += 1

    @staticmethod
    async def _client_gone(reader, writer) -> None:
        # Reading may be paused behind a throttled body, so the end of the
        # client's side is asked of the kernel: the connection's TCP state.
        sock = writer.get_extra_info("socket")
        while True:
            if reader.exception() is not None or writer.is_closing():
                return
            if sock is not None:
                try:
                    state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
                except OSError:
                    return
                if state in _CLIENT_GONE_STATES:
                    return
            await asyncio.sleep(0.02)

    def _cut(self, writer, reset: bool) -> None:
        sock = writer.get_extra_info("socket")
        if reset and sock is not None:
            # A zero linger time turns the close into a reset.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
        else:
            writer.close()

    async def _write(self, writer, data: bytes) -> None:
        """Writes to the client unthrottled, in pieces, so that what a client that left took can be told."""
        for at in range(0, len(data), 65536):
            piece = data[at:at + 65536]
            writer.write(piece)
            await writer.drain()
            with self._lock:
                self._sent_down += len(piece)

    async def _send(self, writer, data: bytes) -> None:
        """Writes to the client, throttled by the current down rate."""
        while data:
            rate = self._rate("rate_down")
            if rate is None:
                await self._write(writer, data)
                return
            step = max(1, int(rate / 20))
            writer.write(data[:step])
            await writer.drain()
            with self._lock:
                self._sent_down += len(data[:step])
            data = data[step:]
            await asyncio.sleep(step / rate)

    async def _body(self, reader, headers, rate_name, until_eof=False, decode=False):
        """Yields a message body as it arrives: raw framing, or the payload alone with `decode`."""
        te = (_header(headers, "Transfer-Encoding") or "").lower()
        if "chunked" in te:
            while True:
                size_line = await self._read(reader, rate_name, line=True)
                size = int(size_line.split(b";")[0].strip(), 16)
                if not decode:
                    yield size_line
                if size == 0:
                    while True:
                        trailer = await self._read(reader, rate_name, line=True)
                        if not decode:
                            yield trailer
                        if trailer == b"\r\n":
                            return
                left = size
                while left:
                    data = await self._read(reader, rate_name, n=min(left, 65536))
                    left -= len(data)
                    yield data
                crlf = await self._read(reader, rate_name, line=True)
                if not decode:
                    yield crlf
        elif until_eof:
            while data := await reader.read(65536):
                yield data
        else:
            left = int(_header(headers, "Content-Length") or 0)
            while left:
                data = await self._read(reader, rate_name, n=min(left, 65536))
                left -= len(data)
                yield data

    async def _read(self, reader, rate_name, n=0, line=False) -> bytes:
        rate = self._rate(rate_name) if rate_name else None
        if line:
            data = await reader.readuntil(b"\r\n")
        else:
            if rate is not None:
                n = min(n, max(1, int(rate / 20)))
            data = await reader.read(n)
            if not data:
                raise _Closed()
        if rate is not None:
            await asyncio.sleep(len(data) / rate)
        return data


@contextlib.contextmanager
def fault_proxy(upstream: str):
    """`with fault_proxy(url) as proxy:` a started proxy, closed on exit."""
    proxy = FaultProxy(upstream).start()
    try:
        yield proxy
    finally:
        proxy.close()


@contextlib.contextmanager
def script_server(script: str):
    """Runs `script` in a child interpreter: it prints the loopback port it
    serves on as its first line. Yields the server's base URL."""
    import subprocess
    import sys

    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        yield f"http://127.0.0.1:{proc.stdout.readline().strip()}"
    finally:
        proc.kill()
        proc.wait()


@contextlib.contextmanager
def silent_listeners(n: int, backlog: int = 64):
    """`n` ports of 127.0.0.1 that take connections and never answer (servers that hold
    every request): each listens and never accepts, so the kernel completes up to
    `backlog` connections and keeps what they send, without a thread. Yields their URLs;
    on exit the connections waiting there are reset."""
    listeners = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listeners.append(s)
            s.bind(("127.0.0.1", 0))
            s.listen(backlog)
        yield [f"http://127.0.0.1:{s.getsockname()[1]}" for s in listeners]
    finally:
        for s in listeners:
            s.close()


def port_of(url: str) -> int:
    return urllib.parse.urlsplit(url).port


@contextlib.contextmanager
def descriptors(n: int):
    """At least `n` open descriptors allowed while the block runs: both ends of every
    held connection, and a proxy's to its upstream, are in this process."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, n)), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def wait_until(predicate, timeout: float = 10.0, step: float = 0.05) -> bool:
    """Polls `predicate` until it holds or `timeout` passes; answers its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def open_fds() -> set[int]:
    return {int(n) for n in os.listdir("/proc/self/fd")}


def native_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def thread_names() -> dict[int, str]:
    out = {}
    for tid in os.listdir("/proc/self/task"):
        with contextlib.suppress(OSError):
            with open(f"/proc/self/task/{tid}/comm") as f:
                out[int(tid)] = f.read().strip()
    return out


def _tcp_ends() -> dict[str, tuple[int, int, str]]:
    """Every TCP socket of the system by inode: its local port, remote port and state."""
    ends = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                local, remote = (int(a.rsplit(":", 1)[1], 16) for a in fields[1:3])
                ends[fields[9]] = (local, remote, fields[3])
    return ends


_ESTABLISHED = "01"


def _tcp_end(target: str, ends: dict[str, tuple[int, int, str]]) -> tuple[int, int, str] | None:
    """The TCP end of a descriptor's target ("socket:[inode]"), or None."""
    return ends.get(target[len("socket:["):-1]) if target.startswith("socket:[") else None


def _fd_targets(fds) -> dict[int, str]:
    """The targets of the descriptors `fds`, less those closed meanwhile (as the listing's own is)."""
    out = {}
    for fd in fds:
        with contextlib.suppress(OSError):
            out[fd] = os.readlink(f"/proc/self/fd/{fd}")
    return out


def connections_to(*ports: int) -> int:
    """How many of this process's descriptors are TCP sockets connected to one of `ports`."""
    ends = _tcp_ends()
    wanted = set(ports)
    return sum((end := _tcp_end(target, ends)) is not None and end[1] in wanted
               for target in _fd_targets(open_fds()).values())


def descriptors_but_connections_elsewhere(port: int) -> dict[int, str]:
    """This process's descriptors and their targets, less its TCP connections to ports other
    than `port`, whatever their state: the pooled connections that clients of earlier tests
    keep to other servers, whose number is theirs to decide, and which such a server may close
    at any moment (an idle one then waits half closed until its pool next looks at it). A
    socket connected nowhere (remote port 0) still counts."""
    ends = _tcp_ends()
    return {fd: target for fd, target in _fd_targets(open_fds()).items()
            if not ((end := _tcp_end(target, ends)) is not None and end[1] not in (port, 0))}


def _kind(target: str) -> str:
    """"socket:[123]" -> "socket"; "anon_inode:[eventfd]" and paths stay as they are."""
    head, _, rest = target.partition(":[")
    return head if rest[:-1].isdigit() else target


class Baseline:
    """Descriptors and native threads of this process, less the proxies' own connections
    and the idle connections that clients keep open to them.

    Take it after a warm-up call (so pools and cached connections exist), then
    `returned()` waits for the counts to come back down to it and for the proxies to
    carry no exchange. A client's pool keeps as many idle connections as its requests
    happened to leave (a request dropped before it took one leaves one more than a
    request dropped with one), so these are not counted; a transfer left running is
    an exchange the proxy still carries instead.
    """

    def __init__(self, *proxies: FaultProxy):
        self.proxies = proxies
        self.fds, self.threads = self._fds(), native_threads()
        self.tids = set(thread_names())

    def _fds(self) -> dict[int, str]:
        """Counted descriptors and their targets."""
        # Failed calls leave exceptions in reference cycles (traceback and frames)
        # that hold what the call made until the collector runs.
        gc.collect()
        theirs = set().union(*(p.open_fds() for p in self.proxies))
        ports = {p.port for p in self.proxies}
        ends = _tcp_ends()
        counted = {}
        for fd, target in _fd_targets(open_fds() - theirs).items():
            end = _tcp_end(target, ends)
            if end is not None and end[1] in ports and end[2] == _ESTABLISHED:
                continue
            counted[fd] = target
        return counted

    def _settled(self) -> bool:
        return (len(self._fds()) <= len(self.fds) and native_threads() <= self.threads
                and all(p.in_flight() == 0 for p in self.proxies))

    def returned(self, timeout: float = 20.0) -> tuple[list[str], list[str]]:
        """Waits until both counts are at or below the baseline and no proxy carries an
        exchange; answers what is left over: the kinds of descriptor that grew (with the
        sockets that are new) and the exchanges still carried, and the names of the extra
        threads."""
        wait_until(self._settled, timeout)
        extra = []
        now = self._fds()
        if len(now) > len(self.fds):
            before = collections.Counter(_kind(t) for t in self.fds.values())
            grown = collections.Counter(_kind(t) for t in now.values()) - before
            ends = _tcp_ends()
            for kind, more in sorted(grown.items()):
                extra.append(f"{kind}: {before[kind] + more} (was {before[kind]})")
            for target in sorted(set(now.values()) - set(self.fds.values())):
                if end := _tcp_end(target, ends):
                    extra.append(f"{target}: port {end[0]} to port {end[1]}, TCP state {int(end[2], 16)}")
        for p in self.proxies:
            if carried := p.in_flight():
                extra.append(f"{carried} exchange(s) still carried by the proxy at {p.url}")
        threads = []
        if native_threads() > self.threads:
            threads = sorted(name for tid, name in thread_names().items() if tid not in self.tids)
        return extra, threads
