#!/usr/bin/env python3
"""The dashboard in a real browser (Debian's chromium, headless, driven by
selenium through chromedriver): the page loads from the admin listener, its
numbers follow sessions and pipes made by the test within 3 s, it shows the
recent error command, it has no console errors, and it fits a phone's width.
Screenshots (1280x800 and a phone) go to the directory given."""
import asyncio
import json
import math
import os
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from flow_support import TIMEOUT, Server, open_pipe, relay_both_ways, session

BINARY, OUT_DIR = sys.argv[1], sys.argv[2]


def browser(profile, width, height, mobile=False):
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                f"--user-data-dir={profile}", f"--window-size={width},{height}"):
        o.add_argument(arg)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # chromium refuses to run as root inside its sandbox
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    # The viewport itself, not the window around it.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 2 if mobile else 1,
                            "mobile": mobile})
    return driver


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def wait_shown(driver, expected, timeout=3.0):
    """Waits until every element id shows its expected text; the texts seen at the end otherwise."""
    deadline = time.time() + timeout
    while True:
        seen = {k: text(driver, k) for k in expected}
        if all(seen[k] == v if isinstance(v, str) else v(seen[k]) for k, v in expected.items()):
            return
        if time.time() > deadline:
            raise AssertionError(f"page shows {seen}")
        time.sleep(0.05)


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]


async def main():
    failures = []
    with Server(BINARY) as server, tempfile.TemporaryDirectory() as profile:
        url = f"http://127.0.0.1:{server.admin_port}/"
        driver = browser(profile, 1280, 800)
        try:
            driver.get(url)
            wait_shown(driver, {"agents": "0", "clients": "0", "waiting": "0", "relaying": "0", "version": "0.1.0",
                                "status": "live"})

            a1, a1id = await session(server, "agent")
            a2, a2id = await session(server, "agent")
            c, cid = await session(server, "client")
            wait_shown(driver, {"agents": "2", "clients": "1"})

            cp, ap = await open_pipe(server, c, cid, a1, a1id)
            await c.send(json.dumps({"type": 1, "payload": {"target": a2id}}))  # a second pipe, never attached
            await asyncio.wait_for(c.recv(), TIMEOUT)
            await asyncio.wait_for(a2.recv(), TIMEOUT)
            await c.send(json.dumps({"type": 1, "payload": {"target": "nobody-by-that-id"}}))
            await asyncio.wait_for(c.recv(), TIMEOUT)

            # Traffic for a few seconds (longer with FERRY_DASHBOARD_TRAFFIC_SECONDS, for a
            # screenshot with history), so the rates and the chart have something to show.
            seconds = float(os.environ.get("FERRY_DASHBOARD_TRAFFIC_SECONDS", "3.5"))
            start = time.time()
            while time.time() - start < seconds:
                wave = 1 + int(8 * abs(math.sin((time.time() - start) / 9)))
                await relay_both_ways(cp, ap, 4 * wave, b"x" * (1024 * wave), b"y" * 256)
                await asyncio.sleep(0.05)
            wait_shown(driver, {"relaying": "1", "waiting": "1", "messages": lambda t: t not in ("–", "0"),
                                "bytes": lambda t: t not in ("–", "0")})
            errors = driver.find_element(By.ID, "errors").text
            if "target session not found" not in errors:
                failures.append(f"recent errors show {errors!r}")
            shot = os.path.join(OUT_DIR, "dashboard.png")
            driver.save_screenshot(shot)
            size = driver.execute_script("return [window.innerWidth, window.innerHeight]")
            if size != [1280, 800]:
                failures.append(f"viewport {size}")
            overflow = driver.execute_script("return document.documentElement.scrollWidth > window.innerWidth")
            if overflow:
                failures.append("wider than 1280")

            await cp.close()
            wait_shown(driver, {"relaying": "0"})
            for ws in (a1, a2, c, ap):
                await ws.close()
            wait_shown(driver, {"agents": "0", "clients": "0"})
            failures += [f"console: {e['message']}" for e in console_errors(driver)]
        finally:
            driver.quit()

        # A narrow phone screen: everything fits its width.
        with tempfile.TemporaryDirectory() as phone_profile:
            driver = browser(phone_profile, 390, 844, mobile=True)
            try:
                driver.get(url)
                wait_shown(driver, {"agents": "0", "status": "live"})
                time.sleep(1.2)
                width = driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
                if width[0] > width[1]:
                    failures.append(f"phone: page {width[0]} px wide in {width[1]}")
                driver.save_screenshot(os.path.join(OUT_DIR, "dashboard-phone.png"))
                failures += [f"phone console: {e['message']}" for e in console_errors(driver)]
            finally:
                driver.quit()
    for f in failures:
        print("FAIL", f)
    print("screenshot:", shot)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
