#!/usr/bin/env python3
"""Turns the generator's runs (one JSON object a line, written by run.sh) into
<out>.json (every run, medians with min-max), <out>.md (ratio tables and the
targets, met or missed) and <out>.png (throughput vs message size, gnuplot)."""

import argparse
import json
import shutil
import statistics
import subprocess
import sys
from collections import defaultdict

TOPOS = ["direct", "ferry", "nginx"]


def load(path):
    verify, runs = [], []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            try:
                rec = json.loads(line)
            except json.JSONDecodeError:
                print(f"report: skipping unreadable line: {line[:120]}", file=sys.stderr)
                continue
            (verify if rec["rep"] == 0 else runs).append(rec)
    return verify, runs


def cell_mode(r):
    """The table a run belongs to: throughput runs with another window than
    the default 16 go to "window", open-loop runs by rate."""
    mode = r["mode"]
    if mode == "throughput" and r.get("inflight", 16) != 16:
        return f"window@{r['inflight']}"
    if mode == "openloop":
        return f"openloop@{int(r.get('rate', 0))}"
    return mode


def key(r):
    return (cell_mode(r), r.get("size"), r.get("pipes"), r["topo"])


def stat(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


METRICS = {
    "throughput": ["msgs_per_s", "mb_per_s", "mb_cpu_s_per_gb"],
    "pingpong": ["p50_us", "p99_us", "max_us", "msgs_per_s", "mb_cpu_s_per_gb"],
    "openloop": ["p50_us", "p99_us", "max_us", "msgs_per_s", "mb_cpu_s_per_gb"],
    "setup": ["per_s"],
    "connect": ["per_s"],
    "idle-sessions": ["rss_per_item_kib"],
    "idle-pipes": ["rss_per_item_kib"],
}


def summarize(runs):
    groups = defaultdict(list)
    for rec in runs:
        groups[key(rec["result"])].append(rec["result"])
    out = {}
    for k, rs in groups.items():
        mode = rs[0]["mode"]
        entry = {"mode": k[0], "size": k[1], "pipes": k[2], "topo": k[3], "inflight": rs[0].get("inflight"),
                 "errors": sum(r.get("errors", 0) for r in rs)}
        for m in METRICS.get(mode, []):
            s = stat([r.get(m) for r in rs])
            if s:
                entry[m] = s
        out[k] = entry
    return out


def si(v):
    if v is None:
        return "–"
    a = abs(v)
    for div, suf in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if a >= div:
            return f"{v / div:.3g}{suf}"
    return f"{v:.3g}"


def cell(s, fmt=si):
    if not s:
        return "–"
    if s["n"] == 1:
        return fmt(s["median"])
    return f"{fmt(s['median'])} [{fmt(s['min'])}–{fmt(s['max'])}]"


def med(summary, k, metric):
    e = summary.get(k)
    if not e or metric not in e:
        return None
    return e[metric]["median"]


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def fr(v):
    return "–" if v is None else f"{v:.2f}"


def size_name(s):
    if s >= 1 << 20:
        return f"{s >> 20} MiB"
    if s >= 1 << 10:
        return f"{s >> 10} KiB"
    return f"{s} B"


class Targets:
    def __init__(self):
        self.rows = []

    def check(self, name, value, limit, higher_is_better, shown=None):
        if value is None:
            status = "not measured"
        else:
            ok = value >= limit if higher_is_better else value <= limit
            status = "**met**" if ok else "**missed**"
        self.rows.append((name, shown if shown is not None else fr(value),
                          ("≥ " if higher_is_better else "≤ ") + f"{limit:g}", status))
        return status


def window_section(summary, targets, w, meta):
    """Deep windows, concurrent ping-pongs and open-loop latency at fixed
    rates, 1 KiB unless said: each against nginx and direct in the same run."""
    rows = sorted({(k[1], k[2], int(k[0].split("@")[1])) for k in summary if k[0].startswith("window@")})
    if rows:
        w("## Deep windows")
        w("")
        w("Round trips per second with many messages in flight per pipe, and the middlebox's CPU-seconds per GB.")
        w("")
        w("| size | pipes | in flight | direct msg/s | ferry msg/s | nginx msg/s | ferry/nginx msg/s | target | "
          "ferry CPU-s/GB | nginx CPU-s/GB | ferry/nginx CPU | target |")
        w("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for s, p, inflight in rows:
            wm = f"window@{inflight}"
            c = {t: summary.get((wm, s, p, t), {}) for t in TOPOS}
            rm = ratio(med(summary, (wm, s, p, "ferry"), "msgs_per_s"), med(summary, (wm, s, p, "nginx"), "msgs_per_s"))
            rc = ratio(med(summary, (wm, s, p, "ferry"), "mb_cpu_s_per_gb"),
                       med(summary, (wm, s, p, "nginx"), "mb_cpu_s_per_gb"))
            lim = 0.5 if s < 1024 and inflight >= 1024 else 1.0
            st1 = f"≥ {lim:g}: " + targets.check(f"deep window msg/s ferry/nginx, {size_name(s)} x {p}, "
                                                  f"{inflight} in flight", rm, lim, True)
            climit = 3.0 if s < 1024 else 1.0
            st2 = f"≤ {climit:g}: " + targets.check(f"deep window CPU-s/GB ferry/nginx, {size_name(s)} x {p}, "
                                                     f"{inflight} in flight", rc, climit, False)
            f2 = lambda v: f"{v:.2f}"
            w(f"| {size_name(s)} | {p} | {inflight} | {cell(c['direct'].get('msgs_per_s'))} | "
              f"{cell(c['ferry'].get('msgs_per_s'))} | {cell(c['nginx'].get('msgs_per_s'))} | {fr(rm)} | {st1} | "
              f"{cell(c['ferry'].get('mb_cpu_s_per_gb'), f2)} | {cell(c['nginx'].get('mb_cpu_s_per_gb'), f2)} | "
              f"{fr(rc)} | {st2} |")
        w("")

    us = lambda v: f"{v:.1f}"
    lat = [("pingpong", 1024, 16, "16 concurrent ping-pongs (1 KiB, one message in flight per pipe)")]
    for k in sorted({k[0] for k in summary if k[0].startswith("openloop@")}, key=lambda m: int(m.split("@")[1])):
        if (k, 1024, 16, "ferry") in summary:
            lat.append((k, 1024, 16, f"open loop at {k.split('@')[1]} msg/s over 16 pipes (1 KiB, timed from "
                                     "the intended send time)"))
    for mode, s, p, title in lat:
        if (mode, s, p, "ferry") not in summary:
            continue
        w(f"## {title[0].upper() + title[1:]}")
        w("")
        w("| topology | msg/s | p50 µs | p99 µs | max µs | CPU-s/GB |")
        w("|---|---|---|---|---|---|")
        for t in TOPOS:
            e = summary.get((mode, s, p, t))
            if not e:
                continue
            w(f"| {t} | {cell(e.get('msgs_per_s'))} | {cell(e.get('p50_us'), us)} | {cell(e.get('p99_us'), us)} | "
              f"{cell(e.get('max_us'), us)} | {cell(e.get('mb_cpu_s_per_gb'), lambda v: f'{v:.2f}')} |")
        f = lambda t, m: med(summary, (mode, s, p, t), m)
        r50, r99 = ratio(f("ferry", "p50_us"), f("nginx", "p50_us")), ratio(f("ferry", "p99_us"), f("nginx", "p99_us"))
        rm = ratio(f("ferry", "msgs_per_s"), f("nginx", "msgs_per_s"))
        rc = ratio(f("ferry", "mb_cpu_s_per_gb"), f("nginx", "mb_cpu_s_per_gb"))
        w("")
        w(f"ferry/nginx: msg/s {fr(rm)}, p50 {fr(r50)}, p99 {fr(r99)}, CPU-s/GB {fr(rc)}.")
        w("")
        name = "16 ping-pongs" if mode == "pingpong" else f"open loop {mode.split('@')[1]}/s"
        if mode == "pingpong":
            targets.check(f"{name}: msg/s ferry/nginx", rm, 1.0, True)
        targets.check(f"{name}: p50 ferry/nginx", r50, 1.0, False)
        targets.check(f"{name}: p99 ferry/nginx", r99, 1.0, False)
        targets.check(f"{name}: CPU-s/GB ferry/nginx", rc, 1.0, False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--meta", nargs="*", default=[])
    args = ap.parse_args()
    meta = dict(m.split("=", 1) for m in args.meta)
    verify, runs = load(args.raw)
    summary = summarize(runs)
    targets = Targets()
    md = []
    w = md.append

    w(f"# ferry benchmarks, {meta.get('mode', '?')} run")
    w("")
    w(f"Machine: {meta.get('cores')} cores ({meta.get('cpu_model')}), kernel {meta.get('kernel')}. "
      f"Middlebox (ferry-server or nginx {meta.get('nginx')}) pinned to CPUs {meta.get('middlebox_cpus')} "
      f"({meta.get('middlebox_cpu_count')} cores: ferry runs that many I/O threads, nginx that many workers); "
      f"echo server on {meta.get('echo_cpus')}; generator on {meta.get('generator_cpus')} "
      f"({meta.get('generator_threads')} threads). Repetitions: {meta.get('reps')}, "
      f"{meta.get('duration_s')} s measured after {meta.get('warmup_s')} s warm-up per run; cells show the "
      f"median [min–max]. Server descriptor limit: {meta.get('server_nofile')}. Suite time: {meta.get('elapsed_s')} s. "
      f"Load average (1, 5, 15 min) before: {meta.get('load_before', '?')}, after: {meta.get('load_after', '?')}; "
      "other work on the machine makes CPU figures noisy.")
    w("")
    bad = [v["result"] for v in verify if v["result"].get("errors", 0) or "msgs_per_s" not in v["result"]]
    if verify:
        w(f"Byte check (every echoed byte compared, 1 KiB and 1 MiB, 4 pipes): "
          f"{'passed' if not bad else 'FAILED'} for " + ", ".join(sorted({v['result']['topo'] for v in verify})) + ".")
        for b in bad:
            w(f"- {b.get('topo')} {b.get('size')}: {b.get('first_error', b.get('error', 'no result'))}")
        w("")
    errs = [e for e in summary.values() if e["errors"]]
    for e in errs:
        w(f"- note: {e['errors']} error(s) in {e['mode']} {e['topo']} size={e['size']} pipes={e['pipes']}")

    # --- throughput ---
    sizes = sorted({k[1] for k in summary if k[0] == "throughput"})
    pipes = sorted({k[2] for k in summary if k[0] == "throughput"})
    w("## Throughput, 16 messages in flight per pipe")
    w("")
    w("Round trips per second (each message goes out and comes back) and payload MB/s one way.")
    w("")
    w("| size | pipes | direct msg/s | ferry msg/s | nginx msg/s | ferry MB/s | nginx MB/s | ferry/nginx | ferry/direct | target |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    for s in sizes:
        for p in pipes:
            c = {t: summary.get(("throughput", s, p, t), {}) for t in TOPOS}
            fm = med(summary, ("throughput", s, p, "ferry"), "msgs_per_s")
            nm = med(summary, ("throughput", s, p, "nginx"), "msgs_per_s")
            dm = med(summary, ("throughput", s, p, "direct"), "msgs_per_s")
            rn, rd = ratio(fm, nm), ratio(fm, dm)
            status = ""
            if p in (1, 16) and (s <= 64 or s >= 1024):
                limit = 1.0 if s >= 1024 else 0.5
                status = targets.check(f"throughput ferry/nginx, {size_name(s)}, {p} pipe(s)", rn, limit, True)
                status = f"≥ {limit:g}: {status}"
            w(f"| {size_name(s)} | {p} | {cell(c['direct'].get('msgs_per_s'))} | {cell(c['ferry'].get('msgs_per_s'))} | "
              f"{cell(c['nginx'].get('msgs_per_s'))} | {cell(c['ferry'].get('mb_per_s'))} | {cell(c['nginx'].get('mb_per_s'))} | "
              f"{fr(rn)} | {fr(rd)} | {status} |")
    w("")

    # --- CPU per GB ---
    w("## Middlebox CPU-seconds per GB relayed")
    w("")
    w("utime+stime of ferry-server or of all nginx workers over the measured window, divided by the payload "
      "bytes that crossed it (both directions).")
    w("")
    w("| size | pipes | ferry | nginx | ferry/nginx | target |")
    w("|---|---|---|---|---|---|")
    for s in sizes:
        for p in pipes:
            f = summary.get(("throughput", s, p, "ferry"), {}).get("mb_cpu_s_per_gb")
            n = summary.get(("throughput", s, p, "nginx"), {}).get("mb_cpu_s_per_gb")
            r = ratio(f["median"] if f else None, n["median"] if n else None)
            status = ""
            if s >= 16384:
                status = "≤ 1: " + targets.check(f"CPU-s/GB ferry/nginx, {size_name(s)}, {p} pipe(s)", r, 1.0, False)
            w(f"| {size_name(s)} | {p} | {cell(f, lambda v: f'{v:.2f}')} | {cell(n, lambda v: f'{v:.2f}')} | {fr(r)} | {status} |")
    w("")

    # --- latency ---
    us = lambda v: f"{v:.1f}"
    for mode, title in (("pingpong", "Latency, ping-pong (1 in flight, 64 B, 1 pipe)"),
                        (f"openloop@{meta.get('open_rate')}",
                         f"Latency, open loop ({meta.get('open_rate')} msg/s over 16 pipes, 64 B, "
                         "timed from the intended send time)")):
        w(f"## {title}")
        w("")
        w("| topology | p50 µs | p99 µs | max µs | added p50 over direct | added p99 over direct |")
        w("|---|---|---|---|---|---|")
        d50 = med(summary, (mode, 64, 1 if mode == "pingpong" else 16, "direct"), "p50_us")
        d99 = med(summary, (mode, 64, 1 if mode == "pingpong" else 16, "direct"), "p99_us")
        added = {}
        for t in TOPOS:
            e = summary.get((mode, 64, 1 if mode == "pingpong" else 16, t))
            if not e:
                continue
            a50 = None if d50 is None else e["p50_us"]["median"] - d50
            a99 = None if d99 is None else e["p99_us"]["median"] - d99
            added[t] = (a50, a99)
            w(f"| {t} | {cell(e['p50_us'], us)} | {cell(e['p99_us'], us)} | {cell(e['max_us'], us)} | "
              f"{'' if t == 'direct' else fr(a50)} | {'' if t == 'direct' else fr(a99)} |")
        w("")
        if mode == "pingpong" and "ferry" in added and "nginx" in added:
            f50, f99 = added["ferry"]
            n50, n99 = added["nginx"]
            w(f"Added p50 ferry/nginx: {fr(ratio(f50, n50))}; added p99 ferry/nginx: {fr(ratio(f99, n99))}.")
            w("")
            targets.check("ping-pong added p50, ferry/nginx", ratio(f50, n50), 0.5, False)
            targets.check("ping-pong added p99, ferry/nginx", ratio(f99, n99), 1.0, False)

    window_section(summary, targets, w, meta)

    # --- setup ---
    w("## Connection setup (64 concurrent)")
    w("")
    w("| measure | ferry | nginx | direct | ferry/nginx |")
    w("|---|---|---|---|---|")
    st = summary.get(("setup", None, None, "ferry"), {}).get("per_s")
    w(f"| full pipe setups/s (2 command connections, request, 2 attaches, ready) | {cell(st)} | | | |")
    conn = {t: summary.get(("connect", None, None, t), {}).get("per_s") for t in TOPOS}
    rc = ratio(conn["ferry"]["median"] if conn["ferry"] else None, conn["nginx"]["median"] if conn["nginx"] else None)
    w(f"| connects/s (ferry: command connection up to its session id; nginx, direct: WebSocket upgrade) | "
      f"{cell(conn['ferry'])} | {cell(conn['nginx'])} | {cell(conn['direct'])} | {fr(rc)} |")
    w("")
    targets.check("pipe setups/s, 64 concurrent", st["median"] if st else None, 5000, True,
                  shown=si(st["median"]) if st else None)
    targets.check("command-connection connects/s, ferry/nginx", rc, 1.0, True)

    # --- idle memory ---
    w("## Idle memory (RSS growth of the middlebox, freshly started)")
    w("")
    w("| measure | count | KiB each |")
    w("|---|---|---|")
    kib = lambda v: f"{v:.2f}"
    sess = summary.get(("idle-sessions", None, None, "ferry"), {}).get("rss_per_item_kib")
    pipe = summary.get(("idle-pipes", None, None, "ferry"), {}).get("rss_per_item_kib")
    ngx = summary.get(("idle-sessions", None, None, "nginx"), {}).get("rss_per_item_kib")
    w(f"| ferry, idle session (agent command connection) | {meta.get('sessions')} | {cell(sess, kib)} |")
    w(f"| ferry, idle pipe with both ends attached, everything included (2 sessions + 2 pipe connections) | "
      f"{meta.get('idle_pipes')} | {cell(pipe, kib)} |")
    if sess and pipe:
        w(f"| ferry, idle pipe less its two sessions | {meta.get('idle_pipes')} | "
          f"{pipe['median'] - 2 * sess['median']:.2f} |")
    w(f"| nginx, proxied WebSocket connection (sum over workers) | {meta.get('sessions')} | {cell(ngx, kib)} |")
    w("")
    targets.check("RSS per idle session, KiB", sess["median"] if sess else None, 4, False)
    targets.check("RSS per idle pipe (everything included), KiB", pipe["median"] if pipe else None, 16, False)

    # --- history: growth and scrape ---
    growth = [r["result"] for r in runs if r["result"]["mode"] in ("growth-pipes", "growth-sessions")]
    if growth:
        w(f"## Memory and setup latency while history grows ({meta.get('growth')} each, 64 at a time, "
          f"server limits: {meta.get('growth_limits', 'defaults')})")
        w("")
        w("| history | after | RSS MiB | setups/s in the stretch | p50 ms | p99 ms |")
        w("|---|---|---|---|---|---|")
        for g in growth:
            what = "pipe setups" if g["mode"] == "growth-pipes" else "sessions that came and went"
            for pt in g.get("points", []):
                w(f"| {what} | {si(pt['at'])} | {pt['rss_kib'] / 1024:.1f} | {si(pt['per_s'])} | "
                  f"{pt['p50_us'] / 1000:.2f} | {pt['p99_us'] / 1000:.2f} |")
        w("")
        for g in growth:
            what = "pipe setups" if g["mode"] == "growth-pipes" else "sessions"
            v = g.get("rss_growth")
            targets.check(f"RSS after all {what} over RSS after the first tenth, growth in %",
                          None if v is None else 100 * v, 5, False, shown=None if v is None else f"{100 * v:+.1f} %")
    scrape = [r["result"] for r in runs if r["result"]["mode"] == "scrape"]
    if scrape:
        sc = scrape[0]
        w(f"## Requests while /metrics is scraped, after {si(sc.get('count', 0))} sessions came and went")
        w("")
        w(f"Connection requests at {si(sc.get('rate', 0))}/s over {sc.get('pipes')} clients, {sc.get('rounds')} "
          f"pairs of phases without and with one scrape a second; {sc.get('scrapes')} scrapes, the longest "
          f"{sc.get('scrape_max_ms', 0):.1f} ms.")
        w("")
        w("| phase | requests | p50 ms | p99 ms | max ms |")
        w("|---|---|---|---|---|")
        for name in ("without", "with"):
            ph = sc.get(name, {})
            w(f"| {name} scrapes | {ph.get('samples')} | {ph.get('p50_us', 0) / 1000:.2f} | "
              f"{ph.get('p99_us', 0) / 1000:.2f} | {ph.get('max_us', 0) / 1000:.2f} |")
        w("")
        targets.check("worst request latency with scrapes over without", sc.get("max_ratio"), 2.0, False)

    # --- scale: many idle sessions over several processes, many slow pipes ---
    idle = [r["result"] for r in runs if r["result"]["mode"] == "scale-idle"]
    if idle:
        w(f"## Many idle sessions ({si(idle[0].get('count', 0))}, over as many processes as the descriptor limit "
          "needs, from 127.0.0.2-50)")
        w("")
        w("| middlebox | one ping each | processes | connects/s | KiB each | idle CPU (cores) | SIGTERM to exit, s | "
          "errors | load |")
        w("|---|---|---|---|---|---|---|---|---|")
        for r in idle:
            w(f"| {r['topo']} | {'yes' if r.get('ping') else 'no'} | {r.get('processes')} | "
              f"{si(r.get('connects_per_s', 0))} | {r.get('rss_per_item_kib', 0):.2f} | "
              f"{r.get('idle_cpu_util', 0):.3f} | {r.get('sigterm_s', 0):.2f} | {r.get('errors')} | "
              f"{' '.join(r.get('load', []))} |")
        w("")
        fi = next((r for r in idle if r["topo"] == "ferry" and not r.get("ping")), None)
        fp = next((r for r in idle if r["topo"] == "ferry" and r.get("ping")), None)
        targets.check("RSS per idle session at scale, KiB", fi and fi.get("rss_per_item_kib"), 2.5, False)
        targets.check("RSS per idle session at scale after a ping, KiB", fp and fp.get("rss_per_item_kib"), 2.6, False)
        targets.check("RSS per session with a ping over without", ratio(fp and fp.get("rss_per_item_kib"),
                                                                        fi and fi.get("rss_per_item_kib")), 1.05, False)
        targets.check("SIGTERM to exit with every session open, s",
                      max((r.get("sigterm_s", 0) for r in idle if r["topo"] == "ferry"), default=None), 1.0, False)
    slow = {r["result"]["topo"]: r["result"] for r in runs if r["result"]["mode"] == "scale-pipes"}
    if slow:
        any_ = next(iter(slow.values()))
        w(f"## {si(any_.get('pipes', 0))} pipes, one 1 KiB message a second each way on each")
        w("")
        w("| middlebox | generators | msgs/s | samples | p50 µs | p99 µs | p99.9 µs | max µs | errors | load |")
        w("|---|---|---|---|---|---|---|---|---|---|")
        for t, r in sorted(slow.items()):
            w(f"| {t} | {r.get('processes')} | {si(r.get('msgs_per_s', 0))} | {r.get('samples')} | "
              f"{r.get('p50_us', 0):.0f} | {r.get('p99_us', 0):.0f} | {r.get('p999_us', 0):.0f} | "
              f"{r.get('max_us', 0):.0f} | {r.get('errors')} | {' '.join(r.get('load', []))} |")
        w("")
        if "ferry" in slow and "nginx" in slow:
            targets.check("p99 at many slow pipes, ferry/nginx",
                          ratio(slow["ferry"].get("p99_us"), slow["nginx"].get("p99_us")), 1.0, False)

    # --- targets ---
    w("## Targets")
    w("")
    w("| target | value | limit | status |")
    w("|---|---|---|---|")
    for name, value, limit, status in targets.rows:
        w(f"| {name} | {value} | {limit} | {status} |")
    met = sum(1 for r in targets.rows if "met" in r[3] and "missed" not in r[3])
    w("")
    w(f"{met} of {len(targets.rows)} met.")
    w("")
    w(f"![throughput vs message size]({args.out.rsplit('/', 1)[-1]}.png)")

    with open(args.out + ".md", "w") as f:
        f.write("\n".join(md) + "\n")
    with open(args.out + ".json", "w") as f:
        json.dump({"meta": meta, "verify": [v["result"] for v in verify],
                   "summary": list(summary.values()),
                   "targets": [dict(zip(("target", "value", "limit", "status"), r)) for r in targets.rows],
                   "runs": runs}, f, indent=1)

    # --- plot ---
    dat = args.out + ".dat"
    with open(dat, "w") as f:
        f.write("# size " + " ".join(f"{t}_{p}" for p in pipes for t in TOPOS) + "\n")
        for s in sizes:
            vals = []
            for p in pipes:
                for t in TOPOS:
                    v = med(summary, ("throughput", s, p, t), "mb_per_s")
                    vals.append("NaN" if v is None else f"{v:.3f}")
            f.write(f"{s} " + " ".join(vals) + "\n")
    if shutil.which("gnuplot") and sizes:
        plots = []
        colors = {"direct": "#2ca02c", "ferry": "#1f77b4", "nginx": "#d62728"}
        dashes = {1: 2, 16: 1, 256: 3}
        col = 2
        for p in pipes:
            for t in TOPOS:
                plots.append(f"'{dat}' using 1:{col} with linespoints lw 2 dt {dashes.get(p, 1)} "
                             f"lc rgb '{colors[t]}' title '{t}, {p} pipe{'s' if p > 1 else ''}'")
                col += 1
        script = "\n".join([
            "set terminal png size 1000,650",
            f"set output '{args.out}.png'",
            "set logscale x 2", "set logscale y 10",
            "set xtics (" + ", ".join(f"'{size_name(x)}' {x}" for x in sizes) + ")",
            "set xlabel 'message size (bytes)'", "set ylabel 'payload MB/s (one way)'",
            "set title 'Throughput vs message size, 16 in flight per pipe'",
            "set key outside right", "set grid",
            "plot " + ", ".join(plots),
        ])
        r = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if r.returncode != 0:
            print("report: gnuplot failed: " + r.stderr, file=sys.stderr)
    print(f"report: {met} of {len(targets.rows)} targets met")


if __name__ == "__main__":
    main()
