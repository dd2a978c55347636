#!/usr/bin/python3
"""The host's front page in a real browser: headless Chromium, driven by Selenium, against the built host on an
ephemeral port. Uploads by the picker, a drop and a paste, several at once with progress, refusals in words, the four
forms copied, the list this browser keeps and its forgetting, a delete when the host hands out delete links, the page
without its script, another origin refused, and a phone-sized window; screenshots of the page from the same run.

    tst_page.py --host BRENVAST_HOST [--screenshots DIR]

Exits 77 (skipped) when Chromium, its driver or Selenium is not installed.
"""

import argparse
import base64
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

# Every wait is bounded; a page that does not get there fails the test.
WAIT_SECONDS = 30
MAX_SIZE = 1024 * 1024
ARGS = None


def png(width, height, seed=0, noise=True):
    """A PNG of noise (so that it does not compress: about 3 * width * height bytes), or a soft picture of hills."""
    rows = []
    state = seed * 2654435761 + 1
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            if noise:
                for _ in range(3):
                    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                    row.append(state >> 16 & 0xFF)
                continue
            hill = height * (0.55 + 0.15 * ((x * (seed + 2) // 7 % width) / width - 0.5))
            if y < hill:
                row += bytes([90 + 120 * y // height, 150 + 80 * y // height, 235 - seed * 25 % 60])
            else:
                row += bytes([40 + seed * 30 % 90, 120 + 60 * x // width, 60 + 50 * y // height])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 1))
            + chunk(b"IEND", b""))


class Host:
    """The built host on an ephemeral port, with a data folder of its own; stopped by its own pid."""

    def __init__(self, binary, extra=()):
        self.data = tempfile.mkdtemp(prefix="brenvast-page-")
        self.log = open(os.path.join(self.data, "host.log"), "w+b")
        self.process = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--data", os.path.join(self.data, "images"), "--max-size",
             str(MAX_SIZE), *extra], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT_SECONDS
        self.port = None
        while self.port is None and time.monotonic() < deadline and self.process.poll() is None:
            self.log.seek(0)
            found = re.search(rb"listening on port (\d+)", self.log.read())
            if found:
                self.port = int(found.group(1))
            else:
                time.sleep(0.05)
        if self.port is None:
            self.stop()
            raise RuntimeError("the host did not start")
        self.base = "http://127.0.0.1:%d" % self.port

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.data, ignore_errors=True)

    def stored(self):
        folder = os.path.join(self.data, "images")
        return sorted(name for _, _, names in os.walk(folder) for name in names
                      if not name.startswith(".") and "." in name and not name.endswith(".json"))


def browser(language="zh-CN,zh", size=(1280, 900), script=True):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # The machine's network is closed: without these Chromium waits on, or fails for, services it cannot reach.
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--user-data-dir=" + tempfile.mkdtemp(prefix="brenvast-chromium-"),
                     "--window-size=%d,%d" % size, "--hide-scrollbars", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    prefs = {"intl.accept_languages": language}
    if not script:
        prefs["profile.managed_default_content_settings.javascript"] = 2
    options.add_experimental_option("prefs", prefs)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.set_page_load_timeout(WAIT_SECONDS)
    driver.set_script_timeout(WAIT_SECONDS)
    return driver


def until(driver, condition, what):
    try:
        return WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.05).until(lambda d: condition(d))
    except TimeoutException:
        raise AssertionError("waited in vain for " + what) from None


# Files made in the page itself, from bytes the test hands it, for a drop or a paste.
MAKE_FILES = """
const files = arguments[0].map(([name, type, data]) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    return new File([bytes], name, {type});
});
const transfer = new DataTransfer();
files.forEach((file) => transfer.items.add(file));
"""


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(ARGS.host)
        cls.files = tempfile.mkdtemp(prefix="brenvast-page-files-")
        cls.samples = []
        for index in range(5):
            path = os.path.join(cls.files, "photo-%d.png" % (index + 1))
            with open(path, "wb") as out:
                out.write(png(120 + index, 160, seed=index))  # about 60 KB each
            cls.samples.append(path)
        cls.text = os.path.join(cls.files, "notes.png")
        with open(cls.text, "wb") as out:
            out.write(b"not an image, whatever its name says\n" * 20)
        cls.large = os.path.join(cls.files, "large.png")
        with open(cls.large, "wb") as out:
            out.write(png(640, 640, seed=9))  # past MAX_SIZE
        assert os.path.getsize(cls.large) > MAX_SIZE
        # Pictures for the screenshots.
        cls.pictures = []
        for index in range(3):
            cls.pictures.append(os.path.join(cls.files, "picture-%d.png" % (index + 1)))
            with open(cls.pictures[-1], "wb") as out:
                out.write(png(480, 320, seed=index + 1, noise=False))
        cls.deletes = cls.host_deletes()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        shutil.rmtree(cls.files, ignore_errors=True)

    def setUp(self):
        self.drivers = []

    def tearDown(self):
        for driver in self.drivers:
            driver.quit()

    def open(self, **kwargs):
        driver = browser(**kwargs)
        self.drivers.append(driver)
        driver.get(self.host.base + "/")
        return driver

    def cards(self, driver):
        return driver.find_elements(By.CSS_SELECTOR, "#list > li.card")

    def wait_cards(self, driver, count):
        until(driver, lambda d: len(self.cards(d)) >= count, "%d uploads in the list" % count)
        return self.cards(driver)

    def upload_by_picker(self, driver, paths):
        driver.find_element(By.ID, "file").send_keys("\n".join(paths))

    def test_several_files_by_the_picker_go_up_with_progress(self):
        driver = self.open()
        # A slow link, so that progress can be seen; the page itself records what it shows.
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 20, "downloadThroughput": -1, "uploadThroughput": 120_000})
        driver.execute_script("""
            window.seen = {progress: new Set(), sending: 0};
            new MutationObserver(() => {
                const rows = Array.from(document.querySelectorAll('#queue > li'));
                const sending = rows.filter((row) => /%$/.test(row.querySelector('.state').textContent));
                window.seen.sending = Math.max(window.seen.sending, sending.length);
                rows.forEach((row) => {
                    const value = row.querySelector('progress').value;
                    if (value > 0 && value < 1) window.seen.progress.add(row.querySelector('.name').textContent);
                });
            }).observe(document.getElementById('queue'), {subtree: true, childList: true, characterData: true,
                                                           attributes: true});
        """)
        self.upload_by_picker(driver, self.samples)
        cards = self.wait_cards(driver, len(self.samples))
        seen = driver.execute_script("return {progress: Array.from(window.seen.progress), sending: window.seen.sending}")
        driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        self.assertEqual(len({card.get_attribute("data-link") for card in cards}), len(self.samples))
        for card in cards:
            self.assertIn(card.get_attribute("data-link").rsplit("/", 1)[1], self.host.stored())
        # Two or three at once, never more; each file's own bar moved between empty and full.
        self.assertIn(seen["sending"], (2, 3))
        self.assertEqual(len(seen["progress"]), len(self.samples))
        # Each shows its image and the four forms; the queue is empty once all are up.
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "#queue > li"), [])
        for card in cards:
            link = card.get_attribute("data-link")
            self.assertRegex(link, r"^" + re.escape(self.host.base) + r"/i/[A-Za-z0-9_-]+\.png$")
            values = [field.get_attribute("value") for field in card.find_elements(By.CSS_SELECTOR, ".form input")]
            self.assertEqual(values, [link, "![](%s)" % link, '<img src="%s" alt="">' % link, "[img]%s[/img]" % link])
            image = card.find_element(By.TAG_NAME, "img")
            until(driver, lambda d: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth",
                                                     image), "the thumbnail to load")
            # The thumbnail when the host makes one, else the image itself, scaled down to the card.
            self.assertIn(image.get_attribute("src"), (link, card.get_attribute("data-thumb") or link))
            self.assertLessEqual(image.size["height"], 170)
            # No delete button unless the host handed out a delete link.
            if not self.deletes:
                self.assertEqual(card.find_elements(By.CSS_SELECTOR, "button.delete"), [])

    @classmethod
    def host_deletes(cls):
        """Whether the host's answers carry a delete link."""
        request = urllib.request.Request(cls.host.base + "/api/image.ali", data=b"", method="POST")
        boundary = "brenvastpage"
        with open(cls.samples[0], "rb") as source:
            body = (("--%s\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"a.png\"\r\n"
                     "Content-Type: image/png\r\n\r\n" % boundary).encode() + source.read()
                    + ("\r\n--%s--\r\n" % boundary).encode())
        request.data = body
        request.add_header("Content-Type", "multipart/form-data; boundary=" + boundary)
        with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as reply:
            return "delete" in json.loads(reply.read())

    def test_a_drop_and_a_paste_upload(self):
        driver = self.open()
        dropped = [base64.b64encode(png(40 + index, 30, seed=20 + index)).decode() for index in range(2)]
        driver.execute_script(MAKE_FILES + """
            const form = document.getElementById('upload');
            form.dispatchEvent(new DragEvent('dragenter', {bubbles: true, dataTransfer: transfer}));
            window.overWhileDragging = form.classList.contains('over');
            form.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: transfer}));
        """, [["dropped.png", "image/png", dropped[0]], ["dropped-too.png", "image/png", dropped[1]]])
        self.assertTrue(driver.execute_script("return window.overWhileDragging"))
        self.wait_cards(driver, 2)
        self.assertFalse("over" in driver.find_element(By.ID, "upload").get_attribute("class"))

        # A screenshot pasted anywhere on the page, with the generic name browsers give it.
        pasted = base64.b64encode(png(33, 33, seed=30)).decode()
        driver.execute_script(MAKE_FILES + """
            document.body.dispatchEvent(new ClipboardEvent('paste', {bubbles: true, cancelable: true,
                                                                     clipboardData: transfer}));
        """, [["image.png", "image/png", pasted]])
        cards = self.wait_cards(driver, 3)
        self.assertEqual(cards[0].find_element(By.TAG_NAME, "img").get_attribute("alt")[:3], "粘贴-")
        stored = driver.execute_script("return JSON.parse(localStorage.getItem('brenvast.uploads'))")
        self.assertEqual([entry["link"] for entry in stored], [card.get_attribute("data-link") for card in cards])

    def test_refusals_are_said_in_words_and_can_be_retried(self):
        for language, not_image, too_large in (
                ("zh-CN,zh", "失败: 不是支持的图片", "失败: 文件超过大小限制"),
                ("en-US,en", "Failed: Not an image this host takes (415): 不是支持的图片",
                 "Failed: Too large (413): 文件超过大小限制")):
            with self.subTest(language=language):
                driver = self.open(language=language)
                self.upload_by_picker(driver, [self.text, self.large])
                until(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#queue > li.failed")) == 2,
                      "two refusals")
                states = {row.find_element(By.CLASS_NAME, "name").text: row.find_element(By.CLASS_NAME, "state").text
                          for row in driver.find_elements(By.CSS_SELECTOR, "#queue > li")}
                self.assertTrue(states["notes.png"].startswith(not_image), states)
                self.assertTrue(states["large.png"].startswith(too_large), states)
                # A retry sends it again, and is refused again, in the same words.
                retry = driver.find_element(By.CSS_SELECTOR, "#queue > li.failed .retry")
                retry.click()
                until(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#queue > li.failed .retry")) == 2,
                      "the retried upload to be refused again")
                self.assertEqual(self.cards(driver), [])

    def test_each_form_is_copied(self):
        driver = self.open()
        driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": self.host.base, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        self.upload_by_picker(driver, [self.samples[3]])
        card = self.wait_cards(driver, 1)[0]
        link = card.get_attribute("data-link")
        expected = [link, "![](%s)" % link, '<img src="%s" alt="">' % link, "[img]%s[/img]" % link]
        buttons = card.find_elements(By.CSS_SELECTOR, ".form button")
        self.assertEqual(len(buttons), 4)
        for button, text in zip(buttons, expected):
            button.click()
            until(driver, lambda d: button.text == "已复制", "the copy to be confirmed")
            copied = driver.execute_async_script(
                "navigator.clipboard.readText().then(arguments[0], (e) => arguments[0]('failed: ' + e))")
            self.assertEqual(copied, text)

    def test_the_list_is_kept_newest_first_and_forgotten(self):
        driver = self.open()
        self.upload_by_picker(driver, [self.samples[0]])
        self.wait_cards(driver, 1)
        self.upload_by_picker(driver, [self.samples[4]])
        first = self.wait_cards(driver, 2)
        links = [card.get_attribute("data-link") for card in first]
        driver.refresh()
        kept = self.wait_cards(driver, 2)
        self.assertEqual([card.get_attribute("data-link") for card in kept], links)
        self.assertTrue(driver.find_element(By.ID, "mine").is_displayed())
        # Another browser profile has its own list: nothing of this one.
        other = self.open()
        self.assertFalse(other.find_element(By.ID, "mine").is_displayed())

        driver.find_element(By.ID, "forget").click()
        driver.switch_to.alert.dismiss()
        self.assertEqual(len(self.cards(driver)), 2)
        driver.find_element(By.ID, "forget").click()
        driver.switch_to.alert.accept()
        until(driver, lambda d: not d.find_element(By.ID, "mine").is_displayed(), "the list to go")
        driver.refresh()
        self.assertEqual(self.cards(driver), [])
        self.assertIsNone(driver.execute_script("return localStorage.getItem('brenvast.uploads')"))
        # The images themselves stay.
        with urllib.request.urlopen(links[0], timeout=WAIT_SECONDS) as reply:
            self.assertEqual(reply.status, 200)

    def test_a_delete_through_the_page(self):
        if not self.deletes:
            self.skipTest("this host hands out no delete links")
        driver = self.open()
        # An image of its own, so that this upload is its only claim.
        path = os.path.join(self.files, "deleted.png")
        with open(path, "wb") as out:
            out.write(png(64, 48, seed=50, noise=False))
        self.upload_by_picker(driver, [path])
        card = self.wait_cards(driver, 1)[0]
        link = card.get_attribute("data-link")
        card.find_element(By.CSS_SELECTOR, "button.delete").click()
        driver.switch_to.alert.dismiss()
        self.assertEqual(urllib.request.urlopen(link, timeout=WAIT_SECONDS).status, 200)
        card.find_element(By.CSS_SELECTOR, "button.delete").click()
        driver.switch_to.alert.accept()
        until(driver, lambda d: "removed" in card.get_attribute("class"), "the delete to be done")
        self.assertEqual(card.find_element(By.CLASS_NAME, "said").text, "已删除")
        driver.refresh()
        self.assertNotIn(link, [c.get_attribute("data-link") for c in self.cards(driver)])
        with self.assertRaises(urllib.error.HTTPError) as gone:
            urllib.request.urlopen(link, timeout=WAIT_SECONDS)
        self.assertEqual(gone.exception.code, 404)

    def test_the_page_without_its_script_uploads_one_file(self):
        driver = self.open(script=False)
        self.assertFalse(driver.find_element(By.ID, "mine").is_displayed())
        self.assertEqual(driver.find_element(By.CLASS_NAME, "hint").text, "选择一张图片，再点“上传”。")
        driver.find_element(By.ID, "file").send_keys(self.samples[1])
        driver.find_element(By.ID, "send").click()
        until(driver, lambda d: d.find_elements(By.TAG_NAME, "h1") and d.find_element(By.TAG_NAME, "h1").text
              == "上传成功", "the answer page")
        link = driver.find_element(By.ID, "link").get_attribute("value")
        self.assertRegex(link, r"^" + re.escape(self.host.base) + r"/i/[A-Za-z0-9_-]+\.png$")
        driver.back()
        driver.find_element(By.ID, "file").send_keys(self.text)
        driver.find_element(By.ID, "send").click()
        until(driver, lambda d: d.find_element(By.TAG_NAME, "h1").text == "上传失败", "the refusal page")
        self.assertIn("不是支持的图片", driver.find_element(By.CLASS_NAME, "reason").text)

    def test_another_name_for_the_host_says_where_to_upload(self):
        # localhost reaches the same host, but is another origin to the browser than the public URL.
        driver = browser()
        self.drivers.append(driver)
        driver.get("http://localhost:%d/" % self.host.port)
        notice = until(driver, lambda d: d.find_element(By.ID, "elsewhere") if d.find_element(
            By.ID, "elsewhere").is_displayed() else None, "the notice")
        self.assertEqual(notice.find_element(By.TAG_NAME, "a").get_attribute("href"), self.host.base + "/")
        self.assertNotIn("rich", driver.find_element(By.TAG_NAME, "body").get_attribute("class"))

    def test_a_page_of_another_origin_may_not_upload(self):
        # A page of another site, served on another port, posts a file to the host as a form would and as a script
        # may without reading the answer.
        site = tempfile.mkdtemp(prefix="brenvast-other-site-")
        with open(os.path.join(site, "index.html"), "w") as out:
            out.write('<!doctype html><form method="post" enctype="multipart/form-data" action="%s/api/image.ali">'
                      '<input type="file" name="Filedata" id="file"><button id="send">send</button></form>'
                      % self.host.base)
        other = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "0"], cwd=site,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(re.search(r"port (\d+)", other.stdout.readline()).group(1))
            driver = browser()
            self.drivers.append(driver)
            driver.get("http://127.0.0.1:%d/" % port)
            before = self.host.stored()
            sent = driver.execute_async_script(MAKE_FILES + """
                const done = arguments[arguments.length - 1];
                const data = new FormData();
                data.append('Filedata', transfer.files[0]);
                fetch(arguments[1] + '/api/image.ali', {method: 'POST', mode: 'no-cors', body: data})
                    .then(() => done('sent'), (e) => done('failed: ' + e));
            """, [["a.png", "image/png", base64.b64encode(png(20, 20, seed=40)).decode()]], self.host.base)
            self.assertEqual(sent, "sent")
            driver.find_element(By.ID, "file").send_keys(self.samples[0])
            driver.find_element(By.ID, "send").click()
            until(driver, lambda d: "不接受其他网页的上传" in d.page_source, "the host's refusal")
            self.assertEqual(self.host.stored(), before)
        finally:
            other.terminate()
            other.wait()
            other.stdout.close()
            shutil.rmtree(site, ignore_errors=True)

    def test_the_headers_are_strict(self):
        with urllib.request.urlopen(self.host.base + "/", timeout=WAIT_SECONDS) as reply:
            headers = reply.headers
            page = reply.read().decode()
        # Without Accept-Language, Chinese.
        self.assertIn('<html lang="zh-CN">', page)
        policy = headers["Content-Security-Policy"]
        self.assertIn("default-src 'none'", policy)
        self.assertIn("frame-ancestors 'none'", policy)
        self.assertNotIn("unsafe", policy)
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(headers["Referrer-Policy"], "same-origin")
        # A GET of an upload address changes nothing.
        try:
            urllib.request.urlopen(self.host.base + "/api/image.ali?from=page", timeout=WAIT_SECONDS)
            self.fail("a GET of the upload address was answered 200")
        except urllib.error.HTTPError as refused:
            self.assertEqual(refused.code, 405)

    def test_a_phone_sized_window(self):
        driver = browser()
        self.drivers.append(driver)
        # A window may not be made that narrow on every desktop; the phone's screen is emulated instead.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        driver.get(self.host.base + "/")
        self.upload_by_picker(driver, self.pictures[:2])
        cards = self.wait_cards(driver, 2)
        # One column, nothing wider than the screen.
        self.assertLessEqual(driver.execute_script("return document.documentElement.scrollWidth"), 390)
        self.assertEqual(len({card.location["x"] for card in cards}), 1)
        for card in cards:
            self.assertLessEqual(card.location["x"] + card.size["width"], 390)
        self.screenshot(driver, "page-phone.png")

    def test_the_desktop_page_for_the_docs(self):
        driver = self.open()
        self.upload_by_picker(driver, self.pictures)
        self.wait_cards(driver, 3)
        self.upload_by_picker(driver, [self.text])
        until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#queue > li.failed"), "the refusal")
        self.screenshot(driver, "page.png", whole=True)

    def screenshot(self, driver, name, whole=False):
        if not ARGS.screenshots:
            return
        os.makedirs(ARGS.screenshots, exist_ok=True)
        for image in driver.find_elements(By.CSS_SELECTOR, "#list img"):
            until(driver, lambda d: d.execute_script("return arguments[0].complete", image), "images to load")
        if whole:
            # The whole page, up to a tall screen's height.
            width, height = driver.execute_script(
                "return [window.innerWidth, document.documentElement.scrollHeight]")
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": min(1600, height), "deviceScaleFactor": 1, "mobile": False})
        driver.save_screenshot(os.path.join(ARGS.screenshots, name))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--screenshots")
    ARGS, rest = parser.parse_known_args()
    if not (CHROMIUM and DRIVER and webdriver):
        print("skipped: chromium, chromium-driver or python3-selenium is not installed")
        return 77
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
