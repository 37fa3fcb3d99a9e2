#!/usr/bin/python3
"""The page in a real browser: headless Chromium driven through Selenium uploads a short song,
waits for its stems, plays them and checks that their positions advance together, mutes one,
downloads one, and saves a screenshot ($STEMFORGE_SCREENSHOT); and, against a server with a
token, that the page asks for it once and its audio then loads.

Needs Debian's chromium, chromium-driver and python3-selenium, which scripts/setup installs;
without them it fails, saying so (configure with -DSTEMFORGE_TEST_BROWSER=OFF to leave it
out). The song is the
first seconds of the sample of scripts/fetch-sample, else a made-up one; the models are the
fixture models, or those of $STEMFORGE_SERVE_MODELS (for a screenshot of real stems)."""
import functools
import http.server
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import zipfile
import zlib

from serve_support import (FFMPEG, GATED_TOOL, HERE, STEMS, Server, closed_gate, folder, job_folders,
                           need_programs, song)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None

SEGMENT_S = 8
SAMPLE_SCRIPT = os.path.join(HERE, "..", "..", "..", "scripts", "fetch-sample")


def short_song():
    """(path, what it is): eight seconds of a real recording when one can be had."""
    path = os.path.join(folder("browser"), "Sectoid - Metal madness.flac")
    if os.path.exists(path):
        return path, "the sample"
    sample = subprocess.run([SAMPLE_SCRIPT], capture_output=True, text=True)
    if sample.returncode == 0 and sample.stdout.strip():
        subprocess.run([FFMPEG, "-v", "error", "-y", "-ss", "40", "-t", str(SEGMENT_S), "-i", sample.stdout.strip(),
                        path], check=True)
        return path, "the sample"
    print("browser test: no sample (%s); a made-up song instead" % sample.stderr.strip(), file=sys.stderr)
    return song("browser", SEGMENT_S), "a made-up song"


def browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-proxy-server", "--autoplay-policy=no-user-gesture-required", "--mute-audio",
                 "--window-size=1100,820", "--user-data-dir=" + tempfile.mkdtemp(prefix="profile-", dir=folder("browser"))]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver


class Page(unittest.TestCase):
    def setUp(self):
        need_programs(self)

    def test_upload_play_mute_download(self):
        path, what = short_song()
        downloads = folder("browser", "downloads")
        for f in os.listdir(downloads):
            os.remove(os.path.join(downloads, f))
        models = os.environ.get("STEMFORGE_SERVE_MODELS")
        args = ("--models", models) if models else ()
        with Server("browser-server", *args, model_kind=None if models else "gain:0.5") as server:
            driver = browser(downloads)
            try:
                self.run_page(driver, server, path, downloads)
            finally:
                driver.quit()
        print("browser test: %s, %d s, separated, played, muted and downloaded" % (what, SEGMENT_S))

    def test_keyboard_reaches_the_upload(self):
        with Server("browser-keys") as server:
            driver = browser(folder("browser", "downloads"))
            try:
                driver.get(server.url)
                ActionChains(driver).send_keys(Keys.TAB).perform()
                self.assertEqual(driver.execute_script("return document.activeElement.id"), "file")
            finally:
                driver.quit()

    def test_full_queue_retried(self):
        """A 429 is tried again after the Retry-After the server sends."""
        gate = closed_gate("browser")
        with Server("browser-queue", "--jobs", "1", "--queue", "1", tool=GATED_TOOL,
                    env={"STEMFORGE_TEST_GATE": gate}) as server:
            first = server.upload(song("browser-queue", 0.5))[1]["id"]
            server.wait_job(first, ("running",))
            second = server.upload(song("browser-queue", 0.5))[1]["id"]
            driver = browser(folder("browser", "downloads"))
            try:
                wait = WebDriverWait(driver, 60, poll_frequency=0.1)
                driver.get(server.url)
                driver.find_element(By.ID, "file").send_keys(os.path.abspath(song("browser-queue", 0.5)))
                wait.until(lambda d: "the queue is full; trying again in" in d.find_element(By.ID, "state").text)
                self.assertEqual(server.request("DELETE", "/api/jobs/" + second)[0], 204)
                open(gate, "w").close()
                try:
                    wait.until(lambda d: d.find_element(By.ID, "player").is_displayed())
                except TimeoutException:
                    self.fail("no player after the retry; the page says %r; the first job %r; its console: %s" % (
                        driver.find_element(By.ID, "state").text, server.request("GET", "/api/jobs/" + first),
                        driver.get_log("browser")))
            finally:
                driver.quit()

    def test_other_page_cannot_start_jobs(self):
        """A page of another origin (another port of this machine) posts to the server in the
        ways a page may without asking: a form, and fetch without CORS; no job starts."""
        with Server("browser-sites") as server:
            site = folder("browser", "other-site")
            with open(os.path.join(site, "index.html"), "w") as f:
                f.write("""<!doctype html><title>other</title>
<form id="f" method="post" enctype="text/plain" action="%(url)sapi/jobs" target="sink">
<input name="a" value="b"></form><iframe name="sink"></iframe>
<script>
fetch("%(url)sapi/jobs", {method: "POST", mode: "no-cors", body: "x", headers: {"Content-Type": "text/plain"}})
  .finally(() => { document.getElementById("f").submit(); document.title = "sent"; });
</script>""" % {"url": server.url})
            handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=site)
            other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
            threading.Thread(target=other.serve_forever, daemon=True).start()
            driver = browser(folder("browser", "downloads"))
            try:
                driver.get("http://127.0.0.1:%d/" % other.server_address[1])
                WebDriverWait(driver, 30).until(lambda d: d.title == "sent")
                time.sleep(1)
            finally:
                driver.quit()
                other.shutdown()
            self.assertEqual(job_folders(server.data), [])

    def test_token_asked_once(self):
        path, _ = short_song()
        with Server("browser-token", "--token", "page-s3cret") as server:
            driver = browser(folder("browser", "downloads"))
            try:
                wait = WebDriverWait(driver, 180, poll_frequency=0.1)
                driver.get(server.url)
                alert = wait.until(lambda d: d.switch_to.alert)
                alert.send_keys("page-s3cret")
                alert.accept()
                driver.find_element(By.ID, "file").send_keys(os.path.abspath(path))
                wait.until(lambda d: d.find_element(By.ID, "player").is_displayed())
                # The audio elements send no header of their own: the cookie carries the token.
                wait.until(lambda d: d.execute_script(
                    "return [...document.querySelectorAll('audio')].every(a => a.readyState >= 3)"))
                self.assertEqual(driver.find_element(By.ID, "error").is_displayed(), False)
            finally:
                driver.quit()

    def check_keyboard_and_labels(self, driver, song_name):
        """Space plays and pauses; every control says what it does; the song's name shows."""
        paused = "return document.getElementById('audio-vocals').paused"
        was = driver.execute_script(paused)
        driver.execute_script("document.activeElement.blur()")
        for _ in range(2):
            ActionChains(driver).send_keys(Keys.SPACE).perform()
            self.assertEqual(driver.execute_script(paused), not was)
            was = not was
        unlabelled = driver.execute_script("""
            return [...document.querySelectorAll('button, a, input, select')].filter(e => e.getClientRects().length)
              .map(e => e.getAttribute('aria-label') || (e.labels && e.labels[0] && e.labels[0].textContent)
                        || e.textContent || e.id).filter(name => !/[a-z]{3}/i.test(name || ''))""")
        self.assertEqual(unlabelled, [])
        name = driver.find_element(By.ID, "player-name")
        self.assertEqual((name.text, name.is_displayed()), (song_name, True))

    def check_zip(self, driver, wait, downloads, song_name):
        """The ZIP of the chosen stems (drums left out) in the chosen format (flac)."""
        driver.find_element(By.CSS_SELECTOR, ".stem[data-stem=drums] .chosen").click()
        driver.find_element(By.ID, "get-all").click()
        target = os.path.join(downloads, song_name + "_stems.zip")
        wait.until(lambda d: os.path.exists(target) and zipfile.is_zipfile(target))
        with zipfile.ZipFile(target) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), ["%s_%s.flac" % (song_name, s) for s in ("vocals", "other", "bass")])
        driver.find_element(By.CSS_SELECTOR, ".stem[data-stem=drums] .chosen").click()

    def check_address_and_recent(self, driver, wait, server, song_name):
        """The job's address survives a reload; the song is listed, with its state, once the
        page goes back to the upload, and its delete button removes it from the server."""
        job_id = driver.current_url.split("#job=", 1)[1]
        self.assertRegex(job_id, "^[0-9a-f]{32}$")
        driver.refresh()
        wait.until(lambda d: d.find_element(By.ID, "player").is_displayed())
        self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, ".stem")), 4)
        driver.find_element(By.ID, "again").click()
        item = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#recent-list li[data-job='%s']" % job_id))
        self.assertEqual(item.find_element(By.CSS_SELECTOR, ".state").text, "done")
        self.assertEqual(item.find_element(By.TAG_NAME, "a").text, song_name)
        item.find_element(By.CSS_SELECTOR, "button.delete").click()
        wait.until(lambda d: server.call("GET", "/api/jobs/" + job_id)[0] == 404)
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "#recent-list li"))

    def check_screenshot(self, driver, shot):
        """The picture shows the finished job: each stem's row on screen, its waveform drawn."""
        width, height, rows, bpp = png_pixels(shot)
        scale = width / driver.execute_script("return window.innerWidth")
        background = bytes(int(driver.execute_script(
            "return getComputedStyle(document.documentElement).getPropertyValue('--bg')").strip()[i:i + 2], 16)
            for i in (1, 3, 5))
        for row in driver.find_elements(By.CSS_SELECTOR, ".stem"):
            stem = row.get_attribute("data-stem")
            box = row.find_element(By.TAG_NAME, "canvas").rect
            with self.subTest("screenshot row " + stem):
                self.assertLessEqual((box["y"] + box["height"]) * scale, height, "the row is below the picture")
                drawn = 0
                for y in range(int(box["y"] * scale) + 2, int((box["y"] + box["height"]) * scale) - 2):
                    line = rows[y]
                    for x in range(int(box["x"] * scale) + 2, int((box["x"] + box["width"]) * scale) - 2, 3):
                        pixel = line[x * bpp:x * bpp + 3]
                        drawn += max(abs(a - b) for a, b in zip(pixel, background)) > 40
                self.assertGreater(drawn, 200, "no waveform in the picture of the %s row" % stem)

    def run_page(self, driver, server, path, downloads):
        wait = WebDriverWait(driver, 180, poll_frequency=0.1)
        driver.get(server.url)
        self.assertEqual(driver.title, "stemforge")
        driver.find_element(By.ID, "file").send_keys(os.path.abspath(path))
        wait.until(lambda d: d.find_element(By.ID, "player").is_displayed())
        rows = driver.find_elements(By.CSS_SELECTOR, ".stem")
        self.assertEqual([r.get_attribute("data-stem") for r in rows], STEMS[:4])  # the instrumental has no row
        wait.until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('audio')].every(a => a.readyState >= 3)"))
        sources = driver.execute_script("return [...document.querySelectorAll('audio')].map(a => a.currentSrc)")
        self.assertTrue(all(src.endswith(".mp3") for src in sources), sources)  # the previews, not the WAVs

        positions = "return [...document.querySelectorAll('audio')].map(a => a.currentTime)"
        driver.find_element(By.ID, "play").click()
        wait.until(lambda d: min(d.execute_script(positions)) > 0.5)
        first = driver.execute_script(positions)
        time.sleep(1.0)
        second = driver.execute_script(positions)
        for a, b in zip(first, second):
            self.assertGreater(b, a + 0.3, (first, second))  # every stem plays on
        self.assertLess(max(second) - min(second), 0.15, second)  # and together
        self.assertTrue(driver.execute_script("return !document.getElementById('audio-vocals').paused"))

        muted = "return [...document.querySelectorAll('audio')].map(a => a.muted)"
        rows = STEMS[:4]  # one audio element per row, in the rows' order
        driver.find_element(By.CSS_SELECTOR, ".stem[data-stem=drums] .mute").click()
        self.assertEqual(driver.execute_script(muted), [s == "drums" for s in rows])
        driver.find_element(By.CSS_SELECTOR, ".stem[data-stem=drums] .mute").click()
        driver.find_element(By.ID, "karaoke").click()
        self.assertEqual(driver.execute_script(muted), [s == "vocals" for s in rows])
        driver.find_element(By.ID, "acapella").click()
        self.assertEqual(driver.execute_script(muted), [s != "vocals" for s in rows])
        driver.find_element(By.ID, "all").click()
        self.assertEqual(driver.execute_script(muted), [False] * len(rows))
        third = driver.execute_script(positions)
        self.assertLess(max(third) - min(third), 0.15, third)

        Select(driver.find_element(By.ID, "format")).select_by_visible_text("flac")
        link = driver.find_element(By.CSS_SELECTOR, ".stem[data-stem=bass] .download")
        href = link.get_attribute("href")
        link.click()
        name = os.path.splitext(os.path.basename(path))[0] + "_bass.flac"
        target = os.path.join(downloads, name)
        wait.until(lambda d: os.path.exists(target) and os.path.getsize(target) > 0)
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(href) as r:
            self.assertEqual(open(target, "rb").read(), r.read())
        self.assertEqual(open(target, "rb").read(4), b"fLaC")

        song_name = os.path.splitext(os.path.basename(path))[0]
        self.check_keyboard_and_labels(driver, song_name)
        self.check_zip(driver, wait, downloads, song_name)

        driver.execute_script("document.getElementById('play').click()")  # pause for the picture
        driver.execute_script("window.scrollTo(0, 0)")
        time.sleep(0.3)
        shot = os.environ.get("STEMFORGE_SCREENSHOT", os.path.join(folder("browser"), "serve-page.png"))
        if os.path.exists(shot):
            os.remove(shot)
        driver.save_screenshot(shot)
        print("browser test: screenshot in " + shot)
        self.check_screenshot(driver, shot)
        self.check_address_and_recent(driver, wait, server, song_name)
        problems = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(problems, [])  # nothing refused by the page's own policy, no script errors


def png_pixels(path):
    """(width, height, rows of RGB(A) tuples' bytes, bytes per pixel) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
        elif kind == b"IDAT":
            idat += chunk
        at += 12 + length
    assert depth == 8 and colour in (2, 6), "a PNG of depth %d, colour type %d" % (depth, colour)
    bpp = 3 if colour == 2 else 4
    raw, stride, rows, prior = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, corner = prior[i], prior[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(line))
        prior = line
    return width, height, rows, bpp


if __name__ == "__main__":
    missing = [name for name, ok in (("chromium", CHROMIUM), ("chromedriver (chromium-driver)", DRIVER),
                                     ("python3-selenium", webdriver)) if not ok]
    if missing:
        print("browser test failed: %s missing (scripts/setup installs them; configure with "
              "-DSTEMFORGE_TEST_BROWSER=OFF to leave this test out)" % ", ".join(missing), file=sys.stderr)
        sys.exit(1)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
