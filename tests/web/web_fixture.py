"""A real nimbard and quorin-web in a temporary folder, for the browser tests
and scripts/web-screenshots. Everything listens on loopback only; every wait
is bounded."""
import glob
import html
import importlib.util
import http.client
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.parse

DOMAIN = "home.lan"
ADMIN = ("daemon", "admin-pass1")  # a member of AdminGroups=daemon
VIEWER = ("nobody", "viewer-pass1")  # no administrator group: view mode
# Nothing answers there: forwarded questions fail rather than leave the host.
DEAD_FORWARDER = "127.0.0.9"

ZONE = """$ORIGIN home.lan.
@	SOA	ns1.home.lan.	postmaster.home.lan. 1 36000 7200 72000 3600
@	NS	ns1
ns1	A	192.168.1.1
pc	A	192.168.1.10
laptop	A	192.168.1.11
www	CNAME	pc
"""

START_SECONDS = 15
STOP_SECONDS = 10


def _free_port():
    # Below the ephemeral range, so no outgoing socket takes it meanwhile.
    for _ in range(200):
        port = random.randint(20000, 32767)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
                u.bind(("127.0.0.1", port))
                t.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def unverified_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class WebFixture:
    def __init__(self, nimbard, quorin_web, settings=None, env=None):
        self.nimbard = os.path.abspath(nimbard)
        self.quorin_web = os.path.abspath(quorin_web)
        self.extra_settings = settings or {}
        self.extra_env = env or {}
        self.dir = None
        self.server = None
        self.web = None
        self.web_runs = 0

    # ---- processes ----

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="veltrin-web-")
        try:
            self._start()
        except BaseException:
            self.cleanup()
            raise
        return self

    def _start(self):
        self.dns_port = _free_port()
        self.web_port = _free_port()
        settings = {
            "Domain": DOMAIN,
            "Port": self.dns_port,
            "Directory": self.dir + "/",
            "LogDir": self.dir + "/",
            "WebPort": self.web_port,
            "AdminGroups": "daemon",
            "DNS1": DEAD_FORWARDER,
            "AutoIf": 0,
            # A log file (not -debug's console) is what the log page reads.
            "Log": 1,
            "CreateLog": 1,
            # Blocked names answered without asking the (dead) forwarder.
            "BlockBeforeForward": 1,
        }
        settings.update(self.extra_settings)
        with open(self.path("quorin.conf"), "w") as f:
            f.write("[Quorin]\n" + "".join("%s=%s\n" % kv for kv in settings.items()))
        with open(self.path("name.db"), "w") as f:
            f.write(ZONE)
        with open(self.path("hosts"), "w") as f:
            f.write("192.168.1.10 pc.%s pc\n" % DOMAIN)
        open(self.path("resolv.conf"), "w").close()
        # The service manager the panel's Activate and Terminate run: it only
        # notes what it was asked.
        with open(self.path("systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >> "%s"\n' % self.path("systemctl.calls"))
        os.chmod(self.path("systemctl"), 0o755)
        self.env = dict(os.environ)
        self.env.update(
            VELTRIN_SYSTEMCTL=self.path("systemctl"),
            VELTRIN_CONFIG=self.path("quorin.conf"),
            VELTRIN_PIPE=self.path("control.sock"),
            VELTRIN_HOSTS=self.path("hosts"),
            VELTRIN_RESOLV_CONF=self.path("resolv.conf"),
        )
        self.env.update(self.extra_env)
        for user, password in (ADMIN, VIEWER):
            subprocess.run(
                [self.nimbard, "-webpasswd", user],
                input=password + "\n",
                text=True,
                env=self.env,
                check=True,
                capture_output=True,
                timeout=30,
            )
        self.server_out = open(self.path("nimbard.out"), "w")
        self.server = subprocess.Popen(
            [self.nimbard], env=self.env, stdout=self.server_out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL
        )
        if not self._wait(lambda: "192.168.1.10" in self.dig("pc." + DOMAIN)):
            raise RuntimeError("nimbard does not answer:\n" + self._tail("nimbard.out"))
        self.start_web()

    def start_web(self):
        """Starts quorin-web (again); returns nothing, its stderr is web_stderr()."""
        self.web_runs += 1
        self.web_err_path = self.path("quorin-web.%d.err" % self.web_runs)
        self.web_err = open(self.web_err_path, "w")
        self.web = subprocess.Popen(
            [self.quorin_web], env=self.env, stdout=subprocess.DEVNULL, stderr=self.web_err, stdin=subprocess.DEVNULL
        )
        if not self._wait(self._web_answers):
            raise RuntimeError("quorin-web does not answer:\n" + self._tail(self.web_err_path))

    def _tail(self, name):
        with open(self.path(name), errors="replace") as f:
            return "".join(f.readlines()[-20:])

    def stop_web(self):
        self._stop(self.web)
        self.web = None
        self.web_err.close()

    def web_stderr(self):
        with open(self.web_err_path) as f:
            return f.read()

    def stop(self):
        if self.web is not None:
            self.stop_web()
        if self.server is not None:
            self._stop(self.server)
            self.server = None
            self.server_out.close()

    def cleanup(self):
        self.stop()
        if self.dir and not os.environ.get("VELTRIN_KEEP_WEB_FIXTURE"):
            shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def _stop(process):
        if process is None or process.poll() is not None:
            return
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(STOP_SECONDS)

    def _wait(self, ready, seconds=START_SECONDS):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for p in (self.server, self.web):
                if p is not None and p.poll() is not None:
                    return False
            if ready():
                return True
            time.sleep(0.2)
        return False

    def _web_answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.web_port), timeout=2) as s:
                with unverified_context().wrap_socket(s):
                    return True
        except OSError:
            return False

    # ---- files ----

    def path(self, name):
        return os.path.join(self.dir, name)

    def settings_text(self):
        with open(self.path("quorin.conf")) as f:
            return f.read()

    def log_files(self):
        return sorted(glob.glob(self.path("dns*.log")))

    # ---- DNS ----

    def dig(self, name, rtype="A"):
        """The +short answer lines; empty for no answer or no reply."""
        r = subprocess.run(
            ["dig", "@127.0.0.1", "-p", str(self.dns_port), "+short", "+time=2", "+tries=1", name, rtype],
            capture_output=True,
            text=True,
            timeout=15,
        )
        if r.returncode != 0:
            return []
        return [line for line in r.stdout.splitlines() if line and not line.startswith(";")]

    def wait_dig(self, name, expect, rtype="A", seconds=10):
        """Asks until expect(answer lines) holds; returns the last answer."""
        end = time.monotonic() + seconds
        while True:
            answer = self.dig(name, rtype)
            if expect(answer) or time.monotonic() >= end:
                return answer
            time.sleep(0.3)

    # ---- raw HTTPS ----

    def base_url(self):
        return "https://127.0.0.1:%d" % self.web_port

    def request(self, method, path, form=None, cookie=None, headers=None):
        connection = http.client.HTTPSConnection("127.0.0.1", self.web_port, timeout=15, context=unverified_context())
        headers = dict(headers or {})
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if cookie:
            headers["Cookie"] = cookie
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return Reply(response.status, response.getheaders(), response.read().decode("utf-8", "replace"))
        finally:
            connection.close()

    def login(self, user, password):
        """Logs in without a browser: (cookie header value, csrf token)."""
        reply = self.request("POST", "/login", {"user": user, "password": password})
        if reply.status == 429:
            # Held back by failures another test made on purpose.
            time.sleep(min(int(reply.header("Retry-After") or 1), 60) + 0.5)
            reply = self.request("POST", "/login", {"user": user, "password": password})
        if reply.status != 303:
            raise AssertionError("login of %s: HTTP %d" % (user, reply.status))
        cookie = reply.header("Set-Cookie").split(";")[0]
        page = self.request("GET", "/records", cookie=cookie)
        return cookie, csrf_of(page.body)


def csrf_of(page):
    m = re.search(r'name="csrf" value="([^"]*)"', page)
    return html.unescape(m.group(1)) if m else None


# ---- the browser ----


def chromium_path():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def browser_missing():
    """Why no browser test can run here, or None."""
    if os.geteuid() != 0:
        return "needs root (nimbard binds its port and reads accounts)"
    if not chromium_path() or not shutil.which("chromedriver"):
        return "chromium or chromedriver not on PATH"
    for tool in ("dig", "openssl", "curl"):
        if not shutil.which(tool):
            return tool + " not on PATH"
    if importlib.util.find_spec("selenium") is None:
        return "python3-selenium not installed"
    return None


def open_browser(width=1280, height=900):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium_path()
    profile = tempfile.mkdtemp(prefix="veltrin-chromium-")
    for flag in (
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--ignore-certificate-errors",
        "--user-data-dir=" + profile,
        "--window-size=%d,%d" % (width, height),
    ):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(20)
    driver.veltrin_profile = profile
    return driver


def close_browser(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.veltrin_profile, ignore_errors=True)


def browser_login(driver, fixture, user, password):
    from selenium.webdriver.common.by import By

    driver.get(fixture.base_url() + "/login")
    driver.find_element(By.ID, "user").send_keys(user)
    driver.find_element(By.ID, "password").send_keys(password)
    click_and_wait(driver, driver.find_element(By.ID, "login"))


def click_and_wait(driver, element, seconds=10):
    """Clicks a submit button and waits until the page it was on is gone."""
    from selenium.webdriver.support.ui import WebDriverWait

    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException

    def gone(_):
        # A node of the page left behind: chromedriver says so either way.
        try:
            element.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as e:
            if "does not belong to the document" in str(e):
                return True
            raise

    element.click()
    WebDriverWait(driver, seconds).until(gone)
    WebDriverWait(driver, seconds).until(lambda d: d.execute_script("return document.readyState") == "complete")
