#!/usr/bin/env python3
"""Loopback clients for re-diru's connection limits; scripts/bench/limits runs them.

  limits-clients.py storm PORT N KIND SECONDS  N clients that each open a connection again as soon as
                                               re-diru ends theirs: KIND slowhead sends a header that never
                                               comes whole (a blank every 2 s), wholehead the whole head
                                               of a 60,000-byte install and no byte of its body
  limits-clients.py probe PORT SECONDS LATE... health and the page, each asked again 0.25 s after its
                                               answer on a new connection, and installs of a 60 KiB
                                               bundle whose bodies start LATE s after their heads (then
                                               20 KB/s), one after another
  limits-clients.py uploads PORT N SECONDS     N installs sent at 600 B/s, lasting about SECONDS, and from
                                               10 s on, every 2 s, a further install still arriving
                                               (8 KiB at once, then 4 KiB every 0.2 s), a 100 KB mount, a
                                               small mount and health
Each ends by itself within SECONDS and a minute for the last replies.
"""
import asyncio
import io
import os
import random
import statistics
import sys
import time
import zipfile


def bundle(size):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("bundle.manifest.json", '{"title":"Noise"}')
        z.writestr("workflow/main.json", "{}")
        z.writestr("assets/noise.bin", random.Random(size).randbytes(size))
    return out.getvalue()


def install_head(app, length):
    return (f"POST /api/zuzod/install?appId={app}&category=3-general HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Connection: close\r\nContent-Length: {length}\r\n\r\n").encode()


def mount_request(body):
    return (f"POST /api/workspace/mounts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()


async def read_all(reader, bound):
    try:
        return await asyncio.wait_for(reader.read(), bound)
    except (asyncio.TimeoutError, ConnectionError):
        return b""


def status_of(reply):
    return int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else 0


def header(reply, name):
    for line in reply.split(b"\r\n\r\n")[0].split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name.lower().encode():
            return v.strip().decode()
    return None


async def exchange(port, request, bound=60, split=None):
    """With `split`, the first `split` bytes go at once and the rest 4 KB every 0.2 s (a body still arriving)."""
    t0 = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), bound)
        writer.write(request[:split] if split else request)
        await writer.drain()
        if split:
            try:
                for i in range(split, len(request), 4096):
                    await asyncio.sleep(0.2)
                    if reader.at_eof():
                        break
                    writer.write(request[i:i + 4096])
                    await writer.drain()
            except ConnectionError:
                pass
        reply = await read_all(reader, bound - (time.monotonic() - t0))
        writer.close()
    except (OSError, asyncio.TimeoutError):
        reply = b""
    return status_of(reply), time.monotonic() - t0, reply


async def storm(port, n, kind, seconds):
    end = time.monotonic() + seconds
    counts = {"opened": 0}
    if kind == "slowhead":
        opening = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
    else:
        opening = install_head("never", 60000)

    async def one():
        while time.monotonic() < end:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(opening)
                await writer.drain()
                counts["opened"] += 1
                while time.monotonic() < end:
                    try:
                        data = await asyncio.wait_for(reader.read(4096), 2.0)
                        if not data:
                            break
                        await read_all(reader, 2)
                        break
                    except asyncio.TimeoutError:
                        if kind == "slowhead":
                            writer.write(b" ")
                            await writer.drain()
                writer.close()
            except (OSError, ConnectionError):
                await asyncio.sleep(0.05)

    await asyncio.gather(*(one() for _ in range(n)))
    print(f"storm {kind} {n}: {counts['opened']} connections opened in {seconds} s", flush=True)


async def late_install(port, app, late):
    data = bundle(60 * 1024)
    t0 = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(install_head(app, len(data)))
    await writer.drain()
    reply = b""
    try:
        reply = await asyncio.wait_for(reader.read(), late)
    except asyncio.TimeoutError:
        try:
            for i in range(0, len(data), 2048):  # 20 KB/s
                writer.write(data[i:i + 2048])
                await writer.drain()
                await asyncio.sleep(0.1)
        except ConnectionError:
            pass
        reply = await read_all(reader, 60)
    writer.close()
    return status_of(reply), time.monotonic() - t0, reply


def summary(name, times):
    if not times:
        return f"{name}: none"
    s = sorted(times)
    return (f"{name}: {len(s)} answered, median {statistics.median(s):.2f} s, "
            f"p90 {s[int(len(s) * 0.9)]:.2f} s, longest {s[-1]:.2f} s")


async def probe(port, seconds, lates):
    end = time.monotonic() + seconds
    results = {"health": [], "page": []}
    other = []

    async def poll(name, path):
        while time.monotonic() < end:
            st, t, _ = await exchange(port, get(path), 30)
            if st == 200:
                results[name].append(t)
            else:
                other.append((name, st, round(t, 1)))
            await asyncio.sleep(0.25)

    async def installs():
        k = 0
        while time.monotonic() < end - 20:
            for late in lates:
                st, t, reply = await late_install(port, f"late-{int(late)}-{k}", late)
                body = reply.split(b"\r\n\r\n", 1)[1][:160].decode(errors="replace") if b"\r\n\r\n" in reply else ""
                print(f"install, body {late} s after its head: {st} after {t:.1f} s {body if st != 200 else ''}",
                      flush=True)
                k += 1

    await asyncio.gather(poll("health", "/api/health"), poll("page", "/"), installs())
    print(summary("health", results["health"]), flush=True)
    print(summary("page", results["page"]), flush=True)
    print(f"not 200: {other[:10]} ({len(other)})", flush=True)


async def uploads(port, n, seconds):
    size = 600 * seconds
    data = bundle(size)
    started = time.monotonic()
    done = []

    async def slow(i):
        t0 = time.monotonic()
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(install_head(f"steady-{i}", len(data)))
        await writer.drain()
        next_at = time.monotonic()
        for j in range(0, len(data), 60):  # 600 B/s, 60 bytes every 100 ms
            if reader.at_eof():
                break
            writer.write(data[j:j + 60])
            await writer.drain()
            next_at += 0.1
            await asyncio.sleep(max(0, next_at - time.monotonic()))
        reply = await read_all(reader, 60)
        writer.close()
        done.append((status_of(reply), time.monotonic() - t0, reply))

    async def further():
        await asyncio.sleep(10)
        k = 0
        extra = bundle(20 * 1024)
        seen = {}
        while time.monotonic() - started < seconds - 5:
            head = install_head(f"more-{k}", len(extra))
            for name, request, split in (("install 20 KB", head + extra, len(head) + 8192),
                                         ("mount 100 KB", mount_request(b'{"path":"/nonexistent"}' + b" " * 100_000), None),
                                         ("mount 30 B", mount_request(b'{"path":"/nonexistent"}'), None),
                                         ("health", get("/api/health"), None)):
                st, t, reply = await exchange(port, request, 30, split)
                key = (name, st, header(reply, "retry-after"))
                seen.setdefault(key, [0, 0.0, reply.split(b"\r\n\r\n", 1)[-1][:170].decode(errors="replace")])
                seen[key][0] += 1
                seen[key][1] = max(seen[key][1], t)
            k += 1
            await asyncio.sleep(2)
        for (name, st, ra), (count, longest, body) in sorted(seen.items()):
            print(f"further {name}: {st} Retry-After={ra} x{count}, longest {longest:.2f} s: {body}", flush=True)

    await asyncio.gather(*(slow(i) for i in range(n)), further())
    by = {}
    for st, t, _ in done:
        by.setdefault(st, []).append(t)
    for st, ts in sorted(by.items()):
        print(f"uploads at 600 B/s: {len(ts)} answered {st}, after {min(ts):.0f} to {max(ts):.0f} s", flush=True)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "storm":
        asyncio.run(storm(port, int(sys.argv[3]), sys.argv[4], float(sys.argv[5])))
    elif mode == "probe":
        asyncio.run(probe(port, float(sys.argv[3]), [float(x) for x in sys.argv[4:]]))
    elif mode == "uploads":
        asyncio.run(uploads(port, int(sys.argv[3]), int(sys.argv[4])))


main()
