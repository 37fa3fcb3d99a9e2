"""stemforge-serve's API over real HTTP: each group starts its own server on a free loopback
port, with fixture models (the tests check the plumbing, not the separation)."""
import io
import os
import re
import select
import shutil
import socket
import subprocess
import threading
import time
import unittest
import zipfile
import zlib

from serve_support import (GATED_TOOL, STEMS, TOOL, Server, ServerCase, closed_gate, folder, job_folders,
                           models, read, song)

NO_SUCH_JOB = "/api/jobs/" + "0" * 32


def library_message(path):
    """What the tool prints for a file the library cannot read, without the file's name."""
    r = subprocess.run([TOOL, "probe", path], capture_output=True, text=True)
    return r.stderr.strip().split(path + ": ", 1)[1]


class Routes(ServerCase):
    """Each route with its answers and errors, and the headers every answer carries."""

    @classmethod
    def setUpClass(cls):
        cls.server = None
        if not os.environ.get("STEMFORGE_SERVE"):
            return
        cls.server = Server("routes")
        cls.job = cls.server.separate(song("routes"), "routes.mp3")

    @classmethod
    def tearDownClass(cls):
        if cls.server and cls.server.stop() != 0:
            raise AssertionError("the server did not stop cleanly: " + cls.server.stderr())

    def test_table(self):
        job = "/api/jobs/" + self.job["id"]
        rows = [
            # name, method, path, body, status, content type, error
            ("page", "GET", "/", None, 200, "text/html", None),
            ("page by name", "GET", "/index.html", None, 200, "text/html", None),
            ("script", "GET", "/app.js", None, 200, "text/javascript", None),
            ("style", "GET", "/style.css", None, 200, "text/css", None),
            ("no such page", "GET", "/other.html", None, 404, "application/json", "not found"),
            ("health", "GET", "/api/health", None, 200, "application/json", None),
            ("job", "GET", job, None, 200, "application/json", None),
            ("unknown job", "GET", NO_SUCH_JOB, None, 404, "application/json", "no such job"),
            ("id not hex", "GET", "/api/jobs/xyz", None, 404, "application/json", "not found"),
            ("id too short", "GET", "/api/jobs/" + self.job["id"][:31], None, 404, "application/json",
             "not found"),
            ("stem", "GET", job + "/vocals.wav", None, 200, "audio/wav", None),
            ("flac stem", "GET", job + "/drums.flac", None, 200, "audio/flac", None),
            ("mp3 stem", "GET", job + "/bass.mp3", None, 200, "audio/mpeg", None),
            ("karaoke", "GET", job + "/karaoke.mp3", None, 200, "audio/mpeg", None),
            ("acapella", "GET", job + "/acapella.wav", None, 200, "audio/wav", None),
            ("waveform", "GET", job + "/other/peaks", None, 200, "application/json", None),
            ("unknown stem", "GET", job + "/piano.wav", None, 404, "application/json", "no such stem"),
            ("unknown format", "GET", job + "/vocals.ogg", None, 404, "application/json", "no such stem"),
            ("the upload itself", "GET", job + "/input.mp3", None, 404, "application/json", "no such stem"),
            ("stem of unknown job", "GET", NO_SUCH_JOB + "/vocals.wav", None, 404, "application/json",
             "no such job"),
            ("delete unknown job", "DELETE", NO_SUCH_JOB, None, 404, "application/json", "no such job"),
            ("empty upload", "POST", "/api/jobs", b"", 400, "application/json", "the upload is empty"),
            ("unknown method", "PUT", "/api/jobs", b"x", 404, "application/json", "not found"),
        ]
        for name, method, path, body, status, content_type, error in rows:
            with self.subTest(name):
                got, headers, data = self.server.request(method, path, body)
                self.assertEqual(got, status, data[:200])
                self.assertTrue(headers.get("content-type", "").startswith(content_type), headers)
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                self.assertIn("default-src 'self'", headers.get("content-security-policy", ""))
                if error:
                    self.assertEqual(data.decode(), '{"error":"%s"}' % error)

    def test_job_report(self):
        job = self.job
        self.assertRegex(job["id"], r"^[0-9a-f]{32}$")
        self.assertEqual(job["status"], "done")
        self.assertEqual(job["progress"], 1.0)
        self.assertIsNone(job["error"])
        self.assertAlmostEqual(job["duration_s"], 2.0, delta=0.1)
        self.assertEqual(list(job["stems"]), STEMS)
        for stem, url in job["stems"].items():
            self.assertEqual(url, "/api/jobs/%s/%s.wav" % (job["id"], stem))
        self.assertEqual(job["mixes"], {"karaoke": "/api/jobs/%s/karaoke.wav" % job["id"],
                                        "acapella": "/api/jobs/%s/acapella.wav" % job["id"]})
        self.assertEqual(job["previews"], {s: "/api/jobs/%s/%s.mp3" % (job["id"], s) for s in STEMS})
        self.assertEqual(job["zip"], "/api/jobs/%s/stems.zip" % job["id"])
        self.assertIsNone(job["queue_position"])

    def test_zip(self):
        job = "/api/jobs/" + self.job["id"]
        rows = [
            # query, the stems in it, format
            ("", STEMS, "wav"),
            ("?stems=drums,vocals&format=flac", ["vocals", "drums"], "flac"),  # in the job's order
            ("?stems=bass&format=mp3", ["bass"], "mp3"),
        ]
        for query, stems, fmt in rows:
            with self.subTest(query):
                status, headers, data = self.server.request("GET", job + "/stems.zip" + query)
                self.assertEqual(status, 200, data[:200])
                self.assertEqual(headers["content-type"], "application/zip")
                self.assertEqual(headers["content-disposition"],
                                 'attachment; filename="routes_stems.zip"; filename*=UTF-8\'\'routes_stems.zip')
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    self.assertIsNone(z.testzip())  # every CRC right
                    self.assertEqual(z.namelist(), ["routes_%s.%s" % (s, fmt) for s in stems])
                    for s in stems:
                        self.assertEqual(z.read("routes_%s.%s" % (s, fmt)),
                                         self.server.request("GET", "%s/%s.%s" % (job, s, fmt))[2])
        for query, status, error in (("?stems=piano", 404, "no such stem"), ("?format=ogg", 404, "no such format")):
            with self.subTest(query):
                self.assertEqual(self.server.call("GET", job + "/stems.zip" + query), (status, {"error": error}))

    def test_mixes_are_their_stems(self):
        job = "/api/jobs/" + self.job["id"]
        for mix, stem in (("karaoke", "instrumental"), ("acapella", "vocals")):
            with self.subTest(mix):
                self.assertEqual(self.server.request("GET", "%s/%s.wav" % (job, mix))[2],
                                 self.server.request("GET", "%s/%s.wav" % (job, stem))[2])

    def test_encoded_stems(self):
        job = "/api/jobs/" + self.job["id"]
        for fmt, magic in (("flac", b"fLaC"), ("mp3", b"ID3"), ("wav", b"RIFF")):
            with self.subTest(fmt):
                status, headers, data = self.server.request("GET", "%s/vocals.%s?download=1" % (job, fmt))
                self.assertEqual(status, 200)
                self.assertEqual(data[:len(magic)], magic)
                self.assertEqual(headers["content-disposition"],
                                 'attachment; filename="routes_vocals.%s"; filename*=UTF-8\'\'routes_vocals.%s'
                                 % (fmt, fmt))
                path = os.path.join(folder("routes"), "got." + fmt)
                with open(path, "wb") as f:
                    f.write(data)
                probe = subprocess.run([TOOL, "probe", path], capture_output=True, text=True)
                self.assertIn("0:02, 44100 Hz, stereo", probe.stdout)

    def test_waveform(self):
        status, body = self.server.call("GET", "/api/jobs/%s/vocals/peaks" % self.job["id"])
        self.assertEqual(status, 200)
        self.assertEqual(len(body["peaks"]), 1000)
        self.assertTrue(all(0 <= p <= 1 for p in body["peaks"]))
        self.assertGreater(max(body["peaks"]), 0.01)

    def test_traversal(self):
        job = "/api/jobs/" + self.job["id"]
        for path in ["/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2fetc%2fpasswd",
                     "/index.html/../../etc/passwd", "//etc/passwd", "/api/jobs/../../../etc/passwd",
                     job + "/../../../../etc/passwd", job + "/..%2flog", job + "/%2e%2e/log",
                     job + "/../" + self.job["id"] + "/log", job + "/log", job + "/stems/vocals.wav",
                     job + "/vocals.wav/..", "/api/jobs/%2e%2e%2f%2e%2e%2fetc%2fpasswd/vocals.wav",
                     "/api/", "/api/jobs", "/api/jobs/", "/" + os.path.basename(self.server.data)]:
            with self.subTest(path):
                status, _, data = self.server.request("GET", path)
                self.assertEqual(status, 404, data[:100])
                self.assertNotIn(b"root:", data)

    def test_malformed_request(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(b"NONSENSE\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 400 "))


class Uploads(ServerCase):
    """Uploads of each kind, good and bad; names never reach the file system."""

    def test_body_and_multipart(self):
        with Server("uploads", "--max-upload", "1M") as server:
            data = read(song("uploads"))
            boundary = "formboundary7MA4YWxk"
            form = ("--%s\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
                    "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../x/Form Song.mp3\"\r\n"
                    "Content-Type: audio/mpeg\r\n\r\n" % (boundary, boundary)).encode() + data + \
                ("\r\n--%s--\r\n" % boundary).encode()
            cases = [
                ("body", data, {"X-Filename": "../../etc/My Song.mp3"}, "My Song"),
                ("body without a name", data, {}, "song"),
                ("percent-encoded name", data, {"X-Filename": "Caf%C3%A9%2F..%2Fx.mp3"}, "x"),
                ("hidden name", data, {"X-Filename": ".profile"}, "song.profile"),
                ("multipart", form, {"Content-Type": "multipart/form-data; boundary=" + boundary}, "Form Song"),
            ]
            ids = []
            for name, body, headers, shown in cases:
                with self.subTest(name):
                    status, reply = server.call("POST", "/api/jobs", body, headers)
                    self.assertEqual(status, 202, reply)
                    self.assertRegex(reply["id"], r"^[0-9a-f]{32}$")
                    job = server.wait_job(reply["id"])
                    self.assertEqual((job["status"], job["name"]), ("done", shown))
                    ids.append(reply["id"])
            self.assertEqual(len(set(ids)), len(ids))
            self.assertEqual(job_folders(server.data), sorted(ids))
            for root, dirs, files in os.walk(server.data):
                for entry in dirs + files:
                    self.assertRegex(entry, r"^([0-9a-f]{32}|input(\.mp3)?|log|stems|\.lock|[a-z]+\.wav)$")

    def test_names_beyond_ascii(self):
        with Server("names") as server:
            rows = [
                # name, X-Filename as sent, the job's name, the download's Content-Disposition
                ("accents and kanji", "Caf%C3%A9 del Mar %E2%80%93 %E6%9D%B1%E4%BA%AC.mp3", "Café del Mar – 東京",
                 "attachment; filename=\"Caf_ del Mar _ ___vocals.wav\"; "
                 "filename*=UTF-8''Caf%C3%A9%20del%20Mar%20%E2%80%93%20%E6%9D%B1%E4%BA%AC_vocals.wav"),
                ("quotes", "say %22hi%22.mp3", "say _hi_",
                 "attachment; filename=\"say _hi__vocals.wav\"; filename*=UTF-8''say%20_hi__vocals.wav"),
                ("not UTF-8", "caf%E9.mp3", "caf_", "attachment; filename=\"caf__vocals.wav\"; "
                 "filename*=UTF-8''caf__vocals.wav"),
            ]
            for name, sent, shown, disposition in rows:
                with self.subTest(name):
                    job = server.separate(song("names"), sent)
                    self.assertEqual((job["status"], job["name"]), ("done", shown))
                    headers = server.request("GET", job["stems"]["vocals"] + "?download=1")[1]
                    self.assertEqual(headers["content-disposition"], disposition)
            text = os.path.join(folder("names"), "notes.txt")
            with open(text, "w") as f:
                f.write("these are not sounds\n" * 20)
            status, reply = server.call("POST", "/api/jobs", read(text), {"X-Filename": "Caf%C3%A9.txt"})
            self.assertEqual(status, 415)
            self.assertIn("Café.txt", reply["error"])

    def test_bad_media(self):
        with Server("bad-media") as server:
            data = read(song("truncated"))
            text = os.path.join(folder("bad-media"), "notes.txt")
            with open(text, "w") as f:
                f.write("these are not sounds\n" * 20)
            message = library_message(text).replace(text, "notes.txt")
            cases = [
                # name, body, X-Filename, status, error, then the job's status
                ("text", read(text), "notes.txt", 415, message, None),
                ("mp3 header only", data[:64], "head.mp3", 415, None, None),
                ("truncated mp3", data[:len(data) // 3], "cut.mp3", 202, None, "done"),
            ]
            for name, body, filename, status, error, job_status in cases:
                with self.subTest(name):
                    got, reply = server.call("POST", "/api/jobs", body, {"X-Filename": filename})
                    self.assertEqual(got, status, reply)
                    if status == 415:
                        self.assertNotIn(server.data, reply["error"])
                    if error:
                        self.assertEqual(reply["error"], error)
                    if job_status:
                        self.assertEqual(server.wait_job(reply["id"])["status"], job_status)
            self.assertEqual(len(job_folders(server.data)), 1)  # refused uploads leave nothing
            self.assertEqual(server.call("GET", "/api/health")[0], 200)

    def test_oversize_refused_before_the_body(self):
        with Server("oversize", "--max-upload", "64k") as server:
            with server.raw(b"POST /api/jobs HTTP/1.1\r\nContent-Length: 100000000\r\nX-Filename: a\r\n\r\n") as s:
                reply = b""
                while b"}" not in reply:  # the answer comes without a byte of the body sent
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply[:100])
                self.assertIn(b'{"error":"the upload is larger than 64 kB"}', reply)
                self.assertIn(b"Connection: close", reply)
            # Chunked, with no length to go by: cut off once past the limit.
            with server.raw(b"POST /api/jobs HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Filename: a\r\n\r\n") as s:
                sent = 0
                try:
                    for _ in range(1000):
                        s.sendall(b"10000\r\n" + b"\0" * 0x10000 + b"\r\n")
                        sent += 0x10000
                except OSError:
                    pass
                self.assertLess(sent, 1000 * 0x10000)
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 413 "))
            self.assertEqual(job_folders(server.data), [])
            status, reply = server.upload(song("small", 0.5))
            self.assertEqual(status, 202, reply)

    def test_killed_worker_fails_its_job_only(self):
        gate = closed_gate("killed")
        with Server("killed", tool=GATED_TOOL, env={"STEMFORGE_TEST_GATE": gate}) as server:
            status, reply = server.upload(song("killed"))
            server.wait_job(reply["id"], ("running",))
            server.wait_for(lambda: server.workers(), "the worker")
            for pid in server.workers():
                os.kill(pid, 9)
            job = server.wait_job(reply["id"])
            self.assertEqual((job["status"], job["error"], job["stems"]), ("failed", "worker died: Killed", {}))
            open(gate, "w").close()
            self.assertEqual(server.separate(song("killed"))["status"], "done")

    def test_too_short(self):
        with Server("too-short") as server:
            job = server.separate(song("too-short", 0.01, "wav"))
            self.assertEqual((job["status"], job["error"]), ("failed", "the song is too short to separate (0.01 s)"))

    def test_failing_models(self):
        with Server("failing", model_kind="failing") as server:
            job = server.separate(song("failing"))
            self.assertEqual(job["status"], "failed")
            self.assertTrue(job["error"], job)
            self.assertNotIn(server.data, job["error"])


def memory_kb(pid, field="VmHWM"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def answer_of(s, timeout=3):
    """What the server sent on a raw connection, read until it closes, a whole JSON answer has
    come, or timeout seconds pass: b"" when it closed without a word, None when nothing came
    in time."""
    s.settimeout(max(0.01, timeout))
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
            if b"\r\n\r\n" in data and b"}" in data:
                return data
    except ConnectionResetError:
        return data
    except socket.timeout:
        return data or None


def gzip_bomb(inflated_mb):
    """A gzip body that inflates to inflated_mb megabytes of zeros (about 1 kB a megabyte)."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = b"\0" * (1 << 20)
    return b"".join(z.compress(zeros) for _ in range(inflated_mb)) + z.flush()


class Requests(ServerCase):
    """Hostile requests: bodies where none is taken, compressed bodies, loose framing, other
    sites and other host names. Each is answered from its head, before a byte of a body is
    read, and starts no job."""

    def test_bodies_and_framing_refused_unread(self):
        with Server("unread", "--token", "t0k") as server:
            auth = b"Authorization: Bearer t0k\r\n"
            rows = [
                # name, request head (the body is never sent), status, error
                ("PUT on the page", b"PUT / HTTP/1.1\r\nContent-Length: 200000000\r\n\r\n", 404, "not found"),
                ("body on a GET", b"GET /api/health HTTP/1.1\r\n" + auth + b"Content-Length: 200000000\r\n\r\n", 413,
                 "this request takes no body"),
                ("body on a DELETE", b"DELETE " + NO_SUCH_JOB.encode() + b" HTTP/1.1\r\n" + auth +
                 b"Content-Length: 200000000\r\n\r\n", 413, "this request takes no body"),
                ("upload without the token", b"POST /api/jobs HTTP/1.1\r\nX-Filename: a.mp3\r\n"
                 b"Content-Length: 200000000\r\n\r\n", 401, None),
                ("compressed upload", b"POST /api/jobs HTTP/1.1\r\n" + auth + b"Content-Encoding: gzip\r\n"
                 b"X-Filename: a.mp3\r\nContent-Length: 200000000\r\n\r\n", 415, "request bodies must not be compressed"),
                ("two lengths", b"POST /api/jobs HTTP/1.1\r\n" + auth + b"X-Filename: a.mp3\r\nContent-Length: 5\r\n"
                 b"Content-Length: 200000000\r\n\r\n", 400, "the request has two different Content-Length headers"),
                ("length and chunks", b"POST /api/jobs HTTP/1.1\r\n" + auth + b"X-Filename: a.mp3\r\n"
                 b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
                 "the request has both Transfer-Encoding and Content-Length"),
                ("negative length", b"POST /api/jobs HTTP/1.1\r\n" + auth + b"X-Filename: a.mp3\r\n"
                 b"Content-Length: -5\r\n\r\n", 400, "the request's Content-Length is not a number of bytes"),
                ("other transfer coding", b"POST /api/jobs HTTP/1.1\r\n" + auth + b"X-Filename: a.mp3\r\n"
                 b"Transfer-Encoding: gzip, chunked\r\n\r\n", 400, "the request's Transfer-Encoding is not chunked"),
                ("no length", b"POST /api/jobs HTTP/1.1\r\n" + auth + b"X-Filename: a.mp3\r\n\r\n", 411,
                 "the upload needs a Content-Length"),
            ]
            for name, head, status, error in rows:
                with self.subTest(name):
                    with server.raw(head) as s:
                        reply = answer_of(s)
                    self.assertIsNotNone(reply, "no answer within 3 s")
                    self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % status), reply[:200])
                    self.assertIn(b"Connection: close", reply)
                    if error:
                        self.assertIn(('{"error":"%s"}' % error).encode(), reply)
            self.assertEqual(job_folders(server.data), [])

    def test_gzip_bomb(self):
        bomb = gzip_bomb(400)
        with Server("bomb", "--token", "t0k") as server:
            before = memory_kb(server.proc.pid)
            for method, path in (("PUT", "/"), ("POST", "/api/jobs"), ("POST", "/api/jobs/" + "0" * 32)):
                with self.subTest(method + " " + path):
                    status, _, _ = server.request(method, path, bomb, {"Content-Encoding": "gzip", "X-Filename": "a"})
                    self.assertIn(status, (401, 404, 415))
            grown_mb = (memory_kb(server.proc.pid) - before) / 1024
            self.assertLess(grown_mb, 32, "the server grew by %d MB" % grown_mb)

    def test_other_sites(self):
        with Server("sites", "--allow-host", "Stems.Example") as server:
            own = "127.0.0.1:%d" % server.port
            data = read(song("sites", 0.5))
            rows = [
                # name, method, path, headers, plain (no X-Requested-With), status
                ("foreign origin", "POST", "/api/jobs", {"Origin": "http://127.0.0.1:1", "X-Filename": "a.mp3"},
                 False, 403),
                ("text/plain from a page", "POST", "/api/jobs", {"Origin": "http://evil.example",
                                                                  "Content-Type": "text/plain"}, True, 403),
                ("cross-site fetch", "POST", "/api/jobs", {"Sec-Fetch-Site": "cross-site"}, False, 403),
                ("no header of a client", "POST", "/api/jobs", {}, True, 403),
                ("delete with no header", "DELETE", NO_SUCH_JOB, {}, True, 403),
                ("foreign host", "GET", "/api/health", {"Host": "evil.example:%d" % server.port}, False, 421),
                ("foreign host, the page", "GET", "/", {"Host": "evil.example"}, False, 421),
                ("null origin", "POST", "/api/jobs", {"Origin": "null", "X-Filename": "a.mp3"}, True, 403),
                ("own origin", "POST", "/api/jobs", {"Origin": "http://" + own, "X-Filename": "a.mp3"}, True, 202),
                ("through an HTTPS proxy", "POST", "/api/jobs", {"Origin": "https://stems.example",
                                                                 "X-Filename": "a.mp3"}, True, 202),
                ("localhost", "GET", "/api/health", {"Host": "localhost:%d" % server.port}, False, 200),
                ("allowed host", "GET", "/", {"Host": "stems.example:%d" % server.port}, False, 200),
                ("delete with the header", "DELETE", NO_SUCH_JOB, {}, False, 404),
            ]
            for name, method, path, headers, plain, status in rows:
                with self.subTest(name):
                    body = data if method == "POST" else None
                    got, _, reply = server.request(method, path, body, headers, plain=plain)
                    self.assertEqual(got, status, reply[:200])
            self.assertEqual(len(job_folders(server.data)), 2)  # from the server's own page, directly and proxied


class Connections(ServerCase):
    """Slow and many clients: bounded per client and in all, cut off within seconds, and
    closed at once when the server stops. The slow clients come from 127.0.0.2, the checks
    from 127.0.0.1."""

    MAX_PER_CLIENT = 32
    HEAD_DEADLINE_S = 10

    def slow_clients(self, server, n):
        clients = []
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10, source_address=("127.0.0.2", 0))
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            clients.append(s)
        return clients

    def test_slow_headers(self):
        with Server("slowloris") as server:
            clients = self.slow_clients(server, self.MAX_PER_CLIENT + 8)
            began = time.monotonic()
            replies = {}
            while time.monotonic() - began < 2:  # the refused are answered at once
                for c in select.select([c for c in clients if c not in replies], [], [], 0.5)[0]:
                    replies[c] = (answer_of(c) or b"").split(b"\r\n")[0]
            self.assertEqual(list(replies.values()), [b"HTTP/1.1 503 Service Unavailable"] * 8)
            held = [c for c in clients if c not in replies]
            for _ in range(3):  # a header line now and then keeps them going, but not past the deadline
                for c in held:
                    c.sendall(b"X-Slow: 1\r\n")
                start = time.monotonic()
                self.assertEqual(server.call("GET", "/api/health")[0], 200)
                self.assertLess(time.monotonic() - start, 2)
                time.sleep(1)
            cut = 0
            for c in held:
                reply = answer_of(c, self.HEAD_DEADLINE_S + 5 - (time.monotonic() - began))
                cut += reply is not None and (reply == b"" or reply.startswith(b"HTTP/1.1 400 "))
                c.close()
            self.assertEqual(cut, len(held))
            self.assertLess(time.monotonic() - began, self.HEAD_DEADLINE_S + 5)
            for c in clients:
                c.close()

    def test_players_that_stop_reading(self):
        with Server("unread-streams") as server:
            job = server.separate(song("unread-streams", 120.0))  # stems of 21 MB
            players = []
            for _ in range(self.MAX_PER_CLIENT):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.bind(("127.0.0.2", 0))
                s.connect(("127.0.0.1", server.port))
                s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                          % (job["stems"]["vocals"].encode(), server.port))
                players.append(s)
            time.sleep(1)  # every one of them is stuck in a write now
            start = time.monotonic()
            self.assertEqual(server.call("GET", "/api/health")[0], 200)
            self.assertEqual(server.request("GET", job["stems"]["drums"])[0], 200)
            self.assertLess(time.monotonic() - start, 3)
            for s in players:
                s.close()

    def test_slow_body(self):
        with Server("slow-body") as server:
            with server.raw(b"POST /api/jobs HTTP/1.1\r\nX-Filename: a.mp3\r\nContent-Length: 1000000\r\n\r\n",
                            timeout=30) as s:
                began, reply = time.monotonic(), None
                while reply is None and time.monotonic() - began < 30:  # 100 bytes a second
                    try:
                        s.sendall(b"\0" * 100)
                    except OSError:
                        break
                    reply = answer_of(s, 1)
                self.assertLess(time.monotonic() - began, 16)
                self.assertTrue(not reply or reply.startswith(b"HTTP/1.1 400 "), reply)
            self.assertEqual(job_folders(server.data), [])

    def test_stop_closes_connections(self):
        server = Server("stop-open")
        clients = self.slow_clients(server, 10)
        began = time.monotonic()
        self.assertEqual(server.stop(), 0)
        self.assertLess(time.monotonic() - began, 3)
        for c in clients:
            c.close()


class Limits(ServerCase):
    """How long a song may be, how much disk the jobs may take, and what a full disk says."""

    def test_song_length(self):
        with Server("length", "--max-duration", "0.05") as server:  # 3 s
            status, reply = server.upload(song("four-seconds", 4.0))
            self.assertEqual((status, reply), (413, {"error": "the song is 0:04 long; this server takes songs of up "
                                                               "to 0:03"}))
            self.assertEqual(server.upload(song("two-seconds", 2.0))[0], 202)

    def test_disk_quota(self):
        # A job of a 2 s song is expected to take about 3.5 MB (its stems and their encodings)
        # and takes 1.8 MB once done: two fit in 6 MB, a third makes the oldest go.
        with Server("quota", "--max-disk", "6M") as server:
            path = song("quota", 2.0)
            first, second = server.separate(path), server.separate(path)
            third = server.separate(path)
            self.assertEqual([j["status"] for j in (first, second, third)], ["done"] * 3)
            self.assertEqual(server.call("GET", "/api/jobs/" + first["id"])[0], 404)
            self.assertEqual(job_folders(server.data), sorted([second["id"], third["id"]]))
            status, headers, reply = server.request("POST", "/api/jobs", read(song("quota-long", 10.0)))
            self.assertEqual((status, reply), (507, b'{"error":"the server\'s disk is full; try again later"}'))
            self.assertIn("retry-after", headers)
            self.assertEqual(job_folders(server.data), sorted([second["id"], third["id"]]))  # none went in vain

    def test_full_disk(self):
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
            self.skipTest("a small file system of its own needs root, unshare and nsenter")
        mount = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=3m tmpfs "$0" && exec "$@"']
        with Server("full-disk", "--max-disk", "1G", "--max-upload", "8M", wrap=mount) as server:
            full = {"error": "the server's disk is full; try again later"}
            status, reply = server.call("POST", "/api/jobs", os.urandom(4 << 20), {"X-Filename": "big.mp3"})
            self.assertEqual((status, reply), (507, full))
            job = server.separate(song("full-disk-long", 5.0))  # stems of 4.4 MB
            self.assertEqual((job["status"], job["error"]), ("failed", full["error"]))
            job = server.separate(song("full-disk", 2.0))
            self.assertEqual(job["status"], "done")
            subprocess.run(["nsenter", "-t", str(server.proc.pid), "-m", "dd", "if=/dev/zero",
                            "of=" + os.path.join(server.data, "filler"), "bs=64k"], capture_output=True)
            for what in ("vocals.flac", "vocals/peaks"):
                with self.subTest(what):
                    self.assertEqual(server.call("GET", "/api/jobs/%s/%s" % (job["id"], what)), (507, full))


class Workers(ServerCase):
    """The workers and the files made of their stems."""

    def test_waveform_beside_encodings(self):
        with Server("parallel", "--jobs", "2") as server:
            long_job, short_job = server.separate(song("parallel-long", 240.0)), server.separate(song("parallel", 1.0))
            stems = os.path.join(server.data, long_job["id"], "stems")
            before_kb = memory_kb(server.proc.pid)
            finished = []

            def encode(stem):
                status = server.request("GET", "/api/jobs/%s/%s.mp3" % (long_job["id"], stem))[0]
                finished.append((stem, status))
            threads = [threading.Thread(target=encode, args=(stem,)) for stem in ("bass", "other", "drums")]
            for t in threads:
                t.start()
            server.wait_for(lambda: any(f.endswith(".mp3.part") for f in os.listdir(stems)), "an encoding")
            status, reply = server.call("GET", "/api/jobs/%s/vocals/peaks" % short_job["id"])
            waited_for = list(finished)
            for t in threads:
                t.join()
            self.assertEqual(status, 200, reply)
            self.assertEqual(waited_for, [], "the waveform of another job waited for encodings")
            self.assertEqual(sorted(finished), [("bass", 200), ("drums", 200), ("other", 200)])
            # Neither a waveform nor an encoding holds a stem (42 MB here) in the server's memory.
            for stem in STEMS:
                self.assertEqual(server.request("GET", "/api/jobs/%s/%s/peaks" % (long_job["id"], stem))[0], 200)
            stem_mb = os.path.getsize(os.path.join(stems, "vocals.wav")) / 2 ** 20
            grown_mb = (memory_kb(server.proc.pid) - before_kb) / 1024
            self.assertLess(grown_mb, stem_mb / 3, "the server grew by %.0f MB" % grown_mb)

    def test_workers_die_with_the_server(self):
        gate = closed_gate("orphans")
        server = Server("orphans", tool=GATED_TOOL, env={"STEMFORGE_TEST_GATE": gate})
        try:
            server.upload(song("orphans", 0.5))
            server.wait_for(lambda: server.workers(), "the worker")
            workers = server.workers()
        finally:
            server.proc.kill()
            server.proc.wait()
            server.proc.stdout.close()

        def alive(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] != "Z"
            except OSError:
                return False
        end = time.monotonic() + 5
        while any(alive(p) for p in workers) and time.monotonic() < end:
            time.sleep(0.05)
        left = [p for p in workers if alive(p)]
        for p in left:
            os.kill(p, 9)
        self.assertEqual(left, [], "workers outlived their server")


class Queue(ServerCase):
    """--jobs and --queue: the rest waits, beyond it 429; 503 until the models load."""

    def test_queue_limit(self):
        gate = closed_gate("queue")
        with Server("queue", "--jobs", "1", "--queue", "2", tool=GATED_TOOL,
                    env={"STEMFORGE_TEST_GATE": gate}) as server:
            path = song("queue", 0.5)
            first = server.upload(path)[1]["id"]
            server.wait_job(first, ("running",))
            queued = [server.upload(path)[1]["id"] for _ in range(2)]
            for position, job_id in enumerate(queued, 1):
                job = server.call("GET", "/api/jobs/" + job_id)[1]
                self.assertEqual((job["status"], job["progress"], job["eta_s"], job["queue_position"]),
                                 ("queued", 0, None, position))
            status, headers, data = server.request("POST", "/api/jobs", read(path))
            self.assertEqual((status, data), (429, b'{"error":"the queue is full; try again later"}'))
            self.assertIn("retry-after", headers)
            self.assertEqual(server.call("GET", "/api/jobs/%s/vocals.wav" % first),
                             (409, {"error": "the job is running; its stems come when it is done"}))
            # A queued job deleted makes room; a running one deleted stops its worker.
            self.assertEqual(server.request("DELETE", "/api/jobs/" + queued[0])[0], 204)
            self.assertEqual(server.call("GET", "/api/jobs/" + queued[0])[0], 404)
            late = server.upload(path)
            self.assertEqual(late[0], 202)
            self.assertEqual(server.request("DELETE", "/api/jobs/" + first)[0], 204)
            server.wait_for(lambda: first not in job_folders(server.data), "the deleted job's folder to go")
            open(gate, "w").close()
            for job_id in (queued[1], late[1]["id"]):
                self.assertEqual(server.wait_job(job_id)["status"], "done")
            self.assertEqual(job_folders(server.data), sorted([queued[1], late[1]["id"]]))

    def test_loading(self):
        gate = closed_gate("loading")
        with Server("loading", tool=GATED_TOOL, wait_ready=False,
                    env={"STEMFORGE_TEST_GATE": gate, "STEMFORGE_TEST_GATE_WARMUP": "1"}) as server:
            self.assertEqual(server.call("GET", "/api/health")[1]["status"], "loading")
            status, headers, data = server.request("POST", "/api/jobs", read(song("loading", 0.5)))
            self.assertEqual((status, data), (503, b'{"error":"the models are loading; try again in a moment"}'))
            self.assertEqual(headers["retry-after"], "5")
            open(gate, "w").close()
            server.wait_for(lambda: server.call("GET", "/api/health")[0] == 200, "the models")
            self.assertEqual(server.upload(song("loading", 0.5))[0], 202)

    def test_models_that_do_not_load(self):
        missing = os.path.join(folder("no-models"), "missing")
        with Server("no-models", "--models", missing, model_kind=None, wait_ready=False) as server:
            server.wait_for(lambda: server.call("GET", "/api/health")[1]["status"] == "failed", "the check")
            status, reply = server.upload(song("no-models", 0.5))
            self.assertEqual(status, 503)
            self.assertTrue(reply["error"].startswith("the models did not load: "), reply)
            self.assertIn(missing, reply["error"])
            self.assertIn("the models did not load", server.stderr())

    def test_progress_estimate(self):
        # The tool's own speed figure for this set-up, as a previous run left it.
        with Server("estimate") as server:
            seconds = 20
            path = song("estimate", seconds)
            job = server.separate(path)
            self.assertEqual(job["status"], "done")
            speed = os.path.join(os.path.dirname(server.data), "cache", "stemforge", "speed")
            with open(speed) as f:
                self.assertIn("jobs=1 threads=2 models=" + models(), f.read())
            status, reply = server.upload(path)
            seen = []
            while True:
                job = server.call("GET", "/api/jobs/" + reply["id"])[1]
                if job["status"] == "done":
                    break
                if job["status"] == "running":
                    seen.append((job["progress"], job["eta_s"]))
                time.sleep(0.01)
            self.assertTrue(seen)
            for progress, eta in seen:
                self.assertTrue(0 <= progress < 1)
                self.assertIsNotNone(eta)
            self.assertEqual(sorted(seen, key=lambda p: p[0]), seen)


class Files(ServerCase):
    """Range requests, as players seek."""

    def test_ranges(self):
        with Server("ranges") as server:
            job = server.separate(song("ranges"))
            url = job["stems"]["vocals"]
            whole = server.request("GET", url)[2]
            size = len(whole)
            rows = [
                # Range, status, Content-Range, body
                ("bytes=0-99", 206, "bytes 0-99/%d" % size, whole[:100]),
                ("bytes=1000-", 206, "bytes 1000-%d/%d" % (size - 1, size), whole[1000:]),
                ("bytes=-50", 206, "bytes %d-%d/%d" % (size - 50, size - 1, size), whole[-50:]),
                ("bytes=%d-%d" % (size - 10, size + 100), 206, "bytes %d-%d/%d" % (size - 10, size - 1, size),
                 whole[-10:]),
                ("bytes=%d-" % (size + 10), 416, "bytes */%d" % size, b'{"error":"range not satisfiable"}'),
                ("bytes=abc", 416, None, None),
            ]
            for rng, status, content_range, body in rows:
                with self.subTest(rng):
                    got, headers, data = server.request("GET", url, headers={"Range": rng})
                    self.assertEqual(got, status)
                    if content_range:
                        self.assertEqual(headers["content-range"], content_range)
                    if body:
                        self.assertEqual(data, body)
            self.assertEqual(server.request("GET", url)[1].get("accept-ranges"), "bytes")


class Expiry(ServerCase):
    def test_finished_jobs_expire(self):
        with Server("expiry", "--keep-hours", "0.0005") as server:  # 1.8 s
            job = server.separate(song("expiry", 0.5))
            self.assertEqual(job_folders(server.data), [job["id"]])
            server.wait_for(lambda: server.call("GET", "/api/jobs/" + job["id"])[0] == 404, "expiry", 30)
            # The job leaves the table first; its folder goes right after, outside the lock.
            server.wait_for(lambda: job_folders(server.data) == [], "folder removal", 5)

    def test_leftovers_of_an_earlier_run_go(self):
        data = os.path.join(folder("leftovers"), "data")
        with Server("leftovers") as server:
            job = server.separate(song("leftovers", 0.5))
            server.proc.kill()  # no clean stop: its folder stays
            server.proc.wait()
            server.expected_exit = -9
            self.assertEqual(job_folders(data), [job["id"]])
            os.makedirs(os.path.join(data, "mine"))
        with Server("leftovers-2", "--data", data) as second:
            self.assertEqual(job_folders(data), ["mine"])  # only job folders are removed
            self.assertEqual(second.call("GET", "/api/jobs/" + job["id"])[0], 404)

    def test_one_server_per_folder(self):
        with Server("held") as server:
            r = subprocess.run([os.environ["STEMFORGE_SERVE"], "--port", "0", "--data", server.data,
                                "--tool", TOOL], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, "stemforge-serve: another stemforge-serve uses %s\n" % server.data)


class Safety(ServerCase):
    def test_loopback_by_default(self):
        with Server("loopback") as server:
            self.assertTrue(server.url.startswith("http://127.0.0.1:"), server.url)
            self.assertEqual(server.stderr(), "")

    def test_other_host_warns(self):
        rows = [
            # name, arguments, warned
            ("any address", ["--host", "0.0.0.0"], True),
            ("any address with a token", ["--host", "0.0.0.0", "--token", "t0k"], False),
            ("another loopback address", ["--host", "127.0.0.2"], False),
        ]
        for name, args, warned in rows:
            with self.subTest(name):
                with Server("host", *args) as server:
                    warning = ("stemforge-serve: warning: listening on 0.0.0.0 with no authentication: anyone "
                               "who reaches it can upload and download songs; add --token\n")
                    self.assertEqual(server.stderr(), warning if warned else "")

    def test_address_taken_or_foreign(self):
        with Server("taken") as server:
            rows = [
                (["--port", str(server.port)],
                 "cannot listen on 127.0.0.1 port %d (in use, or not an address of this machine)" % server.port),
                (["--host", "192.0.2.1", "--token", "t"], "cannot listen on 192.0.2.1 (not an address of this machine)"),
            ]
            for args, message in rows:
                with self.subTest(args):
                    r = subprocess.run([os.environ["STEMFORGE_SERVE"], "--port", "0", "--data",
                                        os.path.join(folder("taken"), "other"), "--tool", TOOL] + args,
                                       capture_output=True, text=True, timeout=30)
                    self.assertEqual((r.returncode, r.stderr), (1, "stemforge-serve: %s\n" % message))
            self.assertEqual(server.health()[0], 200)

    def test_token(self):
        with Server("token", "--token", "s3cret-token") as server:
            rows = [
                # name, headers, status
                ("none", {}, 401),
                ("wrong", {"Authorization": "Bearer s3cret-tokem"}, 401),
                ("prefix", {"Authorization": "Bearer s3cret"}, 401),
                ("longer", {"Authorization": "Bearer s3cret-token2"}, 401),
                ("not bearer", {"Authorization": "Basic s3cret-token"}, 401),
                ("empty", {"Authorization": "Bearer "}, 401),
                ("right", {"Authorization": "Bearer s3cret-token"}, 200),
                ("cookie", {"Cookie": "a=b; stemforge_token=s3cret-token"}, 200),
                ("wrong cookie", {"Cookie": "stemforge_token=nope"}, 401),
            ]
            for name, headers, status in rows:
                with self.subTest(name):
                    got, reply_headers, data = server.request("GET", "/api/health", headers=headers)
                    self.assertEqual(got, status, data)
                    if status == 401:
                        self.assertEqual(reply_headers["www-authenticate"], "Bearer")
                        self.assertIn(b"needs its token", data)
            self.assertEqual(server.request("POST", "/api/jobs", read(song("token", 0.5)))[0], 401)
            self.assertEqual(job_folders(server.data), [])
            self.assertEqual(server.request("GET", "/")[0], 200)  # the page asks for the token

    def test_usage(self):
        serve = os.environ["STEMFORGE_SERVE"]
        rows = [
            (["--port", "70000"], "--port takes a whole number from 0 to 65535, not '70000'"),
            (["--max-upload", "12X"], "--max-upload takes a size such as 512M or 1G, not '12X'"),
            (["--keep-hours", "0"], "--keep-hours takes a number of hours above 0, not '0'"),
            (["--max-duration", "-1"], "--max-duration takes a number of minutes above 0, not '-1'"),
            (["--max-disk", "lots"], "--max-disk takes a size such as 512M or 1G, not 'lots'"),
            (["--allow-host", "evil.example:80"], "--allow-host takes a host name without port, not 'evil.example:80'"),
            (["--ffmpeg", "/nonexistent/ffmpeg"], "cannot run the ffmpeg program /nonexistent/ffmpeg"),
            (["--jobs", "0"], "--jobs takes a whole number from 1 to 64, not '0'"),
            (["--bogus"], "unknown option --bogus"),
            (["--tool", "/nonexistent/stemforge"], "cannot run the stemforge tool /nonexistent/stemforge (give --tool)"),
        ]
        for args, message in rows:
            with self.subTest(args):
                r = subprocess.run([serve, "--tool", TOOL] + args, capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.splitlines()[0], "stemforge-serve: " + message)
        r = subprocess.run([serve, "--help"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertIn("--keep-hours H", r.stdout)


if __name__ == "__main__":
    unittest.main()
