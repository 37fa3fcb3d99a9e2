#!/usr/bin/python3
"""A bounded load on stemforge-serve: 48 short uploads, 8 at a time, against two workers and
a queue of 4; a refused client tries again. Every upload must be accepted (and then
separated) or refused with 429; the server's memory stays bounded (its resident size, read
from /proc, grows by less than 96 MB: the songs are streamed to disk, never held); after
every job is deleted nothing is left. Prints its figures: accepted, refused, wall time and
peak memory."""
import os
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from serve_support import STEMS, Server, job_folders, need_programs, read, song

UPLOADS = 48
AT_ONCE = 8
GROWTH_LIMIT_KB = 96 * 1024
ASAN_QUARANTINE_KB = 320 * 1024  # what AddressSanitizer holds back of freed memory, and more
RETRIES = 100


def memory_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Load(unittest.TestCase):
    def setUp(self):
        need_programs(self)

    def test_uploads_at_once(self):
        body = read(song("load", 1.0))
        with Server("load", "--jobs", "2", "--queue", "4") as server:
            start_kb = memory_kb(server.proc.pid, "VmRSS")
            peak = {"kb": start_kb}
            done = threading.Event()

            def watch():  # the resident size while the load runs
                while not done.is_set():
                    peak["kb"] = max(peak["kb"], memory_kb(server.proc.pid, "VmRSS"))
                    time.sleep(0.02)
            watcher = threading.Thread(target=watch)
            watcher.start()

            refusals = []

            def one(i):  # a refused client tries again a little later, as Retry-After asks
                for _ in range(RETRIES):
                    status, reply = server.call("POST", "/api/jobs", body, {"X-Filename": "load %d.mp3" % i})
                    if status != 429:
                        break
                    refusals.append(reply)
                    time.sleep(0.1)
                if status != 202:
                    return status, reply, None
                return status, reply, server.wait_job(reply["id"])

            began = time.monotonic()
            with ThreadPoolExecutor(AT_ONCE) as pool:
                results = list(pool.map(one, range(UPLOADS)))
            wall = time.monotonic() - began
            done.set()
            watcher.join()

            accepted = [r for r in results if r[0] == 202]
            refused = [r for r in results if r[0] == 429]
            self.assertEqual(len(accepted) + len(refused), UPLOADS, [r[:2] for r in results if r[0] not in (202, 429)])
            self.assertTrue(accepted)
            for status, reply, job in accepted:
                self.assertEqual(job["status"], "done", job)
                self.assertEqual(list(job["stems"]), STEMS)
            for reply in refusals:
                self.assertEqual(reply, {"error": "the queue is full; try again later"})
            self.assertEqual(len(job_folders(server.data)), len(accepted))

            for status, reply, job in accepted:
                self.assertEqual(server.request("DELETE", "/api/jobs/" + reply["id"])[0], 204)
            self.assertEqual(job_folders(server.data), [])
            self.assertEqual(os.listdir(server.data), [".lock"])
            high_water = memory_kb(server.proc.pid, "VmHWM")
            with open("/proc/%d/maps" % server.proc.pid) as f:
                sanitized = "libasan" in f.read()
            self.assertLess(high_water - start_kb, GROWTH_LIMIT_KB + (ASAN_QUARANTINE_KB if sanitized else 0))
            self.assertEqual(server.call("GET", "/api/health")[0], 200)
            print("load: %d uploads of %d kB, %d at a time, 2 workers, queue 4: %d accepted and separated, "
                  "%d refused with 429 in the end (%d answers 429 on the way), in %.1f s; server memory %d MB at start, peak %d MB (high-water %d MB)"
                  % (UPLOADS, len(body) // 1024, AT_ONCE, len(accepted), len(refused), len(refusals), wall, start_kb // 1024,
                     peak["kb"] // 1024, high_water // 1024), file=sys.stderr)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
