"""The report of a run: the Markdown tables of medians and ratios, and the goals, met or
missed."""
import statistics

import real_link
from harness import GIB, UPLOADS_IN_FLIGHT


def peer_of(contender, r):
    """The agent row a contender is set against: the one at its connection count, else 6."""
    count = contender.rpartition("-")[2]
    if f"agent-{count}" in r:
        return f"agent-{count}"
    return "agent-6" if "agent-6" in r else next(c for c in r if c.startswith("agent"))


def spread(f):
    return f"{f['wall_min']:.3f}..{f['wall_max']:.3f}"


def floor_of(r, n):
    """The slower of the disk's limit and the network's at n connections."""
    return max(("fio", f"net-{n}"), key=lambda c: r[c]["wall"])


class Goals:
    def __init__(self):
        self.rows = []  # text, measured, target, verdict, score (<= 1 when met)

    def add(self, text, value, limit, at_most=True, fmt="{:.3f}", limit_fmt="{:.2f}"):
        """A ratio by default: three decimals, so that one just past its limit shows it. A value
        of None is a goal this run did not measure."""
        target = ("≤ " if at_most else "≥ ") + limit_fmt.format(limit)
        if value is None:
            self.rows.append((text, "–", target, "skipped", None))
            return
        met = value <= limit if at_most else value >= limit
        score = value / limit if at_most else limit / value
        self.rows.append((text, fmt.format(value), target, "met" if met else "missed", score))

    def band(self, text, ratio, tolerance):
        self.rows.append((text, f"{ratio:.3f}", f"{1 - tolerance:.3f}–{1 + tolerance:.3f}",
                          "met" if abs(ratio - 1) <= tolerance else "missed",
                          abs(ratio - 1) / tolerance))


def download_table(r, gib):
    lines = ["| contender | wall s | wall min..max | CPU s | CPU s/GiB | peak RSS MiB "
             "| agent ÷ this, wall | agent ÷ this, CPU |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for c, f in r.items():
        ratio_wall = ratio_cpu = ""
        if not c.startswith("agent"):
            peer = peer_of(c, r)
            ratio_wall = f"{r[peer]['wall'] / f['wall']:.2f} ({peer})"
            ratio_cpu = f"{r[peer]['cpu'] / f['cpu']:.2f}" if f["cpu"] > 0 else ""
        rss = f"{f['rss_kib'] / 1024:.1f}" if f["rss_kib"] else "–"
        lines.append(f"| {c} | {f['wall']:.3f} | {spread(f)} | {f['cpu']:.2f} "
                     f"| {f['cpu'] / gib:.2f} | {rss} | {ratio_wall} | {ratio_cpu} |")
    return lines + [""]


def upload_table(u):
    lines = ["| contender | to last part s | min..max | MB/s | with complete s | CPU s "
             "| agent ÷ curl, MB/s |", "|---|---:|---:|---:|---:|---:|---:|"]
    for c, f in u.items():
        ratio = ""
        if c.startswith("agent"):
            ratio = f"{f['mbps'] / u['curl-' + c.split('-')[1]]['mbps']:.2f}"
        lines.append(f"| {c} | {f['wall']:.3f} | {spread(f)} | {f['mbps']:.0f} | {f['total']:.3f} "
                     f"| {f['cpu']:.2f} | {ratio} |")
    return lines + [""]


def report(results):
    """The table (Markdown) and the goals, met or missed."""
    m, s = results["machine"], results["sizes"]
    lines = [f"Mode: {results['mode']} ({s['rounds']} rounds, contenders alternating, medians "
             f"with the rounds' spread; every output's sha256 checked). {m['date']}, "
             f"{results['seconds'] / 60:.0f} minutes.",
             machine_line(m)]
    if results.get("note"):
        lines.append(results["note"])
    lines.append("")
    goals = Goals()
    big_title = f"one file of {s['big'] >> 20} MiB"
    big_gib = s["big"] / GIB
    d = results["downloads"]
    file_sets = {"files": (s["files"], s["file_size"], (6, 16)),
                 "many": (s["many_files"], s["many_size"], (6,)),
                 "tiny": (s["tiny_files"], s["tiny_size"], (16,))}
    files_title = {k: f"{n:,} files of {size >> 10} KiB" for k, (n, size, _) in file_sets.items()}
    files_gib = {k: n * size / GIB for k, (n, size, _) in file_sets.items()}

    def aria_goals(r, title, counts):  # r None: not measured
        for n in counts:
            for what, key, limit in (("wall", "wall", 0.5), ("CPU s per GiB", "cpu", 0.6)):
                goals.add(f"{title}, {n} conn.: agent ÷ aria2c, {what}",
                          r and r[f"agent-{n}"][key] / r[f"aria2c-{n}"][key], limit)

    def upload_section(u, over, heading):  # u None: not measured
        if u is not None:
            lines.extend([heading, ""] + upload_table(u))
        for n in ("4", "16"):
            goals.add(f"Upload over {over}, {n} parts in flight: agent ÷ parallel curl -T, MB/s",
                      u and u[f"agent-{n}"]["mbps"] / u[f"curl-{n}"]["mbps"], 0.95,
                      at_most=False)

    # one big file over HTTP, with the disk's and the network's limits
    r = d["big"]
    lines += [f"### Download over HTTP: {big_title}", ""] + download_table(r, big_gib)
    fio_process = statistics.median(run.get("process_wall", run["wall"]) for run in r["fio"]["runs"])
    lines += ["(curl: one connection, then `sync` of the file. fio: the disk's limit, the same "
              "size written by `fio --direct=1 --iodepth=32 --ioengine=libaio --bs=1M` into the "
              "same folder; its wall time is the writes' own as fio reports it (the whole fio "
              f"process took {fio_process:.3f} s, median, with its setup). net-N: the network's "
              "limit, the agent's ranges (8 MiB) fetched by N parallel ranged curls, each over "
              "one connection, into /dev/null.)", "",
              "| connections | agent wall s | disk: fio s | network: net-N s | the slower "
              "| agent ÷ the slower |", "|---:|---:|---:|---:|---|---:|"]
    for n in (6, 16):
        agent, slower = r[f"agent-{n}"], floor_of(r, n)
        net = r[f"net-{n}"]
        lines.append(f"| {n} | {agent['wall']:.3f} ({spread(agent)}) | {r['fio']['wall']:.3f} "
                     f"({spread(r['fio'])}) | {net['wall']:.3f} ({spread(net)}) | {slower} "
                     f"| {agent['wall'] / r[slower]['wall']:.2f} |")
    lines.append("")
    for n in (6, 16):
        slower = floor_of(r, n)
        goals.add(f"HTTP, {big_title}, {n} conn.: agent ÷ the slower of disk (fio) and "
                  f"network (net-{n}), wall", r[f"agent-{n}"]["wall"] / r[slower]["wall"], 1.1)
    aria_goals(r, f"HTTP, {big_title}", (6, 16))

    # many small files over HTTP
    for key, (count, size, counts) in file_sets.items():
        r = d[key]
        lines += [f"### Download over HTTP: {files_title[key]}", ""]
        lines += download_table(r, files_gib[key])
        curl = f"curl-{counts[0]}"
        lines += [f"({curl}: `curl -Z --parallel-max {counts[0]}`, then one system-wide `sync`; "
                  f"curl-fsync-{counts[0]}: the same curl, then `sync` of every file it wrote and "
                  "of their folder, which flushes them one after the other."
                  + ("" if f"aria2c-{counts[0]}" in r else
                     " aria2c is left out here: it flushes every file and its control file, "
                     "three fsyncs a file, which at this count takes minutes a round on a "
                     "busy disk.") + ")", ""]
        if key == "files":
            aria_goals(r, f"HTTP, {files_title[key]}", counts)
        goals.add(f"HTTP, {files_title[key]}, {counts[0]} conn.: agent ÷ curl -Z + one system-wide "
                  "sync, wall",
                  r[f"agent-{counts[0]}"]["wall"] / r[curl]["wall"], 1.0)

    upload_section(results["uploads"], "HTTP",
                   f"### Upload over HTTP: {big_title} to the devserver (--etags serial)")

    # many small uploads started at once
    r = results.get("small_uploads")
    count, size = s["small_uploads"], s["small_upload_size"]
    curl = f"curl-{UPLOADS_IN_FLIGHT}"
    if r:
        lines += [f"### Upload over HTTP: {count:,} files of {size >> 10} KiB started at once, "
                  "to the devserver", ""] + download_table(r, count * size / GIB)
        lines += [f"(agent: one `startUpload` per file, all {count:,} sent at once on one "
                  "connection, from the first request to the last \"completed\" `uploadState`; "
                  f"the agent keeps {UPLOADS_IN_FLIGHT} part PUTs and service calls in flight "
                  f"across its uploads. {curl}: the calls the agent makes for each file, "
                  "initiate (whose answer holds the part's URL), the part's PUT and complete, "
                  f"as three `curl -Z --parallel-max {UPLOADS_IN_FLIGHT}` runs, each with one "
                  "config of every file's call; between the runs the harness reads the answers "
                  "(bodies, and each part's ETag through `--write-out '%header{etag}'`) and "
                  "writes the next config, and that time counts. Every file the devserver "
                  "assembled is checked against its source. A measure, not a goal: the agent "
                  "makes each upload's journal durable before it answers (three flushes of "
                  "the journal and two of its folder per upload), curl keeps nothing.)", ""]

    https = results["https"]
    if "skipped" in https:
        lines += ["### Over HTTPS", "", f"Skipped: {https['skipped']}.", ""]
    for key, gib, title in (("big", big_gib, big_title),
                            ("files", files_gib["files"], files_title["files"])):
        r = https.get("downloads", {}).get(key)
        if r is not None:
            lines += [f"### Download over HTTPS: {title}", ""] + download_table(r, gib)
        if r is not None and key == "big":
            lines += ["(nginx with a throw-away CA's certificate for 127.0.0.1; the agent trusts "
                      "the CA through the system bundle it sees in a private mount namespace, "
                      "aria2c through `--ca-certificate`, curl through `--cacert`.)", ""]
        aria_goals(r, f"HTTPS, {title}", (6, 16))
    upload_section(https.get("uploads"), "HTTPS", f"### Upload over HTTPS: {big_title} to the "
                   "devserver (--etags serial, TLS)")

    lines += [f"### Bandwidth limiter (achieved rate over {s['window']:g} s)", "",
              "| direction | set MB/s | achieved MB/s | achieved ÷ set |", "|---|---:|---:|---:|"]
    for row in results["limiter"]:
        ratio = row["achieved"] / row["rate"]
        lines.append(f"| {row['direction']} | {row['rate'] / 1e6:g} | {row['achieved'] / 1e6:.3f} | {ratio:.3f} |")
        goals.band(f"Limiter, {row['direction']} at {row['rate'] / 1e6:g} MB/s: achieved ÷ set",
                   ratio, 0.02)
    lines.append("")

    c = results["control"]
    loaded = c.get("loaded", {})
    lines += ["### Control plane and memory", "",
              "| measure | p50 | p99 |", "|---|---:|---:|",
              f"| start to `ready`, idle | {c['start_ms']['p50']:.1f} ms | {c['start_ms']['p99']:.1f} ms |",
              f"| start to `ready`, transfers running | {loaded['start_ms']['p50']:.1f} ms | {loaded['start_ms']['p99']:.1f} ms |",
              f"| `status` round trip, 1 client | {c['status_1_client_us']['p50']:.1f} µs | {c['status_1_client_us']['p99']:.1f} µs |",
              f"| `status` round trip, 100 clients each with one in flight | {c['status_100_clients_us']['p50']:.1f} µs | {c['status_100_clients_us']['p99']:.1f} µs |",
              f"| `status` round trip, 100 connected, 4 jobs × 16 conn. + 4 uploads × 16 parts running | {loaded['status_us']['p50']:.1f} µs | {loaded['status_us']['p99']:.1f} µs |",
              "", "| resident memory of the agent | MiB |", "|---|---:|",
              f"| idle, 1 client | {c['rss_idle_kib'] / 1024:.1f} |",
              f"| idle, 1 client: of which private (RssAnon; the rest is shared library pages) | {c['rss_idle_anon_kib'] / 1024:.1f} |",
              f"| after 100 clients and a 5,000-event burst | {c['rss_after_burst_kib'] / 1024:.1f} |",
              f"| peak with 4 jobs × 16 connections and 4 uploads × 16 parts (100 clients) | {loaded['rss_peak_kib'] / 1024:.1f} |",
              "", f"(While the loaded figures were taken, {loaded['downloads_ended']} download jobs and "
              f"{loaded['uploads_ended']} uploads finished and were replaced at once.)", ""]
    goals.add("Idle RSS, MiB", c["rss_idle_kib"] / 1024, 8, fmt="{:.1f}", limit_fmt="{:.1f}")
    goals.add("Peak RSS, 4 jobs × 16 connections + 4 uploads × 16 parts, MiB",
              loaded["rss_peak_kib"] / 1024, 64, fmt="{:.1f}", limit_fmt="{:.1f}")
    goals.add("Start to `ready` while transfers run, p50 ms", loaded["start_ms"]["p50"], 10,
              fmt="{:.1f}", limit_fmt="{:.1f}")
    goals.add("`status` p99 with 100 clients and 4 jobs + 4 uploads running, ms",
              loaded["status_us"]["p99"] / 1000, 1, fmt="{:.3f}", limit_fmt="{:.3f}")

    lines += ["### Goals", "", "| goal | measured | target | |", "|---|---:|---:|---|"]
    lines += [f"| {g[0]} | {g[1]} | {g[2]} | {g[3]} |" for g in goals.rows]
    met = sum(1 for g in goals.rows if g[3] == "met")
    skipped = sum(1 for g in goals.rows if g[3] == "skipped")
    lines += ["", f"{met} of {len(goals.rows) - skipped} goals met"
              + (f" ({skipped} not measured: HTTPS skipped)." if skipped else ".")]
    results["goals"] = [dict(goal=g[0], measured=g[1], target=g[2], verdict=g[3], score=g[4])
                        for g in goals.rows]
    if "real_link" in results:
        lines += [""] + real_link.report(results["real_link"])
    return "\n".join(lines) + "\n"


def machine_line(m):
    """The report's line about the machine a run was measured on."""
    return (f"Machine: {m['cpu']}, {m['cores']} cores, {m['ram_gib']:.1f} GiB RAM; "
            f"kernel {m['kernel']}; work folder on {m['filesystem']}. "
            f"Load average before/after: {m['load_before'][0]:.1f} / {m['load_after'][0]:.1f}.")


def real_link_header(results):
    m = results["machine"]
    lines = [f"Mode: {results['mode']}, emulated link only. {m['date']}, "
             f"{results['seconds'] / 60:.0f} minutes.",
             machine_line(m)]
    if results.get("note"):
        lines.append(results["note"])
    return "\n".join(lines) + "\n\n"
