#!/usr/bin/env python3
"""The lock of catalog changes as users of a large catalog meet it, measured on real re-diru processes
(see scripts/bench/catalog-lock, which builds them and passes them here).

    catalog-lock.py PARTS SECONDS APPS BURST QUEUE TURNS_SECONDS TURNS_APPS ROUNDS NAME=PROGRAM [...]

For each program, on an agent-apps root of its own whose catalog lists APPS apps:
  fair   two re-diru over that root: B installs without pause from 8 clients for SECONDS, A sends
         one install every 3 s; A's waits (median, p90, longest) and statuses, B's installs per second
  burst  BURST installs sent at once to one re-diru: the answers by status and text
  stop   QUEUE installs sent at once to one re-diru, SIGINT at its first reply: the answers (200,
         503 and its text, none), and the apps installed whose clients got no 200
  turns  two, then four busy re-diru (LW_BENCH_TURNS_BUSY) over a root of TURNS_APPS apps (8 clients each, installing
         without pause for TURNS_SECONDS) beside an idle one sending one install every 3 s
         (LW_BENCH_TURNS_EVERY), with the turns and without them (LW_BENCH_CATALOG_NO_TURNS; which
         of the two, LW_BENCH_TURNS_MODES, "with without"), alternating, each program in turn, ROUNDS times:
         the medians of the installs of all in sum, of the busy ones' and of the idle one's p90 wait,
         and the sum with turns against the sum without
  yield  one re-diru whose install lets another go first: this script holds the lock of catalog
         changes, a waiter process holds the waiting flag and touches it every millisecond, and
         LW_BENCH_OTHER_LOCKS other locks (19700) are held on the machine; the re-diru's CPU time over
         LW_BENCH_YIELD_SECONDS (10), then, the waiter stopped (SIGSTOP) and the lock let go, how long
         its install takes to go on; each program in turn, ROUNDS times, and the medians
Each process listens on a free 127.0.0.1 port and goes, with its folder, when the part ends.
"""
import io
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import http.client
import fcntl
import struct
import zipfile

CATEGORIES = ["1-riva-zudavor", "2-lw-codegen", "3-general"]
# The idle one's pace in the turns part, in seconds.
IDLE_EVERY = float(os.environ.get("LW_BENCH_TURNS_EVERY", "3"))


def bundle(app_id):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("bundle.manifest.json", json.dumps({"title": app_id}))
        z.writestr("workflow/main.json", "{}")
    return out.getvalue()


def write_host(folder, apps):
    root = os.path.join(folder, "apps")
    for c in CATEGORIES:
        os.makedirs(os.path.join(root, c), exist_ok=True)
    listed = {c: [] for c in CATEGORIES}
    for i in range(apps):
        c = CATEGORIES[i % 3]
        app_id = f"listed-{i:06d}"
        listed[c].append({"appId": app_id, "category": c, "dir": f"{c}/{app_id}", "entry": "workflow/main.json",
                          "installedAt": "2026-07-01T08:00:00.000+00:00", "migrationStatus": "installed",
                          "preserved": False, "source": "re-diru-3510-install", "title": f"App {i}",
                          "verified": "installed via RE-Diru :3510 drag-drop 2026-07-01T08:00:00.000+00:00"})
    catalog = {"categories": [{"id": c, "title": c, "apps": listed[c]} for c in CATEGORIES], "count": apps}
    with open(os.path.join(root, "catalog-by-category.json"), "w") as f:
        json.dump(catalog, f, indent=2, sort_keys=True, ensure_ascii=False)
        f.write("\n")
    profile = os.path.join(folder, "profile.json")
    with open(profile, "w") as f:
        json.dump({"lwAgentAppsRoot": root, "lwProjectsRoot": os.path.join(folder, "projects"),
                   "tesseryRoot": os.path.join(folder, "tessery"), "runtimeManagerBase": "http://127.0.0.1:9",
                   "tesseryBase": "http://127.0.0.1:9"}, f)
    return root, profile


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Service:
    def __init__(self, program, folder, profile, name, extra_env=None):
        self.port = free_port()
        state = os.path.join(folder, "state-" + name)
        os.makedirs(state, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LW_", "XDG_"))}
        env.update({"HOME": os.path.join(folder, "home"), "LW_BASE_HOST_PROFILE": profile,
                    "LW_BASE_PORT": str(self.port), "LW_BASE_ROOT": os.path.join(folder, "base"),
                    "LW_BASE_STATE_ROOT": state, "LW_ROVOZE_RUNTIME_TOKEN": "bench"})
        env.update(extra_env or {})
        self.log = open(os.path.join(folder, name + ".log"), "wb")
        self.proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        for _ in range(200):
            if self.proc.poll() is not None:
                raise SystemExit(f"bench: {name} ended while starting (see {self.log.name})")
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
                c.request("GET", "/api/health")
                if c.getresponse().status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise SystemExit(f"bench: {name} did not answer on 127.0.0.1:{self.port}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def install(port, app_id, timeout=180):
    """(status, error text or "", seconds); status 0 when the connection ended without a reply."""
    start = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("POST", f"/api/zuzod/install?appId={app_id}", body=bundle(app_id),
                  headers={"Content-Type": "application/octet-stream"})
        r = c.getresponse()
        body = r.read()
        c.close()
        text = ""
        if r.status != 200:
            try:
                text = json.loads(body).get("error", "")
            except ValueError:
                text = body.decode(errors="replace")[:120]
        return r.status, text, time.monotonic() - start
    except (OSError, http.client.HTTPException):
        return 0, "", time.monotonic() - start


def listed_ids(root):
    with open(os.path.join(root, "catalog-by-category.json")) as f:
        doc = json.load(f)
    return {a["appId"] for c in doc["categories"] for a in c["apps"]}


def q(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * len(s)))] if s else float("nan")


def part_fair(program, seconds, apps, work):
    root, profile = write_host(work, apps)
    a = Service(program, work, profile, "a")
    b = Service(program, work, profile, "b")
    try:
        end = time.monotonic() + seconds
        b_answers = []
        lock = threading.Lock()

        def busy(n):
            k = 0
            while time.monotonic() < end:
                got = install(b.port, f"b-{n}-{k}")
                k += 1
                with lock:
                    b_answers.append(got)

        threads = [threading.Thread(target=busy, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        a_answers = []
        k = 0
        time.sleep(1)
        while time.monotonic() < end - 3:
            sent = time.monotonic()
            a_answers.append(install(a.port, f"a-{k}"))
            k += 1
            time.sleep(max(0.0, sent + IDLE_EVERY - time.monotonic()))
        for t in threads:
            t.join()
        waits = [w for _, _, w in a_answers]
        a_status = {}
        for s, text, _ in a_answers:
            a_status[(s, text)] = a_status.get((s, text), 0) + 1
        b_status = {}
        for s, text, _ in b_answers:
            b_status[(s, text)] = b_status.get((s, text), 0) + 1
        print(f"  A: {len(waits)} installs, wait median {statistics.median(waits):.2f} s, p90 {q(waits, 0.9):.2f} s, "
              f"longest {max(waits):.2f} s; answers {fmt(a_status)}")
        print(f"  B: {len(b_answers)} installs, {len(b_answers) / seconds:.1f}/s; answers {fmt(b_status)}")
    finally:
        a.stop()
        b.stop()


def part_burst(program, count, apps, work):
    root, profile = write_host(work, apps)
    svc = Service(program, work, profile, "one")
    try:
        answers = [None] * count

        def send(i):
            answers[i] = install(svc.port, f"burst-{i}")

        started = time.monotonic()
        threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        tally = {}
        for s, text, _ in answers:
            tally[(s, text)] = tally.get((s, text), 0) + 1
        print(f"  {count} installs at once, all answered after {time.monotonic() - started:.0f} s: {fmt(tally)}")
    finally:
        svc.stop()


def part_stop(program, count, apps, work):
    root, profile = write_host(work, apps)
    svc = Service(program, work, profile, "one")
    answers = [None] * count
    first = threading.Event()

    def send(i):
        answers[i] = install(svc.port, f"queued-{i}")
        first.set()

    try:
        threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        first.wait(300)
        stopped = time.monotonic()
        svc.proc.send_signal(signal.SIGINT)
        for t in threads:
            t.join()
    finally:
        code = svc.stop()
    took = time.monotonic() - stopped
    tally = {}
    for s, text, _ in answers:
        tally[(s, text)] = tally.get((s, text), 0) + 1
    installed = listed_ids(root)
    ok = {f"queued-{i}" for i, (s, _, _) in enumerate(answers) if s == 200}
    queued = {f"queued-{i}" for i in range(count)}
    print(f"  {count} installs queued, SIGINT at the first reply: ended in {took:.1f} s with exit code {code}; "
          f"answers {fmt(tally)}")
    print(f"  installed without a 200: {len((installed & queued) - ok)}; answered 200 and missing: {len(ok - installed)}")


def busy_beside_idle(program, busy_count, seconds, apps, work, no_turns):
    """(installs of the busy ones in sum, the idle one's waits, of which those answered 200)"""
    root, profile = write_host(work, apps)
    extra = {"LW_BENCH_CATALOG_NO_TURNS": "1"} if no_turns else {}
    services = []
    try:
        idle = Service(program, work, profile, "idle", extra)
        services.append(idle)
        busy = []
        for n in range(busy_count):
            busy.append(Service(program, work, profile, f"busy-{n}", extra))
            services.append(busy[-1])
        end = time.monotonic() + seconds
        done = [0] * busy_count

        def client(b, n):
            k = 0
            while time.monotonic() < end:
                status, _, _ = install(busy[b].port, f"b{b}-{n}-{k}")
                k += 1
                if status == 200 and time.monotonic() <= end:
                    done[b] += 1

        threads = [threading.Thread(target=client, args=(b, n)) for b in range(busy_count) for n in range(8)]
        for t in threads:
            t.start()
        waits = []
        k = 0
        time.sleep(1)
        while time.monotonic() < end - 2:
            sent = time.monotonic()
            status, _, took = install(idle.port, f"idle-{k}")
            waits.append(took if status == 200 else float("inf"))
            k += 1
            time.sleep(max(0.0, sent + IDLE_EVERY - time.monotonic()))
        for t in threads:
            t.join()
        return sum(done), waits, sum(1 for w in waits if w != float("inf"))
    finally:
        for svc in services:
            svc.stop()


def part_turns(programs, seconds, apps, rounds):
    """Every program's runs alternate, round by round, so that a change in the machine's load meets all."""
    modes = [m == "without" for m in os.environ.get("LW_BENCH_TURNS_MODES", "with without").split()]
    for busy_count in [int(n) for n in os.environ.get("LW_BENCH_TURNS_BUSY", "2 4").split()]:
        sums, busy_sums, p90s, pooled = {}, {}, {}, {}
        for name, _ in programs:
            for no_turns in modes:
                for d in (sums, busy_sums, p90s, pooled):
                    d[name, no_turns] = []
        for r in range(rounds):
            for name, program in programs:
                for no_turns in modes:
                    work = tempfile.mkdtemp(prefix="lw-bench-catalog-lock.")
                    try:
                        busy_sum, waits, idle_done = busy_beside_idle(program, busy_count, seconds, apps, work,
                                                                      no_turns)
                    finally:
                        shutil.rmtree(work, ignore_errors=True)
                    key = (name, no_turns)
                    sums[key].append(busy_sum + idle_done)
                    busy_sums[key].append(busy_sum)
                    p90s[key].append(q(waits, 0.9))
                    pooled[key] += waits
                    print(f"  {name}, {busy_count} busy, round {r + 1}, {'without' if no_turns else 'with'} turns: "
                          f"{busy_sum + idle_done} installs in sum ({busy_sum} busy, {idle_done} of {len(waits)} "
                          f"idle), idle p90 {q(waits, 0.9):.2f} s, median {q(waits, 0.5):.2f} s", flush=True)
        for name, _ in programs:
            line = f"  {name}, {busy_count} busy:"
            for no_turns in modes:
                key = (name, no_turns)
                line += (f" {'without' if no_turns else 'with'} turns: median sum {statistics.median(sums[key]):.0f}"
                         f" (busy ones {statistics.median(busy_sums[key]):.0f}), median idle p90 "
                         f"{statistics.median(p90s[key]):.2f} s, idle p90 over all rounds {q(pooled[key], 0.9):.2f} s;")
            if len(modes) == 2:
                with_sum, without_sum = statistics.median(sums[name, False]), statistics.median(sums[name, True])
                line += f" with against without {100 * (with_sum / without_sum - 1):+.1f} %"
            print(line, flush=True)


class OtherLocks:
    """Open-file-description locks of single bytes apart, each a line of /proc/locks, a few hundred to a
    file (taking one walks the file's others), held until closed."""

    def __init__(self, folder, count):
        os.makedirs(folder, exist_ok=True)
        self.files = []
        held = 0
        while held < count:
            f = open(os.path.join(folder, str(len(self.files))), "wb")
            self.files.append(f)
            for n in range(min(200, count - held)):
                # struct flock: l_type, l_whence, l_start, l_len, l_pid.
                fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 2 * n, 1, 0))
                held += 1

    def close(self):
        for f in self.files:
            f.close()


# A waiter of another process: holds the waiting flag and touches it every millisecond.
WAITER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("holding", flush=True)
while True:
    os.utime(fd)
    time.sleep(0.001)
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def yielding(program, seconds, work):
    """(CPU seconds of a re-diru letting a moving waiter go first for `seconds`, seconds its install took
    to go on once that waiter was stopped and the lock let go, the install's status)"""
    root, profile = write_host(work, 10)
    incoming = os.path.join(root, "_incoming")
    os.makedirs(incoming, exist_ok=True)
    lock = open(os.path.join(incoming, ".catalog.lock"), "ab")
    fcntl.flock(lock, fcntl.LOCK_EX)
    waiter = subprocess.Popen([sys.executable, "-c", WAITER, os.path.join(incoming, ".catalog.wait")],
                              stdout=subprocess.PIPE)
    svc = None
    try:
        waiter.stdout.readline()
        svc = Service(program, work, profile, "yielding")
        result = {}
        sender = threading.Thread(target=lambda: result.update(reply=install(svc.port, "yielding")))
        sender.start()
        time.sleep(1)
        before = cpu_seconds(svc.proc.pid)
        time.sleep(seconds)
        cpu = cpu_seconds(svc.proc.pid) - before
        waiter.send_signal(signal.SIGSTOP)
        let_go = time.monotonic()
        fcntl.flock(lock, fcntl.LOCK_UN)
        sender.join()
        status, _, _ = result["reply"]
        return cpu, time.monotonic() - let_go, status
    finally:
        waiter.kill()
        waiter.wait()
        lock.close()
        if svc:
            svc.stop()


def part_yield(programs, seconds, rounds):
    count = int(os.environ.get("LW_BENCH_OTHER_LOCKS", "19700"))
    work = tempfile.mkdtemp(prefix="lw-bench-catalog-lock.")
    others = OtherLocks(os.path.join(work, "other-locks"), count)
    try:
        with open("/proc/locks", "rb") as f:
            listed = len(f.read())
        print(f"  /proc/locks: {listed} bytes", flush=True)
        cpus, gone = {name: [] for name, _ in programs}, {name: [] for name, _ in programs}
        for r in range(rounds):
            for name, program in programs:
                run = tempfile.mkdtemp(dir=work)
                try:
                    cpu, after, status = yielding(program, seconds, run)
                finally:
                    shutil.rmtree(run, ignore_errors=True)
                cpus[name].append(cpu * 10 / seconds)
                gone[name].append(after)
                print(f"  {name}, round {r + 1}: {cpu * 10 / seconds:.2f} CPU-s per 10 s letting the waiter go "
                      f"first; once it was stopped, the install went on after {after:.3f} s ({status})", flush=True)
        for name, _ in programs:
            print(f"  {name}: median {statistics.median(cpus[name]):.2f} CPU-s per 10 s, went on past the stopped "
                  f"waiter after {statistics.median(gone[name]):.3f} s", flush=True)
    finally:
        others.close()
        shutil.rmtree(work, ignore_errors=True)


def fmt(tally):
    return ", ".join(f"{n} x {s}{(' ' + repr(t)) if t else ''}" for (s, t), n in sorted(tally.items()))


def main():
    parts, seconds, apps, burst, queue = sys.argv[1].split(), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), \
        int(sys.argv[5])
    turns_seconds, turns_apps, rounds = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
    programs = [arg.split("=", 1) for arg in sys.argv[9:]]
    for part in parts:
        if part == "turns":
            print(f"\n== {', '.join(name for name, _ in programs)}: busy re-diru beside an idle one over one root of "
                  f"{turns_apps} apps, {turns_seconds} s a run, {rounds} rounds, idle every {IDLE_EVERY:g} s")
            part_turns(programs, turns_seconds, turns_apps, rounds)
            continue
        if part == "yield":
            seconds_yielding = float(os.environ.get("LW_BENCH_YIELD_SECONDS", "10"))
            print(f"\n== {', '.join(name for name, _ in programs)}: a re-diru letting another go first for "
                  f"{seconds_yielding:g} s beside {os.environ.get('LW_BENCH_OTHER_LOCKS', '19700')} other locks, "
                  f"{rounds} rounds")
            part_yield(programs, seconds_yielding, rounds)
            continue
        for name, program in programs:
            work = tempfile.mkdtemp(prefix="lw-bench-catalog-lock.")
            try:
                if part == "fair":
                    print(f"\n== {name}: two re-diru over one root of {apps} apps, B busy for {seconds} s")
                    part_fair(program, seconds, apps, work)
                elif part == "burst":
                    print(f"\n== {name}: {burst} installs at once into one re-diru, {apps} apps")
                    part_burst(program, burst, apps, work)
                elif part == "stop":
                    print(f"\n== {name}: a stop with {queue} installs queued, {apps} apps")
                    part_stop(program, queue, apps, work)
                else:
                    raise SystemExit(f"bench: unknown part {part}")
            finally:
                shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
