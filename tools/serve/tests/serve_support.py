"""What the server's tests share: a running stemforge-serve on a free loopback port, small
fixture models and songs made at test time, and plain HTTP through http.client (which
speaks to the loopback address directly, whatever proxy the environment names)."""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))), "bindings", "python"))
from stemforge import shared  # noqa: E402

SERVE = os.environ.get("STEMFORGE_SERVE", "")
TOOL = os.environ.get("STEMFORGE_TOOL", "")
FFMPEG = os.environ.get("STEMFORGE_FFMPEG", "ffmpeg")
MODELS_SCRIPT = os.environ.get("STEMFORGE_FIXTURE_MODELS_SCRIPT", "")
OUT = os.environ.get("STEMFORGE_TEST_OUT", "/tmp/stemforge-serve-tests")
STEMS = list(shared.STEMS)  # the library's order
HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_HEADER = "X-Requested-With"  # what the API's POST and DELETE need from a client


def need_programs(case):
    if not (SERVE and TOOL and MODELS_SCRIPT):
        case.skipTest("STEMFORGE_SERVE, STEMFORGE_TOOL and STEMFORGE_FIXTURE_MODELS_SCRIPT are set by CTest")


def folder(*parts):
    path = os.path.join(OUT, *parts)
    os.makedirs(path, exist_ok=True)
    return path


GATED_TOOL = os.path.join(HERE, "gated_tool.py")  # a tool that waits at a gate file


def closed_gate(name):
    """The gate file of GATED_TOOL for test folder `name`, closed (absent): its workers wait
    until the test creates it."""
    gate = os.path.join(folder(name), "gate")
    if os.path.exists(gate):
        os.remove(gate)
    return gate


def models(kind="gain:0.5"):
    """Fixture models of one kind, made once per kind."""
    path = os.path.join(OUT, "models-" + kind.replace(":", "_"))
    if not os.path.exists(os.path.join(path, "umxl_drums.onnx")):
        subprocess.run([sys.executable, MODELS_SCRIPT, path, kind], check=True)
    return path


def song(name, seconds=2.0, extension="mp3"):
    """A short stereo tone, made once."""
    path = os.path.join(folder("songs"), "%s.%s" % (name, extension))
    if not os.path.exists(path):
        subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=330:duration=%g" % seconds, "-f", "lavfi", "-i",
                        "sine=frequency=550:duration=%g" % seconds, "-filter_complex",
                        "[0][1]amerge=inputs=2", path], check=True)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Server:
    """stemforge-serve on a free port of 127.0.0.1, with its own data folder and cache."""

    def __init__(self, name, *args, model_kind="gain:0.5", tool=None, env=None, wait_ready=True, wrap=None):
        """wrap, when given, runs the server: its words, then the data folder, then the
        server's command."""
        self.args = list(args)
        self.expected_exit = 0  # a clean stop on SIGTERM
        self.data = os.path.join(OUT, name, "data")
        shutil.rmtree(os.path.join(OUT, name), ignore_errors=True)
        os.makedirs(self.data)
        environment = dict(os.environ, XDG_CACHE_HOME=folder(name, "cache"), **(env or {}))
        environment.pop("STEMFORGE_TOKEN", None)
        command = [SERVE, "--port", "0", "--data", self.data, "--threads", "2"]
        if model_kind:
            command += ["--models", models(model_kind)]
        command += ["--tool", tool or TOOL] + list(args)
        if wrap:
            command = list(wrap) + [self.data] + command
        self.stderr_path = os.path.join(OUT, name, "stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, env=environment, text=True)
        line = self.proc.stdout.readline()
        if "listening on http://" not in line:
            self.proc.wait(10)
            raise AssertionError("server did not start: %r %s" % (line, self.stderr()))
        self.url = line.split("listening on ")[1].split()[0]
        host, port = self.url[len("http://"):].rstrip("/").rsplit(":", 1)
        self.host = "127.0.0.1" if host == "0.0.0.0" else host
        self.port = int(port)
        if wait_ready:
            self.wait_for(lambda: self.health()[0] == 200, "the models to load")

    def health(self):
        """The health answer, with the token the server was started with."""
        token = self.args[self.args.index("--token") + 1] if "--token" in self.args else ""
        return self.call("GET", "/api/health", headers={"Authorization": "Bearer " + token} if token else {})

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(30)
        self.proc.stdout.close()
        return status

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        status = self.stop()
        if kind is None and status != self.expected_exit:
            raise AssertionError("the server ended with status %s: %s" % (status, self.stderr()))

    def request(self, method, path, body=None, headers=None, plain=False):
        """(status, headers as a dict with lower-case names, body bytes). Sent as the API's
        clients send it, with the header that shows it is not a cross-site request, unless
        plain."""
        c = http.client.HTTPConnection(self.host, self.port, timeout=60)
        headers = dict(headers or {})
        if not plain:
            headers.setdefault(CLIENT_HEADER, "tests")
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def call(self, method, path, body=None, headers=None, plain=False):
        """(status, JSON body or None)."""
        status, _, data = self.request(method, path, body, headers, plain)
        try:
            return status, json.loads(data) if data else None
        except ValueError:
            return status, None

    def upload(self, path, name=None):
        return self.call("POST", "/api/jobs", read(path), {"X-Filename": name or os.path.basename(path)})

    def raw(self, head, timeout=10):
        """A connection that has sent the request head given (the Host header is added)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        first, rest = head.split(b"\r\n", 1)
        s.sendall(first + b"\r\nHost: 127.0.0.1:%d\r\n" % self.port + rest)
        return s

    def wait_for(self, condition, what, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                self.proc.stdout.close()
                raise AssertionError("server exited while waiting for %s: %s" % (what, self.stderr()))
            if condition():
                return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def wait_job(self, job_id, statuses=("done", "failed")):
        result = {}

        def finished():
            status, body = self.call("GET", "/api/jobs/" + job_id)
            result["job"] = body
            return status == 200 and body["status"] in statuses
        self.wait_for(finished, "job %s to be %s" % (job_id, "/".join(statuses)))
        return result["job"]

    def separate(self, path, name=None):
        status, body = self.upload(path, name)
        if status != 202:
            raise AssertionError("upload refused: %s %s" % (status, body))
        return self.wait_job(body["id"])

    def workers(self):
        """The ids of the server's child processes: its running separations."""
        pids = []
        for task in os.listdir("/proc/%d/task" % self.proc.pid):
            try:
                with open("/proc/%d/task/%s/children" % (self.proc.pid, task)) as f:
                    pids += [int(p) for p in f.read().split()]
            except OSError:
                pass
        return pids


def job_folders(data):
    return sorted(e for e in os.listdir(data) if not e.startswith("."))


class ServerCase(unittest.TestCase):
    def setUp(self):
        need_programs(self)
