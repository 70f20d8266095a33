"""The local copy of the service that the benchmarks download from (nginx with
its RTMP module, started by demo/rtmp-server on 127.0.0.1), rivu-fault-proxy
in front of it, and the RTMP tool's command line for one of its programmes."""

import os
import select
import signal
import subprocess
import threading
import time
from pathlib import Path

from .common import ROOT, Broken, free_port, run

SERVER_SCRIPT = ROOT / "demo" / "rtmp-server"
APP = "TuvilaServer"
# nginx workers of the service: five streams at once are served side by side,
# as a real service would serve them. With the demo's single worker the server
# itself is the bottleneck of five simultaneous downloads, and no client could
# be faster than it.
WORKERS = 5


class Server:
    def __init__(self, media_dir, work, workers=WORKERS):
        self.workers = workers
        self.state = work / "server"
        self.html = work / "html"
        self.html.mkdir(parents=True, exist_ok=True)
        (self.html / "player").mkdir(exist_ok=True)
        (self.html / "player" / "Application.swf").write_bytes(b"FWS")
        self.media = media_dir
        self.running = False
        self._workers = None  # the worker pids, as worker_ticks last found them

    def start(self, same_ports=False):
        """Starts nginx on two free ports, or with `same_ports` on those of
        its last start (a server that comes back where it was)."""
        for _ in range(1 if same_ports else 3):
            if not same_ports:
                self.rtmp_port, self.http_port = free_port(), free_port()
            if self.rtmp_port == self.http_port:
                continue
            p = run([str(SERVER_SCRIPT), "start", "--state", str(self.state),
                     "--media", str(self.media), "--html", str(self.html),
                     "--rtmp-port", str(self.rtmp_port), "--http-port", str(self.http_port),
                     "--workers", str(self.workers)],
                    60, check=False)
            if p.returncode == 0:
                self.running = True
                return
            last = p.stderr.decode(errors="replace")
        raise Broken(f"the RTMP server did not start: {last}")

    def stop(self):
        if self.running:
            run([str(SERVER_SCRIPT), "stop", "--state", str(self.state)], 60, check=False)
            self.running = False

    def kill(self, pids):
        """Kills nginx at once (SIGKILL), the master first so that it starts
        no new workers, and waits until none of them runs: its ports then
        refuse, as a server that is gone does. `pids`: what pids() said,
        asked for beforehand, since asking takes a download's milliseconds."""
        master, workers = pids
        for pid in [master] + workers:
            os.kill(pid, signal.SIGKILL)
        self.running = False
        deadline = time.perf_counter() + 10
        while any(map(running, [master] + workers)):
            if time.perf_counter() > deadline:
                raise Broken(f"nginx (master {master}) still ran 10 s after SIGKILL")
            time.sleep(0.001)

    def pids(self):
        """(master, [workers]) of the running nginx."""
        p = run([str(SERVER_SCRIPT), "pids", "--state", str(self.state)], 20)
        master, workers = None, []
        for line in p.stdout.decode().splitlines():
            role, pid = line.split()
            if role == "master":
                master = int(pid)
            else:
                workers.append(int(pid))
        if master is None or not workers:
            raise Broken(f"no nginx workers found: {p.stdout.decode()}")
        return master, workers

    def worker_ticks(self):
        """{worker pid: CPU time so far in clock ticks}: which workers served
        a download, since nginx hands a client's connections to whichever
        worker takes them, not one to each."""
        # The workers are asked for once, and again only when one of them is
        # gone (a benchmark that kills one gets a new one from the master).
        ticks = self._ticks(self._workers) if self._workers else None
        if ticks is None:
            self._workers = self.pids()[1]
            ticks = self._ticks(self._workers) or {}
        return ticks

    @staticmethod
    def _ticks(pids):
        """{pid: ticks} of all of `pids`, or None when one is gone."""
        ticks = {}
        for pid in pids:
            try:
                fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
                ticks[pid] = int(fields[11]) + int(fields[12])
            except (OSError, IndexError, ValueError):
                return None
        return ticks

    @property
    def rtmp_host(self):
        return f"127.0.0.1:{self.rtmp_port}"

    @property
    def web_host(self):
        return f"127.0.0.1:{self.http_port}"

    @property
    def rtmp_url(self):
        return f"rtmp://{self.rtmp_host}/{APP}"

    def page(self, ident, kind="video"):
        return f"http://{self.web_host}/{kind}/{ident}"


def running(pid):
    """Whether `pid` runs; one that has ended but was not reaped (a zombie)
    does not."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def tool_arguments(server, kind, ident, timeout, auto_resume, rtmp_host=None):
    """What the program gives rtmpdump-rivu for a programme of `server`, with
    the benchmark's own --timeout and --autoResume, and the stream from
    `rtmp_host` (a proxy in front of the server) when one is given."""
    url = f"rtmp://{rtmp_host}/{APP}" if rtmp_host else server.rtmp_url
    return ["--rtmp", url,
            "--swfUrl", f"http://{server.web_host}/player/Application.swf?build=1",
            "--timeout", str(timeout), "--autoResume", str(auto_resume),
            "--pageUrl", server.page(ident, kind)]


class FaultProxy:
    """rivu-fault-proxy (tests/support/fault-proxy.cpp) in front of the
    server: `options` are its own (--rate, --delay, --hold, --plan, --rest). Its
    events go to `log_path`; with `watch`, each is also kept with the time it
    arrived, for measuring from the moment a rule acted."""

    def __init__(self, program, target, log_path, options, watch=False):
        self.program, self.target, self.log_path = program, target, log_path
        self.options, self.watch = options, watch
        self.process = None
        self.events = []  # (time.perf_counter(), line), with watch
        self.arrived = threading.Condition()

    def __enter__(self):
        """Started, if it is not yet; stopped when the `with` block ends."""
        if not self.process:
            self.start()
        return self

    def __exit__(self, *_):
        self.stop()

    def start(self):
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [str(self.program), "--target", self.target] + self.options,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE if self.watch else self.log)
        if self.watch:
            self.reader = threading.Thread(target=self._read_events, daemon=True)
            self.reader.start()
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("listening on 127.0.0.1:"):
            self.stop()
            raise Broken(f"rivu-fault-proxy did not start: {line or 'no answer in 10 s'}")
        self.host = line.split()[-1]

    def _read_events(self):
        for raw in self.process.stderr:
            now = time.perf_counter()
            line = raw.decode(errors="replace").rstrip("\n")
            self.log.write(line + "\n")
            with self.arrived:
                self.events.append((now, line))
                self.arrived.notify_all()

    def event_time(self, text, timeout):
        """When the first event holding `text` arrived; None when none did
        within `timeout` seconds."""
        deadline = time.perf_counter() + timeout
        with self.arrived:
            while True:
                for when, line in self.events:
                    if text in line:
                        return when
                left = deadline - time.perf_counter()
                if left <= 0:
                    return None
                self.arrived.wait(left)

    def stop(self):
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
            if self.watch:
                self.reader.join(5)
            self.process = None
            self.log.close()
