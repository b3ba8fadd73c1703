#!/usr/bin/python3
"""The web panel in a real browser (headless Chromium) and over raw HTTPS,
against a real nimbard and quorin-web; results checked with dig and in the
settings file.

    browser_test.py [--nimbard PATH] [--quorin-web PATH] [unittest arguments]

Everything skips without root, Chromium, chromedriver or selenium."""
import argparse
import os
import re
import stat
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_fixture  # noqa: E402
from web_fixture import ADMIN, DEAD_FORWARDER, DOMAIN, VIEWER  # noqa: E402

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:  # setUpModule skips every test then
    By = Select = None

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PATHS = {
    "nimbard": os.environ.get("VELTRIN_NIMBARD", os.path.join(ROOT, "build", "nimbard")),
    "quorin_web": os.environ.get("VELTRIN_QUORIN_WEB", os.path.join(ROOT, "build", "quorin-web")),
}

# Field ids the pages may use for the second forwarder row.
DNS2_FIELD_IDS = ("DNS2", "dns2")
PAGE_SECONDS = 10

FIXTURE = None
DRIVER = None


def setUpModule():
    global FIXTURE, DRIVER
    reason = web_fixture.browser_missing()
    if reason:
        raise unittest.SkipTest(reason)
    FIXTURE = web_fixture.WebFixture(PATHS["nimbard"], PATHS["quorin_web"]).start()
    try:
        DRIVER = web_fixture.open_browser()
    except Exception:
        FIXTURE.cleanup()
        raise


def tearDownModule():
    if DRIVER is not None:
        web_fixture.close_browser(DRIVER)
    if FIXTURE is not None:
        FIXTURE.cleanup()


def wait_until(condition, seconds=PAGE_SECONDS):
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(0.2)


class PanelCase(unittest.TestCase):
    def setUp(self):
        self.fixture = FIXTURE
        self.driver = DRIVER
        self.driver.delete_all_cookies()

    def login(self, account):
        web_fixture.browser_login(self.driver, self.fixture, *account)
        self.assertTrue(wait_until(lambda: "/login" not in self.driver.current_url), "still on the login page")

    def open(self, path):
        self.driver.get(self.fixture.base_url() + path)
        self.assertNotIn("/login", self.driver.current_url, "the session was not kept for " + path)

    def find(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def fill(self, name, value):
        field = self.driver.find_element(By.ID, name)
        self.assertEqual(field.get_attribute("name"), name)
        if field.tag_name == "select":
            choice = Select(field)
            values = [o.get_attribute("value") for o in choice.options]
            if value in values:
                choice.select_by_value(value)
            else:
                choice.select_by_visible_text(value)
        else:
            field.clear()
            field.send_keys(value)

    def save(self):
        """Clicks the form's save button; True when the change went through
        (the page it leads to says done), False when the form came back."""
        web_fixture.click_and_wait(self.driver, self.driver.find_element(By.ID, "save"))
        return "done=1" in self.driver.current_url and bool(self.find("#done"))

    def rows_named(self, name):
        # The row may carry the name as typed, relative with its dot or whole.
        names = (name, name + ".", name + "." + DOMAIN, name + "." + DOMAIN + ".")
        return self.find(", ".join('tr[data-name="%s"]' % n for n in names))


class LoginTest(PanelCase):
    def test_admin_logs_in_to_the_records_list(self):
        web_fixture.browser_login(self.driver, self.fixture, ADMIN[0], "wrong")
        self.assertTrue(self.find("#login-error"), "a wrong password shows no error")
        self.assertIn("/login", self.driver.current_url)
        self.login(ADMIN)
        self.assertTrue(self.driver.current_url.endswith("/records"), self.driver.current_url)
        table = self.driver.find_element(By.ID, "records")
        self.assertIn("192.168.1.10", table.text)

    def test_five_failures_hold_the_next_login_back_until_the_wait_is_over(self):
        self.fixture.login(*ADMIN)  # a success clears failures counted before
        for attempt in range(5):
            reply = self.fixture.request("POST", "/login", {"user": ADMIN[0], "password": "wrong-%d" % attempt})
            self.assertEqual(reply.status, 401, "attempt %d" % (attempt + 1))
        right = {"user": ADMIN[0], "password": ADMIN[1]}
        held = self.fixture.request("POST", "/login", right)
        self.assertEqual(held.status, 429, "the right password went through at once")
        self.assertIsNone(held.header("Set-Cookie"))
        wait = int(held.header("Retry-After"))
        message = re.search(r'<p class="error" id="login-error">([^<]*)</p>', held.body)
        self.assertTrue(message and re.search(r"\b%d\b" % wait, message.group(1)), "no wait shown: " + held.body)
        self.assertTrue(1 <= wait <= 60, wait)
        time.sleep(wait + 0.5)
        self.assertEqual(self.fixture.request("POST", "/login", right).status, 303)


class RecordTest(PanelCase):
    def add_record(self, name, data):
        self.open("/records/add")
        self.fill("name", name)
        self.fill("type", "A")
        self.fill("data", data)
        self.fill("ttl", "300")
        return self.save()

    def test_added_host_is_answered_and_gone_after_removal(self):
        self.login(ADMIN)
        self.assertTrue(self.add_record("webtest", "192.168.1.77"), "the add form was refused")
        self.assertTrue(self.driver.current_url.endswith("/records?done=1"), self.driver.current_url)
        answer = self.fixture.wait_dig("webtest." + DOMAIN, lambda a: a)
        self.assertEqual(answer, ["192.168.1.77"])
        rows = self.rows_named("webtest")
        self.assertEqual(len(rows), 1, "no single row for the new host")
        web_fixture.click_and_wait(self.driver, rows[0].find_element(By.CSS_SELECTOR, ".remove"))
        self.assertTrue(wait_until(lambda: "done=1" in self.driver.current_url and not self.rows_named("webtest")))
        self.assertEqual(self.fixture.wait_dig("webtest." + DOMAIN, lambda a: not a), [])
        self.assertEqual(self.fixture.dig("pc." + DOMAIN), ["192.168.1.10"], "another host went with it")

    def test_bad_address_is_refused_next_to_its_field(self):
        self.login(ADMIN)
        for data in ("192.168.1.300", "0.0.0.0", "pc"):
            with self.subTest(data=data):
                self.assertFalse(self.add_record("badhost", data))
                self.assertTrue(self.find("p.error#data-error"), "no error next to the address")
                self.assertEqual(self.fixture.dig("badhost." + DOMAIN), [])


class SettingsTest(PanelCase):
    def dns2_field(self):
        for name in DNS2_FIELD_IDS:
            if self.find("#" + name):
                return name
        self.fail("no DNS2 field on /preferences")

    def test_second_forwarder_is_written_to_the_settings_file(self):
        self.login(ADMIN)
        self.open("/preferences")
        field = self.dns2_field()
        self.fill(field, "300.1.1.1")
        self.assertFalse(self.save())
        self.assertTrue(self.find("p.error#%s-error" % field))
        self.assertNotIn("DNS2=", self.fixture.settings_text())

        self.open("/preferences")
        # Loopback: the server may ask it, and no question leaves the host.
        self.fill(field, "127.0.0.10")
        self.assertTrue(self.save(), "the preferences were refused")
        text = wait_until(lambda: "DNS2=127.0.0.10" in self.fixture.settings_text() and self.fixture.settings_text())
        self.assertTrue(text, self.fixture.settings_text())
        self.assertIn("DNS1=" + DEAD_FORWARDER, text, "the first forwarder was lost")
        self.assertIn("[WebLogins]", text, "the logins were lost")


class BlockTest(PanelCase):
    def test_blocked_domain_is_answered_with_the_block_address(self):
        self.assertNotIn("127.0.0.1", self.fixture.dig("ads.example.test"))
        self.login(ADMIN)
        self.open("/blocks/add")
        self.fill("domain", "ads.example.test")
        self.assertTrue(self.save(), "the block was refused")
        self.assertIn("ads.example.test", self.driver.find_element(By.TAG_NAME, "main").text)
        # BlockIP's default, answered without the forwarder (BlockBeforeForward=1).
        for name in ("ads.example.test", "x.ads.example.test"):
            with self.subTest(name=name):
                self.assertEqual(self.fixture.wait_dig(name, lambda a: a), ["127.0.0.1"])
        self.assertEqual(self.fixture.dig("pc." + DOMAIN), ["192.168.1.10"])


class LogTest(PanelCase):
    def test_log_page_shows_a_query_line(self):
        probe = "logprobe-%d.%s" % (os.getpid(), DOMAIN)
        self.fixture.dig(probe)
        self.login(ADMIN)

        def query_line():
            self.open("/log")
            text = self.driver.find_element(By.TAG_NAME, "main").text
            if probe not in text:
                # A page that lists the files first: open the newest.
                links = [a for a in self.find("main a") if re.search(r"dns\d+\.log", a.text)]
                if links:
                    web_fixture.click_and_wait(self.driver, links[-1])
                    text = self.driver.find_element(By.TAG_NAME, "main").text
            return next((line for line in text.splitlines() if probe in line and "query" in line), None)

        self.assertTrue(wait_until(query_line), "no query line for %s in %s" % (probe, self.fixture.log_files()))


class ViewModeTest(PanelCase):
    def test_viewer_sees_pages_without_change_controls(self):
        self.login(VIEWER)
        for path in ("/records", "/blocks", "/preferences", "/cache", "/domain", "/access", "/log"):
            with self.subTest(path=path):
                self.open(path)
                self.assertTrue(self.find("h1"), "no page")
                posts = [f.get_attribute("action") for f in self.find("form") if f.get_attribute("method") == "post"]
                self.assertEqual([urllib.parse.urlsplit(a).path for a in posts], ["/logout"])
                self.assertEqual(self.find("#add"), [])
                self.assertEqual(self.find(".remove"), [])

    def test_changes_without_a_valid_session_or_token_are_refused(self):
        admin_cookie, admin_token = self.fixture.login(*ADMIN)
        other_cookie, other_token = self.fixture.login(*ADMIN)
        viewer_cookie, viewer_token = self.fixture.login(*VIEWER)
        old_cookie, old_token = self.fixture.login(*ADMIN)
        out = self.fixture.request("POST", "/logout", {"csrf": old_token}, cookie=old_cookie)
        self.assertEqual(out.status, 303)
        self.assertEqual(self.fixture.request("GET", "/records", cookie=old_cookie).status, 303)

        form = {"name": "csrfprobe", "type": "A", "data": "192.168.1.78", "ttl": "300"}
        cases = {
            "no token": (admin_cookie, None),
            "empty token": (admin_cookie, ""),
            "token of another session": (admin_cookie, other_token),
            "logged-out session replayed": (old_cookie, old_token),
            "viewer with its own token": (viewer_cookie, viewer_token),
            "no cookie": (None, admin_token),
        }
        for case, (cookie, token) in cases.items():
            with self.subTest(case=case):
                fields = dict(form) if token is None else dict(form, csrf=token)
                reply = self.fixture.request("POST", "/records/add", fields, cookie=cookie)
                self.assertEqual(reply.status, 403)
        self.assertEqual(self.fixture.dig("csrfprobe." + DOMAIN), [])
        listing = self.fixture.request("GET", "/records", cookie=admin_cookie).body
        self.assertNotIn("csrfprobe", listing)
        # The same form with the session's token does change: the refusals were the checks.
        done = self.fixture.request("POST", "/records/add", dict(form, csrf=admin_token), cookie=admin_cookie)
        self.assertEqual(done.status, 303, done.body[-500:])
        self.assertEqual(self.fixture.wait_dig("csrfprobe." + DOMAIN, lambda a: a), ["192.168.1.78"])


class TransportTest(PanelCase):
    def s_client(self, *flags):
        return subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.fixture.web_port] + list(flags),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=20,
        )

    def test_only_tls_1_2_and_later_are_spoken(self):
        # SECLEVEL=0 lets this client offer TLS 1.1 at all: a refusal is the panel's.
        cases = ((["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False), (["-tls1_2"], True), (["-tls1_3"], True))
        for flags, ok in cases:
            with self.subTest(version=flags[0]):
                r = self.s_client(*flags)
                self.assertEqual(r.returncode == 0, ok, r.stdout[-800:] + r.stderr[-800:])

    def test_plain_http_gets_no_http_answer(self):
        r = subprocess.run(
            ["curl", "-s", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
             "http://127.0.0.1:%d/records" % self.fixture.web_port],
            capture_output=True,
            text=True,
            timeout=15,
        )
        code, _, location = r.stdout.partition(" ")
        if code != "000":
            self.assertIn(code, ("301", "302", "307", "308"), "plain HTTP was answered")
            self.assertTrue(location.startswith("https://"), location)
        else:
            self.assertNotEqual(r.returncode, 0)

    def test_certificate_is_made_once_and_its_fingerprint_logged(self):
        def pem_files(marker):
            found = []
            for name in os.listdir(self.fixture.dir):
                path = self.fixture.path(name)
                if os.path.isfile(path):
                    with open(path, errors="replace") as f:
                        if marker in f.read():
                            found.append(path)
            return found

        certificates = pem_files("BEGIN CERTIFICATE")
        self.assertEqual(len(certificates), 1, certificates)
        keys = pem_files("PRIVATE KEY")
        self.assertEqual(len(keys), 1, keys)
        self.assertEqual(stat.S_IMODE(os.stat(keys[0]).st_mode) & 0o077, 0, "the key is open to others")
        with open(certificates[0]) as f:
            pem = f.read()
        shown = subprocess.run(
            ["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-subject", "-issuer", "-in", certificates[0]],
            capture_output=True, text=True, check=True, timeout=15,
        ).stdout
        fields = dict(line.split("=", 1) for line in shown.splitlines())
        fingerprint = fields["sha256 Fingerprint"].replace(":", "").upper()
        self.assertEqual(fields["subject"], fields["issuer"], "not self-signed")

        def lines_with_fingerprint(text):
            return [line for line in text.splitlines() if fingerprint in line.replace(":", "").upper()]

        # quorin-web.1.err: the run the fixture started first, which made it.
        with open(self.fixture.path("quorin-web.1.err")) as f:
            first = f.read()
        self.assertTrue(lines_with_fingerprint(first), first)
        self.assertNotIn("PRIVATE KEY", first)
        self.fixture.stop_web()
        self.fixture.start_web()
        second = self.fixture.web_stderr()
        with open(certificates[0]) as f:
            self.assertEqual(f.read(), pem, "the certificate was made again")
        # The line that announced the new certificate is not repeated.
        self.assertTrue(set(lines_with_fingerprint(first)) - set(lines_with_fingerprint(second)), second)


class SessionEndTest(unittest.TestCase):
    """A server of its own whose sessions end after two idle seconds."""

    @classmethod
    def setUpClass(cls):
        cls.fixture = web_fixture.WebFixture(
            PATHS["nimbard"], PATHS["quorin_web"], env={"VELTRIN_WEB_SESSION_SECONDS": "2"}
        ).start()

    @classmethod
    def tearDownClass(cls):
        cls.fixture.cleanup()

    def test_a_change_after_the_session_ended_is_refused(self):
        cookie, csrf = self.fixture.login(*ADMIN)
        form = {"csrf": csrf, "name": "late", "type": "A", "data": "192.168.1.77", "more": "", "ttl": ""}
        time.sleep(3)
        reply = self.fixture.request("POST", "/records/add", form, cookie=cookie)
        self.assertEqual(reply.status, 403)
        self.assertEqual(self.fixture.dig("late." + DOMAIN), [])
        page = self.fixture.request("GET", "/records", cookie=cookie)
        self.assertEqual((page.status, page.header("Location")), (303, "/login"))
        # A fresh login makes the same change at once.
        cookie, csrf = self.fixture.login(*ADMIN)
        form["csrf"] = csrf
        self.assertEqual(self.fixture.request("POST", "/records/add", form, cookie=cookie).status, 303)
        self.assertEqual(self.fixture.wait_dig("late." + DOMAIN, lambda a: a), ["192.168.1.77"])


class StatisticsTest(PanelCase):
    def test_numbers_refresh_by_themselves(self):
        self.login(ADMIN)
        self.open("/statistics")

        def queries():
            cell = self.find("#queries")
            return int(cell[0].text) if cell and cell[0].text.strip().isdigit() else None

        before = queries()
        self.assertIsNotNone(before)
        for _ in range(3):
            self.fixture.dig("pc." + DOMAIN)
        # No reload from here: the page must fetch the new numbers itself.
        self.assertTrue(wait_until(lambda: (queries() or 0) >= before + 3, seconds=15), queries())


class ServiceTest(PanelCase):
    def test_terminate_and_activate_run_the_service_manager(self):
        self.login(ADMIN)
        calls = self.fixture.path("systemctl.calls")
        for button, verb in (("terminate", "stop"), ("activate", "start")):
            with self.subTest(button=button):
                self.open("/service")
                web_fixture.click_and_wait(self.driver, self.driver.find_element(By.ID, button))
                self.assertTrue(self.find("#done"), self.driver.find_element(By.TAG_NAME, "main").text)
                with open(calls) as f:
                    self.assertEqual(f.read().splitlines()[-1], verb + " DNSserver")
        # A viewer sees the state, not the buttons, and cannot post them.
        cookie, csrf = self.fixture.login(*VIEWER)
        page = self.fixture.request("GET", "/service", cookie=cookie)
        self.assertEqual(page.status, 200)
        self.assertNotIn('id="terminate"', page.body)
        with open(calls) as f:
            before = f.read()
        self.assertEqual(self.fixture.request("POST", "/service/stop", {"csrf": csrf}, cookie=cookie).status, 403)
        with open(calls) as f:
            self.assertEqual(f.read(), before)


class LanguageTest(PanelCase):
    def test_german_browsers_get_the_german_texts(self):
        reply = self.fixture.request("GET", "/login", headers={"Accept-Language": "de-DE,de;q=0.9,en;q=0.5"})
        self.assertIn("Anmelden", reply.body)
        self.assertIn('lang="de"', reply.body)
        cookie, _ = self.fixture.login(*ADMIN)
        page = self.fixture.request("GET", "/records", cookie=cookie, headers={"Accept-Language": "de"})
        self.assertIn("Abmelden", page.body)
        self.assertIn("Log out", self.fixture.request("GET", "/records", cookie=cookie).body)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--nimbard")
    parser.add_argument("--quorin-web", dest="quorin_web")
    known, rest = parser.parse_known_args()
    for key in PATHS:
        if getattr(known, key):
            PATHS[key] = getattr(known, key)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
