#!/usr/bin/python3
"""The account part of the front page in a real browser (headless Chromium, Selenium), against the built host with
logins: log in without the page keeping the password, upload, see the upload in the account's list from a second
browser profile after logging in there, delete it there, and make and revoke a token.

    tst_account.py --host BRENVAST_HOST

Exits 77 (skipped) when Chromium, its driver or Selenium is not installed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tst_page  # noqa: E402  (its host, browser and waits)
from tst_page import Host, browser, png, until  # noqa: E402

try:
    from selenium.webdriver.common.by import By
except ImportError:
    By = None

ARGS = None
PASSWORD = "alice's secret"


class AccountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="brenvast-account-files-")
        users = os.path.join(cls.files, "users")
        hashed = subprocess.run(["openssl", "passwd", "-6", "-salt", "accounttest", PASSWORD], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(users, "w") as out:
            out.write("alice:" + hashed + "\n")
        cls.host = Host(ARGS.host, ["--users", users])
        cls.sample = os.path.join(cls.files, "photo.png")
        with open(cls.sample, "wb") as out:
            out.write(png(120, 160, seed=3))

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        shutil.rmtree(cls.files, ignore_errors=True)

    def open(self):
        driver = browser()
        self.addCleanup(driver.quit)
        driver.get(self.host.base + "/")
        return driver

    def log_in(self, driver):
        form = until(driver, lambda d: d.find_elements(By.ID, "login"), "the login form")[0]
        form.find_element(By.NAME, "user").send_keys("alice")
        form.find_element(By.NAME, "password").send_keys(PASSWORD)
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        until(driver, lambda d: d.find_elements(By.ID, "logout"), "the account after logging in")

    def account_uploads(self, driver):
        return driver.find_elements(By.CSS_SELECTOR, "#account-list > li.account-upload")

    def test_an_upload_is_seen_and_deleted_from_a_second_profile(self):
        first = self.open()
        self.log_in(first)
        # The password is nowhere the page can read it again, nor is the session.
        self.assertNotIn("brenvast_session", first.execute_script("return document.cookie"))
        kept = first.execute_script("return JSON.stringify(Object.assign({}, localStorage))")
        self.assertNotIn(PASSWORD, kept)
        first.find_element(By.ID, "file").send_keys(self.sample)
        until(first, lambda d: d.find_elements(By.CSS_SELECTOR, "#list > li.card"), "the upload's card")
        until(first, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#list > li.card a[href*='/i/']")) > 0,
              "the upload's link")

        second = self.open()
        self.log_in(second)
        until(second, lambda d: len(self.account_uploads(d)) == 1, "the upload in the account's list")
        self.assertEqual(second.find_element(By.ID, "mine").value_of_css_property("display"), "none")
        link = self.account_uploads(second)[0].find_element(By.TAG_NAME, "a").get_attribute("href")
        self.assertIn("/i/", link)
        # A thumbnail, not the original.
        self.assertIn("/thumb/", self.account_uploads(second)[0].find_element(By.TAG_NAME, "img").get_attribute("src"))
        self.account_uploads(second)[0].find_element(By.CSS_SELECTOR, "button.remove").click()
        second.switch_to.alert.accept()
        until(second, lambda d: d.find_elements(By.CSS_SELECTOR, "#account-list > li.removed"), "the delete")
        self.assertEqual(self.host.stored(), [])
        second.refresh()
        until(second, lambda d: d.find_elements(By.ID, "logout"), "the account again")
        until(second, lambda d: d.find_elements(By.CSS_SELECTOR, "#account-list > li.note"), "an empty list")
        self.assertEqual(self.account_uploads(second), [])

        # Logging out in one profile leaves the other logged in.
        second.find_element(By.ID, "logout").click()
        until(second, lambda d: d.find_elements(By.ID, "login"), "the login form after logging out")
        first.refresh()
        until(first, lambda d: d.find_elements(By.ID, "logout"), "the first profile still logged in")

    def test_a_token_is_made_shown_once_and_revoked(self):
        driver = self.open()
        self.log_in(driver)
        driver.find_element(By.NAME, "token-name").send_keys("laptop")
        driver.find_element(By.CSS_SELECTOR, "#make-token button[type=submit]").click()
        shown = until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#new-token input"), "the new token")[0]
        self.assertTrue(shown.get_attribute("value").startswith("bvt_"))
        until(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#token-list > li.token")) == 1, "the token")
        driver.find_element(By.CSS_SELECTOR, "#token-list button.revoke").click()
        until(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#token-list > li.token")) == 0,
              "the token revoked")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    ARGS, rest = parser.parse_known_args()
    tst_page.ARGS = ARGS
    if not (tst_page.CHROMIUM and tst_page.DRIVER and tst_page.webdriver):
        print("skipped: chromium, chromium-driver or python3-selenium is not installed")
        return 77
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
