#!/usr/bin/python3
"""Measures the release bundle against its references and prints one table of
medians. Runs under a private virtual display and session bus
(scripts/run_with_display.sh); bench/run.sh builds everything and starts it.

Each figure is taken in the same run as its reference, the two interleaved
run by run, so a busy machine slows both alike. A stand-in status tray
(bench/stand_in_tray.py) is on the bus throughout, as on a desktop, except
while the start without a tray is measured."""
import argparse
import collections
import datetime
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "app.quillmere.desktop"
MENU_PATH = "/org/ayatana/NotificationItem/quillmere/Menu"
FLOOR_BUS_NAME = "app.quillmere.benchfloor"
FLOOR_MENU_PATH = "/org/ayatana/NotificationItem/floor/Menu"
FLOOR_WEBKIT_BUS_NAME = "app.quillmere.benchfloorwebkit"
FLOOR_WEBKIT_MENU_PATH = "/org/ayatana/NotificationItem/floorwebkit/Menu"
FLOOR_GIO_BUS_NAME = "app.quillmere.benchfloorgio"
FLOOR_GIO_MENU_PATH = "/org/ayatana/NotificationItem/floorgio/Menu"
TRAY_NAME = "org.kde.StatusNotifierWatcher"
READY_PREFIX = "Running \u00b7 images in "
POLL = 0.005
LIMIT = 60.0
CLK_TCK = os.sysconf("SC_CLK_TCK")

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


class BenchError(Exception):
    pass


# --- D-Bus: the tray menu as a desktop panel reads and clicks it ---


def menu_rows(dest, path):
    """The menu's top-level rows as (id, properties), or None while nobody answers."""
    try:
        reply = bus.call_sync(dest, path, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])),
                              GLib.VariantType("(u(ia{sv}av))"), Gio.DBusCallFlags.NONE, 1000,
                              None)
    except GLib.Error:
        return None
    _revision, (_id, _props, children) = reply.unpack()
    return [(child[0], child[1]) for child in children]


def has_owner(name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                          Gio.DBusCallFlags.NONE, 1000, None)
    return reply.unpack()[0]


def status_row(dest=BUS_NAME, path=MENU_PATH):
    rows = menu_rows(dest, path)
    return rows[0][1].get("label", "") if rows else ""


def click(label, dest=BUS_NAME, path=MENU_PATH):
    for row_id, props in menu_rows(dest, path) or []:
        if props.get("label") == label:
            bus.call_sync(dest, path, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (row_id, "clicked", GLib.Variant("i", 0), 0)),
                          None, Gio.DBusCallFlags.NONE, 2000, None)
            return
    raise BenchError(f"no menu row {label!r}")


# --- processes ---


def wait_until(pred, limit=LIMIT, step=POLL, what="a condition"):
    deadline = time.perf_counter() + limit
    while time.perf_counter() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    raise BenchError(f"timed out waiting for {what}")


def parents():
    """pid -> parent pid for every process now."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: fields follow the last ")".
        fields = stat[stat.rindex(")") + 2:].split()
        out[int(entry)] = int(fields[1])
    return out


def descendants(pid):
    tree = parents()
    found, frontier = [], [pid]
    while frontier:
        p = frontier.pop()
        kids = [c for c, pp in tree.items() if pp == p]
        found += kids
        frontier += kids
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def rollup(pid):
    """smaps_rollup's fields in KiB; empty when the process is gone."""
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    out[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        pass
    return out


def pss_kib(pid):
    return rollup(pid).get("Pss", 0)


def dirty_kib(pid):
    """Pages the process has written and nobody shares: heap, stacks, relocated data. Unlike
    PSS it does not move with whatever else on the machine maps the same libraries."""
    return rollup(pid).get("Private_Dirty", 0)


def cpu_sample(pid):
    """(utime+stime in seconds, {tid: context switches}, {tid: nanoseconds on a CPU}) of the
    whole process. The clock-tick figure is sampled; schedstat's is exact."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
    switches, run_ns = {}, {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                n = 0
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        n += int(line.split()[1])
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run_ns[tid] = int(f.read().split()[0])
            switches[tid] = n
        except OSError:
            continue
    return cpu, switches, run_ns


def idle_cost(before, after, seconds):
    """CPU in percent of one core, wake-ups per second and milliseconds on a CPU per
    minute, between two samples."""
    cpu = (after[0] - before[0]) / seconds * 100
    # A thread that started in between counts from zero.
    wakeups = sum(n - before[1].get(tid, 0) for tid, n in after[1].items())
    run_ns = sum(n - before[2].get(tid, 0) for tid, n in after[2].items())
    return cpu, wakeups / seconds, run_ns / 1e6 / seconds * 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def end(proc, limit=20):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def log_time(path, needle):
    """Wall-clock time of the last server-log line holding needle, or None."""
    found = None
    with open(path, errors="replace") as f:
        for line in f:
            if needle in line:
                stamp = line.split(" ", 1)[0].replace("Z", "+00:00")
                found = datetime.datetime.fromisoformat(stamp).timestamp()
    return found


def count_in(path, needle):
    try:
        with open(path, errors="replace") as f:
            return f.read().count(needle)
    except OSError:
        return 0


def program_windows():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillmere$"],
                         capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


# --- the programs under test ---


class Bench:
    def __init__(self, args):
        self.args = args
        build = os.path.abspath(args.build)
        self.exe = os.path.join(build, "Quillmere.app/Contents/MacOS/quillmere")
        self.server_dir = os.path.join(build, "Quillmere.app/Contents/Resources/server")
        self.floor = os.path.join(build, "bench/floor_tray")
        self.floor_webkit = os.path.join(build, "bench/floor_tray_webkit")
        self.floor_gio = os.path.join(build, "bench/floor_tray_gio")
        self.micro_exe = os.path.join(build, "bench/micro_bench")
        self.icon = os.path.join(args.source, "icons/menu-bar-template.png")
        # Closes a window the way a window manager's close button does.
        self.close_window = os.path.join(args.source, "tests/e2e/fixtures/close_window.py")
        self.stand_in_tray = os.path.join(args.source, "bench/stand_in_tray.py")
        # Not among procs: a failed round ends those, and the tray stays for the next.
        self.tray = None
        self.tmp = tempfile.mkdtemp(prefix="quillmere-bench-")
        self.data = os.path.join(self.tmp, "data")
        self.images = os.path.join(self.tmp, "images")
        os.makedirs(self.data)
        # The image folder is chosen already, so no first-run question comes up.
        with open(os.path.join(self.data, "helper.json"), "w") as f:
            f.write('{\n  "outputDir": "%s",\n  "ltxBin": null,\n  "h3Bin": null\n}' % self.images)
        self.log = os.path.join(self.data, "server.log")
        self.procs = []

    def cleanup(self):
        self.stop_tray()
        for p in self.procs:
            end(p)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def spawn(self, argv, env, log_name):
        out = open(os.path.join(self.tmp, log_name), "ab")
        proc = subprocess.Popen(argv, env={**os.environ, **env}, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.procs.append(proc)
        return proc

    def start_tray(self):
        out = open(os.path.join(self.tmp, "tray.out"), "ab")
        self.tray = subprocess.Popen([sys.executable, self.stand_in_tray], stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT)
        out.close()
        wait_until(lambda: self.tray.poll() is not None or has_owner(TRAY_NAME),
                   what="the stand-in tray")
        if self.tray.poll() is not None:
            raise BenchError("the stand-in tray did not start (another owns its name?)")

    def stop_tray(self):
        if self.tray is not None:
            end(self.tray)
            self.tray = None
            wait_until(lambda: not has_owner(TRAY_NAME), what="the tray to leave the bus")

    def start_program(self, port, *, open_window=False, login=False):
        env = {"QUILLMERE_DATA_DIR": self.data, "QUILLMERE_PORT": str(port)}
        if not open_window:
            env["QUILLMERE_NO_OPEN"] = "1"
        argv = [self.exe] + (["--login"] if login else [])
        return self.spawn(argv, env, "program.out")

    def start_floor(self, webkit=False, gio=False):
        exe = self.floor_gio if gio else self.floor_webkit if webkit else self.floor
        return self.spawn([exe, self.icon], {}, "floor.out")

    def start_node(self, port, log):
        env = {"PORT": str(port), "QUILLMERE_DATA_DIR": self.data,
               "QUILLMERE_OUTPUT_DIR": self.images,
               "QUILLMERE_APP_DIR": os.path.join(self.server_dir, "app")}
        return self.spawn([os.path.join(self.server_dir, "node/bin/node"),
                           os.path.join(self.server_dir, "app/api_server_queue.mjs")], env, log)

    def server_of(self, proc):
        for pid in descendants(proc.pid):
            if comm(pid) == "node":
                return pid
        return None

    # 1, 2 and 5: start to tray, start to ready, stop.
    def start_and_stop_round(self, results):
        # The floor: start until its one-item menu answers.
        t0 = time.perf_counter()
        floor = self.start_floor()
        wait_until(lambda: menu_rows(FLOOR_BUS_NAME, FLOOR_MENU_PATH), what="the floor's menu")
        results["tray_floor"].append(time.perf_counter() - t0)
        end(floor)
        t0 = time.perf_counter()
        floor = self.start_floor(webkit=True)
        wait_until(lambda: menu_rows(FLOOR_WEBKIT_BUS_NAME, FLOOR_WEBKIT_MENU_PATH),
                   what="the floor's menu (WebKit linked)")
        results["tray_floor_webkit"].append(time.perf_counter() - t0)
        end(floor)
        t0 = time.perf_counter()
        floor = self.start_floor(gio=True)
        wait_until(lambda: menu_rows(FLOOR_GIO_BUS_NAME, FLOOR_GIO_MENU_PATH),
                   what="the floor's menu (GIO only)")
        results["tray_floor_gio"].append(time.perf_counter() - t0)
        end(floor)

        # Node.js alone: start until the server listens; then SIGTERM until reaped.
        port = free_port()
        log = f"node-{port}.log"
        t0 = time.perf_counter()
        node = self.start_node(port, log)
        wait_until(lambda: listening(port), what="node to listen")
        results["ready_node"].append(time.perf_counter() - t0)
        time.sleep(0.5)
        t_sent = time.perf_counter()
        node.send_signal(signal.SIGTERM)
        wait_until(lambda: node.poll() is not None, step=0.001, what="node to end")
        t_end, wall_end = time.perf_counter(), time.time()
        results["stop_node"].append(t_end - t_sent)
        logged = log_time(os.path.join(self.tmp, log), "stopping (SIGTERM)")
        if logged is not None:
            results["collect_node"].append(wall_end - logged)

        # The program: start to tray, start to ready, then Quit from the menu.
        port = free_port()
        t0, wall0 = time.perf_counter(), time.time()
        prog = self.start_program(port)
        wait_until(lambda: menu_rows(BUS_NAME, MENU_PATH), what="the program's menu")
        results["tray_program"].append(time.perf_counter() - t0)
        wait_until(lambda: status_row().startswith(READY_PREFIX), what="the status row to read Running")
        results["ready_program"].append(time.perf_counter() - t0)
        listened = log_time(self.log, f"listening on http://localhost:{port}/")
        if listened is not None:
            results["listen_program"].append(listened - wall0)
        server = self.server_of(prog)
        time.sleep(0.5)
        t_click = time.perf_counter()
        click("Quit Quillmere")
        wall_gone = None
        while prog.poll() is None:
            if wall_gone is None and server and not os.path.exists(f"/proc/{server}"):
                wall_gone = time.time()
            if time.perf_counter() - t_click > LIMIT:
                raise BenchError("the program did not end after Quit")
            time.sleep(0.001)
        results["quit_program"].append(time.perf_counter() - t_click)
        if wall_gone is None:
            wall_gone = time.time()
        logged = log_time(self.log, "stopping (SIGTERM)")
        if prog.returncode != 0:
            raise BenchError(f"the program ended with {prog.returncode} after Quit")
        if logged is not None:
            results["collect_program"].append(wall_gone - logged)

    # 3: the program and the floor idle side by side.
    def idle_round(self, results):
        port = free_port()
        floor = self.start_floor()
        prog = self.start_program(port)
        wait_until(lambda: status_row().startswith(READY_PREFIX), what="the status row to read Running")
        wait_until(lambda: menu_rows(FLOOR_BUS_NAME, FLOOR_MENU_PATH), what="the floor's menu")
        server = self.server_of(prog)
        time.sleep(self.args.settle)
        watched = {"program": prog.pid, "floor": floor.pid, "server": server}
        before = {k: cpu_sample(p) for k, p in watched.items()}
        time.sleep(self.args.idle)
        after = {k: cpu_sample(p) for k, p in watched.items()}
        for k in watched:
            cpu, wakeups, ms_per_minute = idle_cost(before[k], after[k], self.args.idle)
            results[f"cpu_{k}"].append(cpu)
            results[f"wake_{k}"].append(wakeups)
            results[f"run_{k}"].append(ms_per_minute)
        end(floor)
        end(prog)

    # 4, without a window: one program at a time, since pages that two of them
    # map would be split between them in PSS.
    def memory_round(self, results):
        floors = (("floor", False, False, FLOOR_BUS_NAME, FLOOR_MENU_PATH),
                  ("floor_webkit", True, False, FLOOR_WEBKIT_BUS_NAME, FLOOR_WEBKIT_MENU_PATH),
                  ("floor_gio", False, True, FLOOR_GIO_BUS_NAME, FLOOR_GIO_MENU_PATH))
        for key, webkit, gio, dest, path in floors:
            floor = self.start_floor(webkit=webkit, gio=gio)
            wait_until(lambda: menu_rows(dest, path), what=f"the menu of {key}")
            time.sleep(self.args.settle)
            results[f"pss_{key}"].append(pss_kib(floor.pid))
            results[f"dirty_{key}"].append(dirty_kib(floor.pid))
            end(floor)
        prog = self.start_program(free_port())
        wait_until(lambda: status_row().startswith(READY_PREFIX), what="the status row to read Running")
        time.sleep(self.args.settle)
        results["pss_program"].append(pss_kib(prog.pid))
        results["dirty_program"].append(dirty_kib(prog.pid))
        results["pss_server"].append(pss_kib(self.server_of(prog)))
        end(prog)

    # 4: the window on /demo against Chromium with --app, and after closing it.
    def window_round(self, results):
        port = free_port()
        # Started as at login: no window until one is asked for from the menu.
        prog = self.start_program(port, open_window=True, login=True)
        wait_until(lambda: status_row().startswith(READY_PREFIX), what="the status row to read Running")
        server = self.server_of(prog)
        time.sleep(self.args.settle)
        results["pss_program_login"].append(pss_kib(prog.pid))
        results["dirty_program_login"].append(dirty_kib(prog.pid))

        loaded = count_in(self.log, "GET /api/gallery 200")
        t0 = time.perf_counter()
        click("Open Quillmere")
        wait_until(lambda: count_in(self.log, "GET /api/gallery 200") > loaded, step=0.01,
                   what="the window's page to load")
        results["open_program"].append(time.perf_counter() - t0)
        time.sleep(self.args.settle)
        web = [p for p in descendants(prog.pid) if p != server and server not in parents_chain(p)]
        results["pss_window"].append(pss_kib(prog.pid) + sum(pss_kib(p) for p in web))
        results["pss_window_launcher"].append(pss_kib(prog.pid))
        results["dirty_window_launcher"].append(dirty_kib(prog.pid))
        results["web_processes"].append(
            ", ".join(sorted(comm(p) for p in web)) if web else "none")

        windows = wait_until(program_windows, what="the program's window")
        subprocess.run([sys.executable, self.close_window, str(windows[0])], check=True)
        wait_until(lambda: not program_windows(), what="the window to close")
        time.sleep(self.args.settle)
        if prog.poll() is not None:
            raise BenchError(f"the program ended ({prog.returncode}) when its window closed")
        left = [p for p in descendants(prog.pid) if p != server and server not in parents_chain(p)]
        results["pss_closed"].append(pss_kib(prog.pid) + sum(pss_kib(p) for p in left))
        results["pss_closed_launcher"].append(pss_kib(prog.pid))
        results["dirty_closed_launcher"].append(dirty_kib(prog.pid))
        results["pss_closed_web"].append(sum(pss_kib(p) for p in left))
        results["dirty_closed_web"].append(sum(dirty_kib(p) for p in left))
        results["left_processes"].append(
            ", ".join(sorted(comm(p) for p in left)) if left else "none")
        end(prog)

        # Chromium on the same page from a server of its own.
        port = free_port()
        log = f"chromium-node-{port}.log"
        node = self.start_node(port, log)
        wait_until(lambda: listening(port), what="node to listen")
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.tmp)
        t0 = time.perf_counter()
        chromium = self.spawn(
            ["chromium", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", f"--app=http://localhost:{port}/demo"], {},
            "chromium.out")
        node_log = os.path.join(self.tmp, log)
        wait_until(lambda: count_in(node_log, "GET /api/gallery 200") > 0, step=0.01,
                   what="Chromium's page to load")
        results["open_chromium"].append(time.perf_counter() - t0)
        time.sleep(self.args.settle)
        tree = set(descendants(chromium.pid)) | {chromium.pid}
        # Helpers that left the tree (crash handler) still belong to this profile.
        for pid in parents():
            if profile in cmdline(pid):
                tree.add(pid)
        results["pss_chromium"].append(sum(pss_kib(p) for p in tree))
        results["chromium_processes"].append(len(tree))
        end(chromium)
        end(node)

    # 9: a start on a desktop without a tray, against the same start with one.
    # Without a tray the window is the only way in, so closing it ends the program.
    def no_tray_round(self, results):
        t0 = time.perf_counter()
        prog = self.start_program(free_port(), open_window=True)
        wait_until(program_windows, step=0.01, what="the program's window (with a tray)")
        results["shown_tray"].append(time.perf_counter() - t0)
        end(prog)
        wait_until(lambda: not program_windows(), what="the window to go with its program")

        self.stop_tray()
        try:
            t0 = time.perf_counter()
            prog = self.start_program(free_port(), open_window=True)
            windows = wait_until(program_windows, step=0.01,
                                 what="the program's window (without a tray)")
            results["shown_no_tray"].append(time.perf_counter() - t0)
            time.sleep(self.args.settle)
            subprocess.run([sys.executable, self.close_window, str(windows[0])], check=True)
            t_closed = time.perf_counter()
            wait_until(lambda: prog.poll() is not None, step=0.001,
                       what="the program to end once its window closed without a tray")
            results["closed_no_tray"].append(time.perf_counter() - t_closed)
            if prog.returncode != 0:
                raise BenchError(f"the program ended with {prog.returncode} when its window "
                                 "closed without a tray")
        finally:
            end(prog)
            self.start_tray()

    def page_round(self, results):
        """The product server's page in Debian's Chromium (server/page-test/bench.mjs):
        first load with a 500-picture gallery, requests per idle minute, and the
        idle server's wake-ups with the page open."""
        out = subprocess.run(
            ["node", os.path.join(self.args.source, "server/page-test/bench.mjs"),
             "--app", os.path.join(self.server_dir, "app"), "--idle", f"{self.args.idle:g}"],
            capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise BenchError(f"the page benchmark failed: {out.stderr.strip()[-500:]}")
        figures = json.loads(out.stdout.strip().splitlines()[-1])
        results["page_first_bytes"].append(figures["first_load_bytes"])
        results["page_first_requests"].append(figures["first_load_requests"])
        results["page_idle_requests"].append(figures["idle_requests_per_minute"])
        results["page_idle_server_wake"].append(figures["idle_server_wakeups_per_s"])

    def micro(self):
        out = subprocess.run([self.micro_exe, "--benchmark_format=json",
                              f"--benchmark_repetitions={self.args.runs}"],
                             capture_output=True, text=True, check=True).stdout
        runs = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "iteration":
                if "error_message" in b:
                    raise BenchError(f"{b['run_name']}: {b['error_message']}")
                runs.setdefault(b["run_name"], []).append(b)
        return {name: (median([b["real_time"] for b in bs]), median([b["cpu_time"] for b in bs]),
                       bs[0]["time_unit"]) for name, bs in runs.items()}


def parents_chain(pid):
    """Every ancestor of pid."""
    tree = parents()
    chain = []
    while pid in tree and tree[pid] > 1:
        pid = tree[pid]
        chain.append(pid)
    return chain


def median(values):
    return statistics.median(values) if values else float("nan")


def mode(values):
    return max(set(values), key=values.count) if values else "-"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def stripped_size(path):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "stripped")
        shutil.copy(path, copy)
        subprocess.run(["strip", copy], check=True)
        return os.path.getsize(copy)


def ratio_to(values, reference):
    return f"{median(values) / reference:.2f}x" if values else ""


def table(results, micro, sizes, args):
    def fig(key, fmt):
        return fmt(median(results[key])) if results[key] else "-"

    ms = lambda k: fig(k, lambda v: f"{v * 1000:.0f} ms")  # noqa: E731
    mib = lambda k: fig(k, lambda v: f"{v / 1024:.1f} MiB")  # noqa: E731
    pct = lambda k: fig(k, lambda v: f"{v:.2f} %")  # noqa: E731
    per_s = lambda k: fig(k, lambda v: f"{v:.2f} /s")  # noqa: E731
    per_min = lambda k: fig(k, lambda v: f"{v:.1f} ms/min")  # noqa: E731

    def ratio(a, b):
        if not results[a] or not results[b] or median(results[b]) == 0:
            return ""
        return f"{median(results[a]) / median(results[b]):.2f}x"

    rows = [
        ("1 Start to tray (menu answers)", ms("tray_program"), "floor_tray_gio (no toolkit)",
         ms("tray_floor_gio"), ratio("tray_program", "tray_floor_gio")),
        ("", "", "floor_tray", ms("tray_floor"), ratio("tray_program", "tray_floor")),
        ("", "", "floor_tray, WebKit linked", ms("tray_floor_webkit"),
         ratio("tray_program", "tray_floor_webkit")),
        ("2 Start to ready (Running \u00b7 images in \u2026)", ms("ready_program"),
         "node alone until it listens", ms("ready_node"), ratio("ready_program", "ready_node")),
        ("    of which until its server listened", ms("listen_program"), "", "", ""),
        (f"3 Idle CPU over {args.idle:g} s (utime+stime)", pct("cpu_program"), "floor_tray",
         pct("cpu_floor"), ""),
        ("  Idle CPU time (schedstat)", per_min("run_program"), "floor_tray",
         per_min("run_floor"), ""),
        ("  Idle wake-ups (context switches)", per_s("wake_program"), "floor_tray",
         per_s("wake_floor"), ""),
        ("  Idle, the product server", f"{pct('cpu_server')}, {per_s('wake_server')}", "", "",
         ""),
        ("4 PSS, no window", mib("pss_program"), "floor_tray_gio (no toolkit)",
         mib("pss_floor_gio"), ratio("pss_program", "pss_floor_gio")),
        ("", "", "floor_tray", mib("pss_floor"), ratio("pss_program", "pss_floor")),
        ("", "", "floor_tray, WebKit linked", mib("pss_floor_webkit"),
         ratio("pss_program", "pss_floor_webkit")),
        ("  Private dirty, no window", mib("dirty_program"), "floor_tray_gio (no toolkit)",
         mib("dirty_floor_gio"), ratio("dirty_program", "dirty_floor_gio")),
        ("", "", "floor_tray", mib("dirty_floor"), ratio("dirty_program", "dirty_floor")),
        ("", "", "floor_tray, WebKit linked", mib("dirty_floor_webkit"),
         ratio("dirty_program", "dirty_floor_webkit")),
        ("  PSS, window on /demo, with web processes", mib("pss_window"), "Chromium --app",
         mib("pss_chromium"), ratio("pss_window", "pss_chromium")),
        ("    of which the launcher", mib("pss_window_launcher"), "no window (login start)",
         mib("pss_program_login"), ratio("pss_window_launcher", "pss_program_login")),
        ("  Private dirty, the launcher with the window", mib("dirty_window_launcher"),
         "no window (login start)", mib("dirty_program_login"),
         ratio("dirty_window_launcher", "dirty_program_login")),
        ("  PSS, after the window closed", mib("pss_closed"), "no window (login start)",
         mib("pss_program_login"), ratio("pss_closed", "pss_program_login")),
        ("    of which the launcher", mib("pss_closed_launcher"), "no window (login start)",
         mib("pss_program_login"), ratio("pss_closed_launcher", "pss_program_login")),
        ("    of which web processes left", mib("pss_closed_web"), "", "", ""),
        ("  Private dirty, after the window closed", mib("dirty_closed_launcher"),
         "no window (login start)", mib("dirty_program_login"),
         ratio("dirty_closed_launcher", "dirty_program_login")),
        ("    web processes left", mib("dirty_closed_web"), "", "", ""),
        ("  Open window to page loaded", ms("open_program"), "Chromium start to page loaded",
         ms("open_chromium"), ratio("open_program", "open_chromium")),
        ("  PSS, the product server", mib("pss_server"), "", "", ""),
        ("5 Quit clicked to program exited", ms("quit_program"), "node alone: SIGTERM to exit",
         ms("stop_node"), ratio("quit_program", "stop_node")),
        ("  Server's SIGTERM to collected", ms("collect_program"), "node alone, reaped at once",
         ms("collect_node"), ratio("collect_program", "collect_node")),
    ]
    names = {"BM_ProbeServer": "6 probe_server (local product server)",
             "BM_LoadConfig": "  load_config", "BM_SaveConfig": "  save_config"}
    for name, (real, cpu, unit) in micro.items():
        rows.append((names.get(name, name), f"{real:.1f} {unit}", "its CPU time",
                     f"{cpu:.1f} {unit}", ""))
    exe, floor = sizes
    rows.append(("7 Stripped executable", f"{exe / 1024:.0f} KiB", "floor_tray",
                 f"{floor / 1024:.0f} KiB", f"{exe / floor:.2f}x"))
    if results["page_first_bytes"]:
        rows += [
            ("8 Page, first load with 500 pictures",
             fig("page_first_bytes", lambda v: f"{v / 1024:.0f} KiB") + ", "
             + fig("page_first_requests", lambda v: f"{v:.0f} requests"), "the goal", "1024 KiB",
             ratio_to(results["page_first_bytes"], 1024 * 1024)),
            ("  Page, requests per idle minute", fig("page_idle_requests", lambda v: f"{v:.1f}"),
             "polling before (every 2 s)", "30.0", ""),
            ("  Idle server with the page open", per_s("page_idle_server_wake"), "the goal",
             "1.00 /s", ""),
        ]

    if results["shown_no_tray"]:
        rows += [
            ("9 No tray: start to window shown", ms("shown_no_tray"), "the same start with a tray",
             ms("shown_tray"), ratio("shown_no_tray", "shown_tray")),
            ("  No tray: window closed to program exited", ms("closed_no_tray"),
             "Quit clicked to program exited", ms("quit_program"),
             ratio("closed_no_tray", "quit_program")),
        ]

    header = (f"Figure (median of {args.runs})", "Quillmere", "Reference", "Its figure", "Ratio")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(5)]
    line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"  # noqa: E731
    out = [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(r) for r in rows]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the release build folder")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (median)")
    parser.add_argument("--idle", type=float, default=20, help="seconds of idle measured per run")
    parser.add_argument("--settle", type=float, default=3, help="seconds left to settle before a sample")
    parser.add_argument("--skip-window", action="store_true", help="leave out the window and Chromium")
    parser.add_argument("--skip-page", action="store_true",
                        help="leave out the page in Chromium (first load, idle requests)")
    parser.add_argument("--out-fd", type=int, default=1, help="where progress and the table go")
    args = parser.parse_args()
    report = os.fdopen(args.out_fd, "w", buffering=1) if args.out_fd != 1 else sys.stdout

    bench = Bench(args)
    results = collections.defaultdict(list)
    notes = []
    load_before = loadavg()
    try:
        bench.start_tray()
        # One start of each first, so every measured start finds its files in the page cache.
        bench.start_and_stop_round(collections.defaultdict(list))
        for i in range(args.runs):
            print(f"run {i + 1}/{args.runs}: start and stop", file=report)
            bench.start_and_stop_round(results)
        for i in range(args.runs):
            print(f"run {i + 1}/{args.runs}: idle {args.idle:g} s", file=report)
            bench.idle_round(results)
        for i in range(args.runs):
            print(f"run {i + 1}/{args.runs}: memory without a window", file=report)
            bench.memory_round(results)
        if not args.skip_window:
            for i in range(args.runs):
                print(f"run {i + 1}/{args.runs}: window and Chromium", file=report)
                try:
                    bench.window_round(results)
                except BenchError as err:
                    notes.append(f"window run {i + 1}: {err}")
                    for p in bench.procs:
                        end(p)
            for i in range(args.runs):
                print(f"run {i + 1}/{args.runs}: a start without a tray", file=report)
                try:
                    bench.no_tray_round(results)
                except BenchError as err:
                    notes.append(f"no-tray run {i + 1}: {err}")
                    for p in bench.procs:
                        end(p)
        if not args.skip_page:
            for i in range(args.runs):
                print(f"run {i + 1}/{args.runs}: the page in Chromium, 500 pictures", file=report)
                try:
                    bench.page_round(results)
                except (BenchError, subprocess.TimeoutExpired) as err:
                    notes.append(f"page run {i + 1}: {err}")
        print("micro-benchmarks", file=report)
        micro = bench.micro()
    finally:
        bench.cleanup()
    load_after = loadavg()

    sizes = (stripped_size(bench.exe), stripped_size(bench.floor))
    print(file=report)
    print(table(results, micro, sizes, args), file=report)
    print(file=report)
    if results["web_processes"]:
        print(f"Web processes with the window: {mode(results['web_processes'])}; "
              f"after closing: {mode(results['left_processes'])}; "
              f"Chromium processes: {mode(results['chromium_processes'])}", file=report)
    with open("/proc/cpuinfo") as f:
        cpu_model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
    print(f"Machine: {cpu_model}, {os.cpu_count()} cores; load average {load_before} before, "
          f"{load_after} after", file=report)
    for n in notes:
        print(f"Note: {n}", file=report)


if __name__ == "__main__":
    try:
        main()
    except BenchError as err:
        sys.exit(f"bench: {err}")
