#!/usr/bin/env python3
"""Drives one running server with many clients and watches it through /proc; scripts/bench/load runs it.

  load-clients.py --pid P --port N --seconds S --clients C [--slow K] [--close] [--pause-ms M]
                  [--workers W] [--settle S] ROUTE...

ROUTE is "GET /path" or "POST /path JSON" with an optional "weight*" in front ("4*GET /api/health");
"POST /a JSON|POST /b{id} JSON" is a pair: the second is sent with {id} replaced by the first reply's
"leaseId", so a lease taken is given back. C well-behaved clients each send one request after the
other (a pause of 0 to 2M ms between them), on one kept-alive connection, or on a new connection each
(--close); a client whose kept-alive connection the server closed between requests sends that request
again once on a new one, as browsers do. K other connections, a third of them sending a request one
byte at a time (0.05 to 0.5 s between bytes), a third sending nothing, and a third sending a head that
declares a 2 MiB POST /api/workspace/mounts with its first 100 bytes and then one byte every 8 s, are
opened again whenever the server closes them or answers. The clients are spread over W processes.

It prints the server's open descriptors, resident memory and threads before, at peak (sampled every
0.25 s) and after the load (once the descriptors and threads come back to the figures before, or
--settle seconds have passed), the answers and failures of the well-behaved clients with their
latency, and what happened to the slow connections.
"""
import argparse
import asyncio
import multiprocessing
import os
import random
import resource
import socket
import sys
import threading
import time
from array import array
from collections import Counter

REPLY_BOUND = 60.0  # a reply that takes longer is counted as a failure ("no reply within 60 s")


# ---- the server as /proc shows it ------------------------------------------------------------------

def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def threads(pid):
    """(name, state, kernel wait) of each thread."""
    out = []
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            state = stat[stat.rindex(")") + 2:].split()[0]
            try:
                with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                    wchan = f.read().strip() or "-"
            except OSError:
                wchan = "?"
            out.append((name, state, wchan))
        except (OSError, ValueError):
            continue
    return out


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return float("nan")


def thread_summary(ts):
    counts = Counter(ts)
    return ", ".join(f"{n} {s}/{w} x{c}" for (n, s, w), c in sorted(counts.items()))


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_fds = self.peak_rss = self.peak_threads = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.peak_fds = max(self.peak_fds, descriptors(self.pid))
            self.peak_rss = max(self.peak_rss, rss_kib(self.pid))
            self.peak_threads = max(self.peak_threads, len(threads(self.pid)))
            self.halt.wait(0.25)


# ---- HTTP/1.1, as little as the runs need --------------------------------------------------------------

class Closed(Exception):
    """The server closed the connection; `idle` when it did so before any byte of the reply."""

    def __init__(self, idle):
        super().__init__("closed")
        self.idle = idle


def request_bytes(method, path, host, body, close):
    head = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n"
    if close:
        head += "Connection: close\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body.encode())}\r\n"
    return (head + "\r\n" + (body or "")).encode()


async def read_reply(reader, close):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        raise Closed(idle=not e.partial)
    except (ConnectionResetError, BrokenPipeError):
        raise Closed(idle=True)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    try:
        if length is not None:
            body = await reader.readexactly(length)
        elif close:
            body = await reader.read()
        else:
            raise ValueError("a kept-alive reply without Content-Length")
    except (asyncio.IncompleteReadError, ConnectionResetError):
        raise Closed(idle=False)
    return status, body


# ---- one process's clients -------------------------------------------------------------------------

def parse_routes(texts):
    routes = []
    for text in texts:
        weight = 1
        if "*" in text.split(" ", 1)[0]:
            w, text = text.split("*", 1)
            weight = int(w)
        steps = []
        for step in text.split("|"):
            parts = step.split(" ", 2)
            steps.append((parts[0], parts[1], parts[2] if len(parts) > 2 else None))
        routes.append((weight, steps))
    return routes


class Tally:
    def __init__(self):
        self.answers = Counter()      # route -> answers with a 2xx status
        self.failures = Counter()     # "route: what" -> count
        self.retried = 0              # kept-alive connections closed between requests, request sent again
        self.latency = {}             # route -> array of seconds
        self.slow = Counter()         # what happened to the slow connections
        self.slow_open = array("d")   # how long each slow connection the server closed stayed open
        self.connects = array("d")    # how long each connection of the well-behaved clients took to open
        self.slowest = []             # (seconds, when it began in seconds into the load, route) of the slowest


async def well_behaved(a, host, routes, end, tally, rng):
    weights = [w for w, _ in routes]
    conn = None

    async def connect():
        t0 = time.perf_counter()
        opened = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", a.port), REPLY_BOUND)
        tally.connects.append(time.perf_counter() - t0)
        return opened

    async def exchange(method, path, body):
        nonlocal conn
        for attempt in (0, 1):
            fresh = conn is None
            if fresh:
                conn = await connect()
            reader, writer = conn
            writer.write(request_bytes(method, path, host, body, a.close))
            try:
                await writer.drain()
                reply = await asyncio.wait_for(read_reply(reader, a.close), REPLY_BOUND)
            except (Closed, ConnectionResetError, BrokenPipeError) as e:
                writer.close()
                conn = None
                if attempt == 0 and not fresh and (not isinstance(e, Closed) or e.idle):
                    tally.retried += 1
                    continue
                raise
            if a.close:
                writer.close()
                conn = None
            return reply
        raise AssertionError("unreachable")

    while time.monotonic() < end:
        _, steps = rng.choices(routes, weights)[0]
        lease = None
        for method, path, body in steps:
            name = f"{method} {path}"
            path = path.replace("{id}", lease or "")
            t0 = time.perf_counter()
            try:
                status, reply = await exchange(method, path, body)
            except asyncio.TimeoutError:
                tally.failures[f"{name}: no reply within {REPLY_BOUND:.0f} s"] += 1
                break
            except Closed:
                tally.failures[f"{name}: connection closed before the reply"] += 1
                break
            except OSError as e:
                tally.failures[f"{name}: {e.strerror or e}"] += 1
                conn = None
                await asyncio.sleep(0.1)
                break
            took = time.perf_counter() - t0
            tally.latency.setdefault(name, array("d")).append(took)
            if len(tally.slowest) < 5 or took > tally.slowest[-1][0]:
                tally.slowest = sorted(tally.slowest + [(took, a.seconds - (end - time.monotonic()) - took, name)],
                                       reverse=True)[:5]
            if not 200 <= status < 300:
                tally.failures[f"{name}: status {status}"] += 1
                break
            tally.answers[name] += 1
            if "{id}" not in path and b'"leaseId"' in reply:
                text = reply.decode()
                i = text.index('"leaseId"')
                lease = text[text.index('"', i + 10) + 1:].split('"', 1)[0]
        if a.pause_ms:
            await asyncio.sleep(rng.uniform(0, 2 * a.pause_ms) / 1000)
    if conn:
        conn[1].close()


# A body's head that declares 2 MiB, its first 100 bytes, then one more byte every 8 s.
TRICKLE_HEAD = 100
TRICKLE_GAP = 8.0


async def trickle_body(reader, writer, host, end):
    head = (f"POST /api/workspace/mounts HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {2 * 1024 * 1024}\r\n\r\n").encode()
    writer.write(head + b" " * TRICKLE_HEAD)
    await writer.drain()
    while time.monotonic() < end:
        try:
            status, _ = await asyncio.wait_for(read_reply(reader, False), min(TRICKLE_GAP, end - time.monotonic()))
            return f"answered {status}"
        except asyncio.TimeoutError:
            pass
        writer.write(b" ")
        await writer.drain()
    return "still open at the end"


async def slow_client(a, host, end, tally, rng, kind):
    payload = request_bytes("GET", "/api/health", host, None, False)
    dribble = kind == "dribbling"
    while time.monotonic() < end:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", a.port)
        except OSError:
            tally.slow["could not connect"] += 1
            await asyncio.sleep(0.5)
            continue
        opened = time.monotonic()
        outcome = None
        try:
            if kind == "trickling a body":
                outcome = await trickle_body(reader, writer, host, end)
            elif dribble:
                gap = rng.uniform(0.05, 0.5)
                for i in range(len(payload)):
                    writer.write(payload[i:i + 1])
                    await writer.drain()
                    if time.monotonic() >= end:
                        outcome = "still open at the end"
                        break
                    await asyncio.sleep(gap)
                    # A close from the server shows as the end of the stream or an error.
                    if reader.at_eof() or reader.exception():
                        outcome = "closed by the server"
                        break
                else:
                    status, _ = await asyncio.wait_for(read_reply(reader, False), REPLY_BOUND)
                    outcome = "answered" if status == 200 else f"answered {status}"
            else:
                try:
                    data = await asyncio.wait_for(reader.read(1), max(0.0, end - time.monotonic()))
                    outcome = "closed by the server" if not data else "sent bytes unasked"
                except asyncio.TimeoutError:
                    outcome = "still open at the end"
        except (Closed, ConnectionResetError, BrokenPipeError):
            outcome = "closed by the server"
        except asyncio.TimeoutError:
            outcome = "no reply within 60 s"
        tally.slow[f"{kind}: {outcome}"] += 1
        if outcome == "closed by the server":
            tally.slow_open.append(time.monotonic() - opened)
        writer.close()
        if outcome and outcome.startswith("answered"):
            continue
        await asyncio.sleep(0.05)


def worker(a, routes, start, index, clients, slow, out):
    async def main():
        tally = Tally()
        host = f"127.0.0.1:{a.port}"
        while time.time() < start:
            await asyncio.sleep(min(0.05, start - time.time()))
        end = time.monotonic() + a.seconds
        rng = random.Random(index)
        jobs = [well_behaved(a, host, routes, end, tally, random.Random(rng.random())) for _ in range(clients)]
        jobs += [slow_client(a, host, end, tally, random.Random(rng.random()),
                             ("dribbling", "silent", "trickling a body")[i % 3]) for i in range(slow)]
        await asyncio.gather(*jobs)
        return tally

    tally = asyncio.run(main())
    out.put((tally.answers, tally.failures, tally.retried, {k: v.tobytes() for k, v in tally.latency.items()},
             tally.slow, tally.slow_open.tobytes(), tally.connects.tobytes(), tally.slowest))


# ---- the run -------------------------------------------------------------------------------------------

def quantiles(values):
    if not values:
        return "-"
    v = sorted(values)
    med = v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2
    p99 = v[min(len(v) - 1, max(0, int(len(v) * 0.99 + 0.999999) - 1))]
    return f"median {med * 1000:8.2f} ms   p99 {p99 * 1000:8.2f} ms   max {v[-1] * 1000:8.1f} ms"


def figures(pid):
    ts = threads(pid)
    return descriptors(pid), rss_kib(pid), ts


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--clients", type=int, required=True)
    p.add_argument("--slow", type=int, default=0)
    p.add_argument("--close", action="store_true")
    p.add_argument("--pause-ms", type=float, default=0)
    p.add_argument("--workers", type=int, default=8)
    p.add_argument("--settle", type=float, default=60)
    p.add_argument("--kept", default="", help="NAME=N,...: threads of a name that a pool keeps once started")
    p.add_argument("routes", nargs="+")
    a = p.parse_args()
    routes = parse_routes(a.routes)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = a.clients + a.slow + 256
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))
        if min(hard, need) < need:
            sys.exit(f"load: {need} descriptors are needed, the limit is {hard}")

    fds0, rss0, threads0 = figures(a.pid)
    print(f"before  descriptors {fds0:6d}   VmRSS {rss0:8d} kB   threads {len(threads0):3d}: {thread_summary(threads0)}")

    cpu0 = cpu_seconds(a.pid)
    ctx = multiprocessing.get_context("fork")
    out = ctx.Queue()
    start = time.time() + 1.0
    procs = []
    for i in range(a.workers):
        share = lambda n: n // a.workers + (1 if i < n % a.workers else 0)
        pr = ctx.Process(target=worker, args=(a, routes, start, i, share(a.clients), share(a.slow), out))
        pr.start()
        procs.append(pr)
    sampler = Sampler(a.pid)
    sampler.start()

    answers, failures, slow = Counter(), Counter(), Counter()
    retried = 0
    latency, slow_open, connects, slowest = {}, array("d"), array("d"), []
    for _ in procs:
        an, fa, re, la, sl, so, co, sw = out.get()
        slowest += sw
        connects.frombytes(co)
        answers.update(an)
        failures.update(fa)
        retried += re
        for k, v in la.items():
            latency.setdefault(k, array("d")).frombytes(v)
        slow.update(sl)
        slow_open.frombytes(so)
    for pr in procs:
        pr.join()
    sampler.halt.set()
    sampler.join()
    cpu = cpu_seconds(a.pid) - cpu0
    print(f"peak    descriptors {sampler.peak_fds:6d}   VmRSS {sampler.peak_rss:8d} kB   threads {sampler.peak_threads:3d}")

    # Threads past those before the load, less those a pool keeps once it has started them (waiting
    # for work, they hold nothing).
    kept = {name: int(n) for name, _, n in (k.partition("=") for k in a.kept.split(",") if k)}

    def left_over(ts):
        before = Counter(name for name, _, _ in threads0)
        extra = []
        for name, n in Counter(name for name, _, _ in ts).items():
            allowed = max(before[name], kept.get(name, 0))
            if n > allowed:
                extra += [t for t in ts if t[0] == name][allowed:]
        return extra

    # Settled: the descriptors and threads back where they were, or the time is up.
    t0 = time.monotonic()
    while True:
        fds1, rss1, threads1 = figures(a.pid)
        if (fds1 <= fds0 and not left_over(threads1)) or time.monotonic() - t0 >= a.settle:
            break
        time.sleep(0.5)
    settled = time.monotonic() - t0
    # A moment more for threads that are ending, then the figures the report keeps.
    time.sleep(1)
    fds1, rss1, threads1 = figures(a.pid)
    print(f"after   descriptors {fds1:6d}   VmRSS {rss1:8d} kB   threads {len(threads1):3d}: {thread_summary(threads1)}"
          f"   ({settled:.1f} s after the load)")
    blocked = [t for t in threads1 if t[1] == "D"] + left_over(threads1)
    print(f"threads blocked or left over after the load: {len(blocked)}" + (f" ({thread_summary(blocked)})" if blocked else ""))

    total = sum(answers.values())
    failed = sum(failures.values())
    print(f"\nwell-behaved clients: {a.clients} for {a.seconds:.0f} s; {total} answers ({total / a.seconds:.0f}/s), "
          f"{failed} failures, {retried} requests sent again after a kept-alive connection was closed; "
          f"the server used {cpu:.1f} s of processor time (load average {os.getloadavg()[0]:.1f})")
    everything = array("d")
    for name in sorted(latency):
        everything.extend(latency[name])
        print(f"  {name:44s} {answers[name]:8d}   {quantiles(latency[name])}")
    print(f"  {'all':44s} {total:8d}   {quantiles(everything)}")
    print(f"  {'(opening a connection)':44s} {len(connects):8d}   {quantiles(connects)}")
    for took, began, name in sorted(slowest, reverse=True)[:5]:
        print(f"  slowest: {name} took {took:.2f} s, begun {began:.1f} s into the load")
    for what, n in sorted(failures.items()):
        print(f"  failed: {what} x{n}")
    if a.slow:
        print(f"slow connections: {a.slow} at once")
        for what, n in sorted(slow.items()):
            print(f"  {what} x{n}")
        if slow_open:
            v = sorted(slow_open)
            print(f"  open before the server closed them: shortest {v[0]:.1f} s, median {v[len(v) // 2]:.1f} s, "
                  f"longest {v[-1]:.1f} s")
    # The figures scripts/bench/load checks, one line.
    print(f"RESULT failures={failed} fds={fds0},{sampler.peak_fds},{fds1} rss={rss0},{sampler.peak_rss},{rss1} "
          f"threads={len(threads0)},{sampler.peak_threads},{len(threads1)} blocked={len(blocked)}")


if __name__ == "__main__":
    main()
