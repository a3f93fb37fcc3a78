#!/usr/bin/env python3
"""make deb, then: the package's files, conffiles and Depends (dpkg-deb);
lintian; the units (systemd-analyze verify); the package's whole life in a
scratch root with dpkg itself (install, an upgrade to a rebuilt higher
version that ships a changed conf.json, remove, purge), its maintainer
scripts acting on that root; the same scripts as on a host that runs
systemd; and the installed ferry-server run with the shipped conf.json."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from flow_support import free_port  # noqa: E402  (one way to pick a port for every test)

SOURCE, BUILD, VERSION, DEB_VERSION = sys.argv[1:5]  # the program's version, the package's
UNIT_NAME = "ferry-server.service"

FILES = {
    "./etc/ferry/conf.json", "./etc/logrotate.d/ferry-server", "./lib/systemd/system/ferry-server.service",
    "./lib/systemd/system/ferry-agent@.service", "./usr/bin/ferry", "./usr/bin/ferry-server",
    "./usr/share/doc/ferry/README.md", "./usr/share/doc/ferry/copyright", "./usr/share/doc/ferry/changelog.Debian.gz",
    "./usr/share/doc/ferry/prometheus/prometheus.yml", "./usr/share/doc/ferry/prometheus/ferry-alerts.yml",
}
DEPENDS = ["adduser", "init-system-helpers", "libboost-json1.81.0", "libboost-url1.81.0", "libssl3",
           "libprometheus-cpp-core1.0", "libc6", "libstdc++6"]
UNIT = {
    "WorkingDirectory": "/etc/ferry", "User": "ferry", "Restart": "on-failure", "RestartSec": "5s",
    "StartLimitIntervalSec": "60s", "StartLimitBurst": "3", "TimeoutStopSec": "60s",
    "ExecStartPre": "/usr/bin/ferry-server --check", "ExecStart": "/usr/bin/ferry-server",
    "ExecReload": "/bin/kill -HUP $MAINPID", "LimitNOFILE": "1048576", "NoNewPrivileges": "yes",
    "ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes", "LogsDirectory": "ferry",
    "CapabilityBoundingSet": "",
}
AGENT_UNIT = {
    "ExecStart": "/usr/bin/ferry agent --config /etc/ferry/agent-%i.json --salt-file ${CREDENTIALS_DIRECTORY}/salt",
    "LoadCredential": "salt:/etc/ferry/agent-%i.salt", "Restart": "on-failure", "DynamicUser": "yes",
}
SALT = re.compile(r"[A-Za-z0-9]{40}\n")


def run(*cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    assert r.returncode == 0, f"{cmd}: {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r.stdout


def main():
    for old in glob.glob(os.path.join(BUILD, "ferry_*.deb")):
        os.remove(old)
    run("make", "-C", SOURCE, "deb", f"BUILD={BUILD}", "JOBS=8")
    deb = os.path.join(BUILD, f"ferry_{DEB_VERSION}_amd64.deb")
    assert os.path.exists(deb), os.listdir(BUILD)

    listing = run("dpkg-deb", "-c", deb)
    files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
    assert files == FILES, files ^ FILES
    assert re.search(r"^-rwxr-xr-x root/root .* \./usr/bin/ferry-server$", listing, re.M), listing
    assert re.search(r"^-rw-r--r-- root/root .* \./usr/share/doc/ferry/copyright$", listing, re.M), listing

    depends = [d.strip().split(" ")[0] for d in run("dpkg-deb", "-f", deb, "Depends").split(",")]
    for d in DEPENDS:
        assert d in depends, (d, depends)
    assert run("dpkg-deb", "-f", deb, "Package").strip() == "ferry"
    assert run("dpkg-deb", "-f", deb, "Version").strip() == DEB_VERSION
    check_lintian(deb)

    with tempfile.TemporaryDirectory() as tmp:
        control = os.path.join(tmp, "control")
        run("dpkg-deb", "-e", deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            assert f.read().split() == ["/etc/ferry/conf.json", "/etc/logrotate.d/ferry-server"]
        for script in ("postinst", "prerm", "postrm"):
            assert os.access(os.path.join(control, script), os.X_OK), script

        root = os.path.join(tmp, "root")
        run("dpkg", "-x", deb, root)
        with open(os.path.join(root, "etc/ferry/conf.json")) as f:
            conf = json.load(f)
        assert conf["saltFile"] == "/etc/ferry/salt" and "salt" not in conf, conf
        assert conf["admin"] == {"listen": "127.0.0.1:9180"} and conf["drainSeconds"] == 30, conf
        assert conf["log"]["color"] == "auto", conf  # the journal is no terminal: no colour codes there
        run("sh", "-c", f"gzip -dc {root}/usr/share/doc/ferry/changelog.Debian.gz | grep -q '^ferry ({DEB_VERSION})'")

        check_unit(root, tmp)
        check_lifecycle(deb, tmp)
        check_scripts_under_systemd(control, tmp)

        binary = os.path.join(root, "usr/bin/ferry-server")
        assert run(binary, "--version") == f"ferry-server {VERSION}\n"
        assert run(os.path.join(root, "usr/bin/ferry"), "--help").strip() != ""
        serve(binary, conf, tmp)
    print("deb package: ok")


def check_lintian(deb):
    """No error from lintian; its other findings are printed."""
    r = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb], capture_output=True,
                       text=True)
    print(r.stdout, end="")
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert r.returncode == 0 and not errors, (r.returncode, r.stdout, r.stderr)


def unit_settings(path):
    settings = {}
    with open(path) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                settings.setdefault(k, v)
    return settings


def check_unit(root, tmp):
    units = os.path.join(root, "lib/systemd/system")
    for name, expected in ((UNIT_NAME, UNIT), ("ferry-agent@.service", AGENT_UNIT)):
        settings = unit_settings(os.path.join(units, name))
        for k, v in expected.items():
            assert settings.get(k) == v, (name, k, settings.get(k), v)
    if not shutil.which("systemd-analyze"):
        print("systemd-analyze not found: units not verified")
        return
    # systemd-analyze verify checks that the commands exist: point them into
    # the root. A template is verified as one of its instances.
    for name, local in ((UNIT_NAME, UNIT_NAME), ("ferry-agent@.service", "ferry-agent@demo.service")):
        with open(os.path.join(units, name)) as f, open(os.path.join(tmp, local), "w") as out:
            out.write(f.read().replace("/usr/bin/", os.path.join(root, "usr/bin/")))
        r = subprocess.run(["systemd-analyze", "verify", os.path.join(tmp, local)], capture_output=True, text=True)
        assert r.returncode == 0 and r.stderr.strip() == "", (name, r.stderr)


def stub_tools(tmp, tools, behaviour=None):
    """A directory of stand-ins that append their name and arguments to a
    log; the log's path."""
    stubs = os.path.join(tmp, "stubs")
    os.makedirs(stubs, exist_ok=True)
    log = os.path.join(tmp, "calls.log")
    for tool in tools:
        with open(os.path.join(stubs, tool), "w") as f:
            f.write(f'#!/bin/sh\necho "{tool} $*" >>{log}\n{(behaviour or {}).get(tool, "exit 0")}\n')
        os.chmod(os.path.join(stubs, tool), 0o755)
    return stubs, log


def calls(log, tool=None):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        lines = f.read().splitlines()
    return [c for c in lines if tool is None or c.split(" ", 1)[0] == tool]


def rebuilt(deb, tmp, version):
    """The same package rebuilt as `version`, its conf.json changed the way a
    new release changes it."""
    tree = os.path.join(tmp, f"tree-{version}")
    run("dpkg-deb", "-R", deb, tree)
    control = os.path.join(tree, "DEBIAN/control")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: .*$", f"Version: {version}", text, flags=re.M))
    conf = os.path.join(tree, "etc/ferry/conf.json")
    with open(conf) as f:
        text = f.read()
    with open(conf, "w") as f:
        f.write(text.replace('"drainSeconds": 30', '"drainSeconds": 45'))
    out = os.path.join(tmp, f"ferry_{version}_amd64.deb")
    run("dpkg-deb", "--root-owner-group", "-b", tree, out)
    return out


def check_lifecycle(deb, tmp):
    """dpkg -i, an upgrade, -r and --purge on a scratch root; the maintainer
    scripts run on this host with DPKG_ROOT naming that root (deb-systemd-helper
    makes its links there), the tools that would touch this host's users
    stubbed."""
    root = os.path.join(tmp, "scratch")
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
        os.makedirs(os.path.join(root, d))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    stubs, log = stub_tools(os.path.join(tmp, "lifecycle"),
                            ["getent", "adduser", "chown", "systemctl", "deb-systemd-invoke"],
                            {"getent": "exit 2"})
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}")

    def dpkg(*args):
        # stdin is not a terminal: a conffile question would fail the run.
        return subprocess.run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                               "--log=/dev/null", *args], capture_output=True, text=True, env=env,
                              stdin=subprocess.DEVNULL)

    def ok(r):
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        return r

    etc = os.path.join(root, "etc/ferry")
    wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants", UNIT_NAME)
    state = os.path.join(root, "var/lib/systemd/deb-systemd-helper-enabled", UNIT_NAME + ".dsh-also")
    salt_path = os.path.join(etc, "salt")

    ok(dpkg("-i", deb))
    assert os.readlink(wants) == f"/lib/systemd/system/{UNIT_NAME}", os.readlink(wants)
    assert os.path.exists(state)
    with open(salt_path) as f:
        salt = f.read()
    assert SALT.fullmatch(salt), "the salt is not 40 random characters"
    assert oct(os.stat(salt_path).st_mode & 0o777) == "0o640"
    assert f"chown root:ferry {etc}/salt.dpkg-new" in calls(log), calls(log)
    assert calls(log, "adduser") == ["adduser --system --group --no-create-home --home /nonexistent --quiet ferry"]
    # Not this host's systemd: the scripts act on the root alone.
    assert calls(log, "deb-systemd-invoke") == [] and calls(log, "systemctl") == [], calls(log)
    ok(dpkg("-i", deb))  # the same version again

    # An upgrade that ships a changed conf.json: the file was never edited, so
    # dpkg takes the new one without asking, and the salt stays.
    ok(dpkg("-i", rebuilt(deb, tmp, DEB_VERSION + "+1")))
    with open(os.path.join(etc, "conf.json")) as f:
        assert json.load(f)["drainSeconds"] == 45
    with open(salt_path) as f:
        assert f.read() == salt
    assert os.path.islink(wants)
    assert not os.path.exists(os.path.join(etc, "conf.json.dpkg-old"))
    assert not os.path.exists(os.path.join(etc, "conf.json.dpkg-dist"))

    ok(dpkg("-r", "ferry"))
    assert not os.path.exists(os.path.join(root, "usr/bin/ferry-server"))
    assert os.path.exists(os.path.join(etc, "conf.json")) and os.path.exists(salt_path)
    ok(dpkg("--purge", "ferry"))
    for gone in (wants, state, etc, os.path.join(root, "etc/systemd/system", UNIT_NAME)):
        assert not os.path.lexists(gone), gone
    assert run("dpkg", f"--root={root}", "-l").count("ferry") == 0


def check_scripts_under_systemd(control, tmp):
    """The maintainer scripts as on a host that runs systemd: the unit started
    on the first install, restarted on an upgrade, stopped on removal (not on
    an upgrade). Their systemd check looks at a directory of the test, and
    their files go to a root of the test."""
    work = os.path.join(tmp, "systemd")
    running = os.path.join(work, "run-systemd-system")
    root = os.path.join(work, "root")
    os.makedirs(running)
    os.makedirs(os.path.join(root, "etc/ferry"))
    stubs, log = stub_tools(work, ["getent", "adduser", "chown", "systemctl", "deb-systemd-invoke",
                                   "deb-systemd-helper"])
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", DPKG_ROOT=root)

    def script(name, *args):
        with open(os.path.join(control, name)) as f:
            text = f.read()
        text = text.replace('[ -z "${DPKG_ROOT:-}" ] && ', "").replace("/run/systemd/system", running)
        local = os.path.join(work, name)
        with open(local, "w") as f:
            f.write(text)
        open(log, "w").close()
        run("sh", local, *args, env=env)
        return calls(log, "deb-systemd-invoke")

    assert script("postinst", "configure", "") == [f"deb-systemd-invoke start {UNIT_NAME}"]
    with open(os.path.join(root, "etc/ferry/salt")) as f:
        first = f.read()
    assert SALT.fullmatch(first)
    assert script("prerm", "upgrade", DEB_VERSION + "+1") == []
    assert script("postinst", "configure", DEB_VERSION) == [f"deb-systemd-invoke restart {UNIT_NAME}"]
    with open(os.path.join(root, "etc/ferry/salt")) as f:
        assert f.read() == first
    assert script("prerm", "remove") == [f"deb-systemd-invoke stop {UNIT_NAME}"]
    assert script("postrm", "remove") == []
    assert f"deb-systemd-helper mask {UNIT_NAME}" in calls(log)
    script("postrm", "purge")
    assert f"deb-systemd-helper purge {UNIT_NAME}" in calls(log)
    assert not os.path.exists(os.path.join(root, "etc/ferry"))

    # A fresh install makes another salt; one upgraded from a version that
    # wrote its salt into conf.json (now conf.json.dpkg-old) keeps that one.
    os.makedirs(os.path.join(root, "etc/ferry"))
    script("postinst", "configure", "")
    with open(os.path.join(root, "etc/ferry/salt")) as f:
        assert f.read() != first
    os.remove(os.path.join(root, "etc/ferry/salt"))
    with open(os.path.join(root, "etc/ferry/conf.json.dpkg-old"), "w") as f:
        f.write('{\n  "port": "8080",\n  "salt": "Kept0ldSaltOfFortyCharactersxxxxxxxxxxxx",\n  "log": {}\n}\n')
    script("postinst", "configure", "0.0.9")
    with open(os.path.join(root, "etc/ferry/salt")) as f:
        assert f.read() == "Kept0ldSaltOfFortyCharactersxxxxxxxxxxxx\n"


def serve(binary, shipped_conf, tmp):
    """The installed server with the shipped configuration, on free ports,
    its salt in a file as the package keeps it."""
    work = os.path.join(tmp, "work")
    os.makedirs(work)
    salt = os.path.join(work, "salt")
    with open(salt, "w") as f:
        f.write("a-salt-of-the-package-kind-0123456789ab\n")
    os.chmod(salt, 0o640)
    conf = dict(shipped_conf, host="127.0.0.1", port=str(free_port()), saltFile=salt)
    admin = free_port()
    conf["admin"] = {"listen": f"127.0.0.1:{admin}"}
    conf_path = os.path.join(work, "ferry.json")
    with open(conf_path, "w") as f:
        json.dump(conf, f)
    r = subprocess.run([binary, "--check", "--config", conf_path], capture_output=True, text=True, cwd=work)
    assert (r.returncode, r.stdout, r.stderr) == (0, "configuration ok\n", ""), r
    proc = subprocess.Popen([binary, "-c", conf_path], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 10
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{conf['port']}/hello", timeout=1) as r:
                    assert r.read() == b"hello"
                with urllib.request.urlopen(f"http://127.0.0.1:{admin}/healthz", timeout=1) as r:
                    assert r.read() == b"ok"
                break
            except OSError:
                assert time.time() < deadline and proc.poll() is None, "installed server did not start"
                time.sleep(0.05)
    finally:
        proc.terminate()
        out = proc.communicate(timeout=40)[0].decode()
    assert proc.returncode == 0, (proc.returncode, out)
    assert "INFO - start http server" in out, out
    assert "\x1b" not in out, out  # standard output is a pipe, as under systemd


if __name__ == "__main__":
    main()
