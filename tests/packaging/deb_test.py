#!/usr/bin/env python3
"""make deb, then: the package's files, conffiles and Depends (dpkg-deb); the
postinst's fresh salt; the unit (systemd-analyze verify); and the installed
ferry-server run from a temporary root (dpkg -x) with the shipped conf.json."""
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE, BUILD, VERSION = sys.argv[1:4]

FILES = {
    "./etc/ferry/conf.json", "./etc/logrotate.d/ferry-server", "./lib/systemd/system/ferry-server.service",
    "./usr/bin/ferry", "./usr/bin/ferry-server", "./usr/share/doc/ferry/README.md",
    "./usr/share/doc/ferry/prometheus/prometheus.yml", "./usr/share/doc/ferry/prometheus/ferry-alerts.yml",
}
DEPENDS = ["adduser", "libboost-json1.81.0", "libboost-url1.81.0", "libssl3", "libprometheus-cpp-core1.0", "libc6",
           "libstdc++6"]
UNIT = {
    "WorkingDirectory": "/etc/ferry", "User": "ferry", "Restart": "on-failure",
    "ExecReload": "/bin/kill -HUP $MAINPID", "LimitNOFILE": "1048576", "NoNewPrivileges": "yes",
    "ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes", "LogsDirectory": "ferry",
    "CapabilityBoundingSet": "", "ExecStart": "/usr/bin/ferry-server",
}


def run(*cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    assert r.returncode == 0, f"{cmd}: {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    for old in glob.glob(os.path.join(BUILD, "ferry_*.deb")):
        os.remove(old)
    run("make", "-C", SOURCE, "deb", f"BUILD={BUILD}", "JOBS=8")
    deb = os.path.join(BUILD, f"ferry_{VERSION}_amd64.deb")
    assert os.path.exists(deb), os.listdir(BUILD)

    listing = run("dpkg-deb", "-c", deb)
    files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
    assert files == FILES, files ^ FILES
    assert re.search(r"^-rwxr-xr-x root/root .* \./usr/bin/ferry-server$", listing, re.M), listing

    depends = [d.strip().split(" ")[0] for d in run("dpkg-deb", "-f", deb, "Depends").split(",")]
    for d in DEPENDS:
        assert d in depends, (d, depends)
    assert run("dpkg-deb", "-f", deb, "Package").strip() == "ferry"
    assert run("dpkg-deb", "-f", deb, "Version").strip() == VERSION

    with tempfile.TemporaryDirectory() as tmp:
        control = os.path.join(tmp, "control")
        run("dpkg-deb", "-e", deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            assert f.read().split() == ["/etc/ferry/conf.json", "/etc/logrotate.d/ferry-server"]
        for script in ("postinst", "prerm", "postrm"):
            assert os.access(os.path.join(control, script), os.X_OK), script

        root = os.path.join(tmp, "root")
        run("dpkg", "-x", deb, root)
        shipped = os.path.join(root, "etc/ferry/conf.json")
        with open(shipped) as f:
            conf = json.load(f)
        assert conf["salt"] == "@FERRY_SALT@" and conf["admin"] == {"listen": "127.0.0.1:9180"}, conf

        check_postinst(control, shipped, tmp)
        check_unit(root, tmp)

        binary = os.path.join(root, "usr/bin/ferry-server")
        assert run(binary, "--version") == f"ferry-server {VERSION}\n"
        assert run(binary, "--check", cwd=os.path.dirname(shipped)) == "configuration ok\n"
        assert run(os.path.join(root, "usr/bin/ferry"), "--help").strip() != ""
        serve(binary, conf, tmp)
    print("deb package: ok")


def check_postinst(control, shipped, tmp):
    """The maintainer script on a copy of conf.json: a fresh random salt on
    first install, the same file left alone afterwards."""
    with open(os.path.join(control, "postinst")) as f:
        script = f.read()
    stubs = os.path.join(tmp, "stubs")
    os.makedirs(stubs)
    for tool in ("getent", "adduser", "chown", "systemctl"):
        with open(os.path.join(stubs, tool), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(stubs, tool), 0o755)
    salts = []
    for n in range(2):
        conf = os.path.join(tmp, f"conf{n}.json")
        shutil.copy(shipped, conf)
        local = os.path.join(tmp, "postinst")
        with open(local, "w") as f:
            f.write(script.replace("/etc/ferry/conf.json", conf))
        env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}")
        run("sh", local, "configure", "", env=env)
        with open(conf) as f:
            salt = json.load(f)["salt"]
        assert re.fullmatch(r"[A-Za-z0-9]{40}", salt), salt
        assert oct(os.stat(conf).st_mode & 0o777) == "0o640"
        run("sh", local, "configure", "0.0.9", env=env)  # an upgrade keeps the salt
        with open(conf) as f:
            assert json.load(f)["salt"] == salt
        salts.append(salt)
    assert salts[0] != salts[1], salts


def check_unit(root, tmp):
    unit = os.path.join(root, "lib/systemd/system/ferry-server.service")
    settings = {}
    with open(unit) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                settings.setdefault(k, v)
    for k, v in UNIT.items():
        assert settings.get(k) == v, (k, settings.get(k), v)
    # systemd-analyze verify checks that the commands exist: point them into the root.
    local = os.path.join(tmp, "ferry-server.service")
    with open(unit) as f, open(local, "w") as out:
        out.write(f.read().replace("/usr/bin/ferry-server", os.path.join(root, "usr/bin/ferry-server")))
    if shutil.which("systemd-analyze"):
        r = subprocess.run(["systemd-analyze", "verify", local], capture_output=True, text=True)
        assert r.returncode == 0 and r.stderr.strip() == "", r.stderr
    else:
        print("systemd-analyze not found: unit not verified")


def serve(binary, shipped_conf, tmp):
    """The installed server with the shipped configuration, on free ports."""
    conf = dict(shipped_conf, host="127.0.0.1", port=str(free_port()))
    admin = free_port()
    conf["admin"] = {"listen": f"127.0.0.1:{admin}"}
    work = os.path.join(tmp, "work")
    os.makedirs(work)
    with open(os.path.join(work, "conf.json"), "w") as f:
        json.dump(conf, f)
    proc = subprocess.Popen([binary], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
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
        out = proc.communicate(timeout=10)[0].decode()
    assert proc.returncode == 0, (proc.returncode, out)
    assert "INFO - start http server" in out, out


if __name__ == "__main__":
    main()
