#!/usr/bin/env python3
"""The dashboard in a real browser (Debian's chromium, headless, driven by
selenium through chromedriver): the page loads from the admin listener, its
numbers and tables follow sessions, pipes and traffic made by the test within
3 s, the recent errors show their target, refused logins are listed by
address, peers' texts stay text, the tables filter as one types and page, the
close buttons work with the admin token (kept in session storage only), the
cluster node and its Redis link show, there are no console errors, and it
fits 1280x800 and a phone's width. Screenshots (1280x800 and a phone) go to
the directory given."""
import asyncio
import base64
import json
import math
import os
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import websockets
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from flow_support import TIMEOUT, Server, Tally, attach_pipe, auth, free_port, relay_both_ways, session

BINARY, OUT_DIR = sys.argv[1], sys.argv[2]
TOKEN = "op-token-7f3a"
TRAFFIC_SECONDS = float(os.environ.get("FERRY_DASHBOARD_TRAFFIC_SECONDS", "2.5"))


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
    return driver.execute_script("return document.getElementById(arguments[0]).textContent", element_id).strip()


def wait_until(what, check, timeout=3.0):
    """Waits until check() returns a true value and returns it; fails naming
    what was last seen (check's last falsy answer or `what`)."""
    deadline = time.time() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.time() > deadline:
            raise AssertionError(f"{what}: {got!r}" if got not in (None, False) else what)
        time.sleep(0.05)


def wait_shown(driver, expected, timeout=3.0):
    """Waits until every element id shows its expected text (or passes its test)."""
    seen = {}

    def check():
        seen.update({k: text(driver, k) for k in expected})
        return all(seen[k] == v if isinstance(v, str) else v(seen[k]) for k, v in expected.items())
    try:
        wait_until("", check, timeout)
    except AssertionError:
        raise AssertionError(f"page shows {seen}") from None


ROWS = """return [...document.querySelectorAll('#' + arguments[0] + 'Table tbody tr[data-id]')].map((tr) => ({
  id: tr.dataset.id, cells: [...tr.cells].map((td) => td.textContent.trim()),
  total: (tr.querySelector('td.total') || {}).title, close: !!tr.querySelector('button.close')}));"""


def rows(driver, table):
    """The rows a table shows: {id, cells (texts), total (its exact title), close (a button)}."""
    return driver.execute_script(ROWS, table)


def wait_rows(driver, table, check, what, timeout=3.0):
    last = []

    def probe():
        last[:] = rows(driver, table)
        return check(last)
    try:
        wait_until(what, probe, timeout)
    except AssertionError:
        raise AssertionError(f"{what}; {table} shows {last}") from None
    return last


def row(driver, table, rid):
    return next((r for r in rows(driver, table) if r["id"] == rid), None)


def click_close(driver, table, rid):
    """Clicks a row's close button twice: once to arm it, once to confirm."""
    for _ in range(2):
        clicked = driver.execute_script(
            "const b = document.querySelector('#' + arguments[0] + 'Table tr[data-id=\"' + arguments[1] +"
            " '\"] button.close'); if (b) b.click(); return !!b;", table, rid)
        assert clicked, f"no close button on {table} row {rid}"


def retype(box, text):
    """Replaces what a text box holds as a user does: select all, delete, type."""
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.BACKSPACE)
    if text:
        box.send_keys(text)


def enter_token(driver, token):
    box = driver.find_element(By.ID, "token")
    box.clear()
    box.send_keys(token)
    driver.find_element(By.ID, "tokenSave").click()


def forget_token(driver):
    driver.find_element(By.ID, "tokenForget").click()


def console_errors(driver, allowed=()):
    """Console errors but those whose text holds one of `allowed`."""
    return [e for e in driver.get_log("browser")
            if e["level"] in ("SEVERE", "ERROR") and not any(a in e["message"] for a in allowed)]


def overflows(driver):
    """Whether the page is wider than the viewport, and the elements that stick
    out of it or scroll sideways (a table too wide for its panel)."""
    return driver.execute_script("""
      const w = document.documentElement.clientWidth;
      const out = [...document.querySelectorAll('body *')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && (r.right > w + 0.5 || (e.matches('.scroll') && e.scrollWidth > e.clientWidth));
      }).map((e) => e.tagName + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className : ''));
      return document.documentElement.scrollWidth > window.innerWidth || out.length ? out.concat(
        ['scrollWidth ' + document.documentElement.scrollWidth + ' in ' + window.innerWidth]) : null;""")


def bytes_text(n):
    units = ["B", "KiB", "MiB", "GiB", "TiB"]
    u = 0
    while n >= 1024 and u < len(units) - 1:
        n /= 1024
        u += 1
    return f"{round(n) if n >= 100 or u == 0 else f'{n:.1f}'} {units[u]}"


async def named_agent(server, name):
    ws = await websockets.connect(f"ws://127.0.0.1:{server.port}/ws/agent?name={name}",
                                  extra_headers=[("Authorization", auth())],
                                  max_size=None, compression=None, ping_interval=None, open_timeout=TIMEOUT)
    cmd = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
    return ws, cmd["payload"]["sessionId"]


def refuse_login(server, times):
    for _ in range(times):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{server.port}/ws/agent", timeout=TIMEOUT)
        except urllib.error.HTTPError as e:
            assert e.code == 401, e.code


class Live:
    """The sessions and pipes one run keeps open."""

    def __init__(self):
        self.sockets = []

    async def close(self):
        for ws in self.sockets:
            await ws.close()


async def case_numbers_and_tables(server, driver, live, phone):
    """Cards, both tables, the errors' targets and the refused logins follow the server within 3 s."""
    wait_shown(driver, {"agents": "0", "clients": "0", "waiting": "0", "relaying": "0", "version": "0.1.0",
                        "status": "live"})
    a1, a1id = await named_agent(server, "printer-3")
    a2, a2id = await session(server, "agent")
    c, cid = await session(server, "client")
    live.sockets += [a1, a2, c]
    wait_shown(driver, {"agents": "2", "clients": "1"})
    agents = wait_rows(driver, "agents", lambda rs: len(rs) == 2, "both agents listed")
    printer = next(r for r in agents if r["id"] == a1id)
    # Name, id, address, user (none without users), since, pipes.
    assert printer["cells"][:2] == ["printer-3", a1id], printer
    assert printer["cells"][2].startswith("127.0.0.1:"), printer
    assert printer["cells"][5] == "0", printer

    # A pipe whose service is markup, relaying a known number of bytes, and
    # an error about a target that is markup.
    markup = '<b id="injected">svc</b>'
    _, cp, ap = await attach_pipe(server, c, cid, a1, a1id, {"service": markup})
    live.sockets += [cp, ap]
    await c.send(json.dumps({"type": 1, "payload": {"target": '<img src=x id="injected2">'}}))
    await asyncio.wait_for(c.recv(), TIMEOUT)

    # Traffic for a few seconds (longer with FERRY_DASHBOARD_TRAFFIC_SECONDS, for a
    # screenshot with history), so the rates, the chart and the tables have something to show.
    seconds = TRAFFIC_SECONDS
    start, sent = time.time(), 0
    while time.time() - start < seconds:
        wave = 1 + int(8 * abs(math.sin((time.time() - start) / 9)))
        to_target, to_client = b"x" * (1024 * wave), b"y" * 256
        await relay_both_ways(cp, ap, 4 * wave, to_target, to_client)
        sent += 4 * wave * (len(to_target) + len(to_client))
        await asyncio.sleep(0.05)
    # A second pipe, left waiting, and refused logins (made now: a pipe waits
    # only so long for its ends, and the count is of the last minute).
    await c.send(json.dumps({"type": 1, "payload": {"target": a2id}}))
    await asyncio.wait_for(c.recv(), TIMEOUT)
    await asyncio.wait_for(a2.recv(), TIMEOUT)
    refuse_login(server, 3)
    wait_shown(driver, {"relaying": "1", "waiting": "1", "messages": lambda t: t not in ("–", "0"),
                        "bytes": lambda t: t not in ("–", "0")})
    exact = f"{sent} bytes"
    wait_rows(driver, "agents", lambda rs: any(r["id"] == a1id and r["total"] == exact and r["cells"][5] == "1"
                                               for r in rs), f"printer-3 with its pipe and {exact}")
    tunnels = wait_rows(driver, "tunnels", lambda rs: len(rs) == 2 and any(r["total"] == exact for r in rs),
                        f"two tunnels, one with {exact}")
    relaying = next(r for r in tunnels if r["total"] == exact)
    assert relaying["cells"][:3] == [f"{cid} → printer-3", markup, "relaying"], relaying
    assert relaying["cells"][5] == bytes_text(sent), (relaying, bytes_text(sent))
    waiting = next(r for r in tunnels if r is not relaying)
    assert waiting["cells"][:3] == [f"{cid} → {a2id}", "–", "waiting"], waiting
    assert driver.execute_script("return document.querySelectorAll('#injected, #injected2').length") == 0

    errors = text(driver, "errors")
    assert 'target session not found→ <img src=x id="injected2">' in errors, errors
    wait_shown(driver, {"refusedMinute": "3", "refusedTotal": "3"})
    # By address and minute: the three may fall on both sides of a minute's turn.
    refused = driver.execute_script("""return [...document.querySelectorAll('#refused li')].map((li) =>
      [li.querySelector('.text').textContent, parseInt(li.querySelector('.count').textContent)]);""")
    assert {a for a, _ in refused} == {"127.0.0.1"} and sum(n for _, n in refused) == 3, refused
    assert text(driver, "cluster") == "" or not driver.find_element(By.ID, "cluster").is_displayed()

    # Both widths while the traffic is fresh.
    wait_rows(phone, "tunnels", lambda rs: len(rs) == 2, "the phone's tunnels")
    save_page(driver, os.path.join(OUT_DIR, "dashboard.png"))
    save_page(phone, os.path.join(OUT_DIR, "dashboard-phone.png"))

    # Ending the pipe shows within 3 s too.
    await cp.close()
    wait_shown(driver, {"relaying": "0"})
    wait_rows(driver, "tunnels", lambda rs: len(rs) == 1, "the ended tunnel gone")


async def case_filter_and_paging(server, driver, live, phone):
    """The agents' filter asks the server by name as one types; the tunnels' filters the pages;
    both page by the server's cursors."""
    made = []
    for i in range(12):
        ws, sid = await named_agent(server, f"rack-{i:02}")
        live.sockets.append(ws)
        made.append(sid)
    Select(driver.find_element(By.ID, "agentsSize")).select_by_visible_text("10")
    box = driver.find_element(By.ID, "agentsFilter")
    box.send_keys("rack-")
    first = wait_rows(driver, "agents", lambda rs: len(rs) == 10 and all(r["cells"][0].startswith("rack-") for r in rs),
                      "the first ten racks")
    assert text(driver, "agentsPage") == "page 1"
    driver.find_element(By.ID, "agentsNext").click()
    second = wait_rows(driver, "agents", lambda rs: len(rs) == 2, "the last two racks")
    assert text(driver, "agentsPage") == "page 2"
    assert not driver.find_element(By.ID, "agentsNext").is_enabled()
    assert sorted(r["id"] for r in first + second) == sorted(made), (first, second)
    driver.find_element(By.ID, "agentsPrev").click()
    wait_rows(driver, "agents", lambda rs: [r["id"] for r in rs] == [r["id"] for r in first], "page 1 again")
    # Typing on narrows at once and starts again from the first page.
    box.send_keys("1")
    wait_rows(driver, "agents", lambda rs: sorted(r["cells"][0] for r in rs) == ["rack-10", "rack-11"],
              "rack-1* only")
    retype(box, "prin*")
    wait_rows(driver, "agents", lambda rs: [r["cells"][0] for r in rs] == ["printer-3"], "a glob as typed")
    retype(box, "nobody")
    wait_until("none match", lambda: "none match" in text(driver, "agentsTable"))
    retype(box, "")
    wait_rows(driver, "agents", lambda rs: len(rs) == 10, "all agents again")
    Select(driver.find_element(By.ID, "agentsSize")).select_by_visible_text("25")
    wait_rows(driver, "agents", lambda rs: len(rs) == 14, "fourteen agents on one page")

    # Tunnels: three more pipes with services, two pages of two, and the filter.
    c, cid = await session(server, "client")
    live.sockets.append(c)
    for i, service in enumerate(("ssh", "http", "ssh-alt")):
        await c.send(json.dumps({"type": 1, "payload": {"target": made[i], "service": service}}))
        await asyncio.wait_for(c.recv(), TIMEOUT)
    tbox = driver.find_element(By.ID, "tunnelsFilter")
    tbox.send_keys("ssh*")
    ssh = wait_rows(driver, "tunnels", lambda rs: sorted(r["cells"][1] for r in rs) == ["ssh", "ssh-alt"],
                    "the two ssh tunnels")
    assert all(r["cells"][0] == f"{cid} → rack-0{i}" for r, i in zip(sorted(ssh, key=lambda r: r["cells"][1]),
                                                                      (0, 2))), ssh
    retype(tbox, "")
    Select(driver.find_element(By.ID, "tunnelsSize")).select_by_visible_text("10")
    wait_rows(driver, "tunnels", lambda rs: len(rs) == 4, "every tunnel")


async def case_writes_disabled(server, driver, live, phone):
    """Without a token file the server refuses writes, and the page says so."""
    assert not any(r["close"] for r in rows(driver, "agents")), "close buttons before a token"
    enter_token(driver, "anything")
    agents = wait_rows(driver, "agents", lambda rs: rs and all(r["close"] for r in rs), "close buttons")
    click_close(driver, "agents", agents[0]["id"])
    wait_until("the refusal shown", lambda: text(driver, "message") == "writes are disabled on this server")
    assert row(driver, "agents", agents[0]["id"]), "the session went"
    forget_token(driver)
    wait_rows(driver, "agents", lambda rs: rs and not any(r["close"] for r in rs), "no close buttons")


async def case_close_with_token(server, driver, live):
    """With the token: a wrong one is refused, the right one closes a session and a pipe; the
    token stays in session storage only."""
    agent, aid = await named_agent(server, "kiosk")
    c, cid = await session(server, "client")
    live.sockets += [agent, c]
    await c.send(json.dumps({"type": 1, "payload": {"target": aid}}))
    pipe_id = json.loads(await asyncio.wait_for(c.recv(), TIMEOUT))["payload"]["sessionId"]
    await asyncio.wait_for(agent.recv(), TIMEOUT)
    wait_rows(driver, "agents", lambda rs: any(r["id"] == aid for r in rs), "kiosk listed")
    assert not any(r["close"] for r in rows(driver, "agents")), "close buttons before a token"

    enter_token(driver, "wrong")
    wait_rows(driver, "agents", lambda rs: rs and all(r["close"] for r in rs), "close buttons")
    click_close(driver, "agents", aid)
    wait_until("the wrong token refused", lambda: text(driver, "message") == "the token was refused")
    assert row(driver, "agents", aid), "closed with a wrong token"
    forget_token(driver)

    enter_token(driver, TOKEN)
    url = driver.current_url
    storage = driver.execute_script(
        "return [localStorage.length, Object.keys(sessionStorage).map((k) => sessionStorage.getItem(k))]")
    assert storage == [0, [TOKEN]], storage
    assert TOKEN not in url and TOKEN not in driver.execute_script("return document.cookie"), url
    wait_rows(driver, "tunnels", lambda rs: any(r["id"] == pipe_id and r["close"] for r in rs), "the pipe's button")
    click_close(driver, "tunnels", pipe_id)
    wait_rows(driver, "tunnels", lambda rs: not any(r["id"] == pipe_id for r in rs), "the closed pipe gone")
    click_close(driver, "agents", aid)
    wait_rows(driver, "agents", lambda rs: not any(r["id"] == aid for r in rs), "the closed session gone")
    wait_shown(driver, {"agents": "0"})
    try:
        await asyncio.wait_for(agent.recv(), TIMEOUT)
        raise AssertionError("the agent's connection stayed open")
    except websockets.ConnectionClosed as e:
        assert (e.rcvd.code, e.rcvd.reason) == (1008, "closed by operator"), e
    assert text(driver, "message") == "", text(driver, "message")
    # A reload of the tab keeps the token; it is the tab's, not the browser's.
    driver.refresh()
    wait_shown(driver, {"status": "live"})
    assert driver.find_element(By.ID, "tokenSet").is_displayed()


def save_page(driver, path):
    """A screenshot of the whole page, below the fold too."""
    width, height = driver.execute_script(
        "return [document.documentElement.clientWidth, document.documentElement.scrollHeight]")
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def check_fits(driver, width, what, failures):
    out = overflows(driver)
    if out:
        failures.append(f"{what}: wider than {width}: {out}")


async def main():
    tally = Tally()
    live = Live()
    with Server(BINARY) as server, tempfile.TemporaryDirectory() as tmp:
        url = f"http://127.0.0.1:{server.admin_port}/"
        driver = browser(os.path.join(tmp, "wide"), 1280, 800)
        phone = browser(os.path.join(tmp, "phone"), 390, 844, mobile=True)  # a narrow phone screen
        try:
            driver.get(url)
            phone.get(url)
            await tally.run_async([case_numbers_and_tables, case_filter_and_paging, case_writes_disabled],
                                  server, driver, live, phone, timeout=60 + TRAFFIC_SECONDS)
            size = driver.execute_script("return [window.innerWidth, window.innerHeight]")
            tally.check(size == [1280, 800], f"viewport {size}")
            # Both fit their width, the tables full and with their close buttons.
            for d in (driver, phone):
                Select(d.find_element(By.ID, "agentsSize")).select_by_visible_text("25")
                enter_token(d, "x")
                wait_rows(d, "agents", lambda rs: len(rs) == 14 and all(r["close"] for r in rs), "all rows, closable")
            failures = []
            check_fits(driver, 1280, "desktop", failures)
            check_fits(phone, 390, "phone", failures)
            failures += [f"console: {e['message']}" for e in console_errors(
                driver, ["/close - Failed to load resource: the server responded with a status of 403"])]
            failures += [f"phone console: {e['message']}" for e in console_errors(phone)]
            for f in failures:
                tally.fail(f)
        finally:
            driver.quit()
            phone.quit()
        await live.close()

    # The close buttons against a server with a token file.
    with tempfile.TemporaryDirectory() as tmp:
        token_file = os.path.join(tmp, "admin.token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        with Server(BINARY, admin={"tokenFile": "admin.token"}, files={"admin.token": token_file}) as server:
            driver = browser(os.path.join(tmp, "token"), 1280, 800)
            try:
                driver.get(f"http://127.0.0.1:{server.admin_port}/")
                wait_shown(driver, {"status": "live"})
                await tally.run_async([case_close_with_token], server, driver, live)
                for e in console_errors(driver, ["/close - Failed to load resource: the server responded with a "
                                                 "status of 401"]):
                    tally.fail(f"token console: {e['message']}")
            finally:
                driver.quit()
            await live.close()

    await cluster_case(tally)
    return tally.status()


async def cluster_case(tally):
    """In cluster mode the header shows the node's tag and its Redis link, down when Redis goes."""
    with tempfile.TemporaryDirectory() as tmp:
        redis_port = free_port()
        redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--dir", tmp, "--logfile", os.path.join(tmp, "redis.log")])
        try:
            wait_until("redis-server up", lambda: subprocess.run(
                ["redis-cli", "-p", str(redis_port), "ping"], capture_output=True).stdout == b"PONG\n", 10)
            port = free_port()
            conf = {"port": str(port), "cluster": {"node": "q7", "redis": f"redis://127.0.0.1:{redis_port}/0",
                                                   "advertise": f"127.0.0.1:{port}"}}
            with Server(BINARY, conf=conf) as server:
                driver = browser(os.path.join(tmp, "cluster"), 1280, 800)
                try:
                    driver.get(f"http://127.0.0.1:{server.admin_port}/")
                    try:
                        wait_shown(driver, {"node": "q7", "redis": "Redis up"})
                        assert driver.find_element(By.ID, "cluster").is_displayed()
                        redis.terminate()
                        redis.wait(10)
                        # The link counts as down once a command goes unanswered or the connection drops.
                        wait_shown(driver, {"redis": "Redis down"}, timeout=10)
                        tally.ok("cluster node and Redis link")
                    except AssertionError as e:
                        tally.fail(f"cluster node and Redis link: {e}")
                    for e in console_errors(driver):
                        tally.fail(f"cluster console: {e['message']}")
                finally:
                    driver.quit()
        finally:
            if redis.poll() is None:
                redis.terminate()
                redis.wait(10)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
