"""The chart of a run (latest.png): every row's walls, CPU, upload rates, the limiter, the
control plane and the goals."""
from harness import GIB
from report import floor_of


def chart(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    s, m = results["sizes"], results["machine"]
    fig = plt.figure(figsize=(22, 22))
    # The goals' long names sit left of their panel, over the empty half of the last row.
    grid = fig.add_gridspec(4, 4, height_ratios=[1, 1, 1, 1.7], left=0.05, right=0.97,
                            top=0.95, bottom=0.03, hspace=0.35, wspace=0.55)
    colour = lambda c: "#c0392b" if c.startswith("agent") else (
        "#27ae60" if c in ("fio",) or c.startswith("net") else "#7f8c8d")

    def walls(ax, r, title):
        labels = list(r)
        values = [r[c]["wall"] for c in labels]
        low = [r[c]["wall"] - r[c]["wall_min"] for c in labels]
        high = [r[c]["wall_max"] - r[c]["wall"] for c in labels]
        ax.barh(labels, values, xerr=[low, high], color=[colour(x) for x in labels],
                error_kw=dict(ecolor="black", lw=0.8, capsize=2))
        ax.invert_yaxis()
        ax.set_title(title + "\n(wall s, median, min..max; lower is better)", fontsize=10)
        for y, v in enumerate(values):
            ax.text(v, y, f" {v:.3g}", va="bottom", fontsize=8)

    d, https = results["downloads"], results["https"]
    big = f"1 × {s['big'] >> 20} MiB"
    sets = {"files": (s["files"], s["file_size"]), "many": (s["many_files"], s["many_size"]),
            "tiny": (s["tiny_files"], s["tiny_size"])}
    name = {k: f"{n:,} × {size >> 10} KiB" for k, (n, size) in sets.items()}
    walls(fig.add_subplot(grid[0, 0]), d["big"], f"HTTP download, {big}")
    for col, key in enumerate(("files", "many", "tiny"), start=1):
        walls(fig.add_subplot(grid[0, col]), d[key], f"HTTP download, {name[key]}")

    def skipped(ax, title):
        ax.axis("off")
        ax.set_title(title, fontsize=10)
        ax.text(0.5, 0.5, "skipped:\n" + https["skipped"], ha="center", va="center", wrap=True,
                fontsize=9)

    if "skipped" in https:
        skipped(fig.add_subplot(grid[1, 0]), f"HTTPS download, {big}")
        skipped(fig.add_subplot(grid[1, 1]), f"HTTPS download, {name['files']}")
    else:
        walls(fig.add_subplot(grid[1, 0]), https["downloads"]["big"], f"HTTPS download, {big}")
        walls(fig.add_subplot(grid[1, 1]), https["downloads"]["files"],
              f"HTTPS download, {name['files']}")

    ax = fig.add_subplot(grid[1, 2])
    groups = [("HTTP 1 file", d["big"], s["big"] / GIB),
              ("HTTP files", d["files"], s["files"] * s["file_size"] / GIB)]
    if "skipped" not in https:
        groups += [("HTTPS 1 file", https["downloads"]["big"], s["big"] / GIB),
                   ("HTTPS files", https["downloads"]["files"], s["files"] * s["file_size"] / GIB)]
    labels = ["agent-6", "aria2c-6", "agent-16", "aria2c-16"]
    width = 0.8 / len(groups)
    shades = ["#2c3e50", "#95a5a6", "#8e44ad", "#d2b4de"]
    for g, (title, r, gib) in enumerate(groups):
        ax.barh([y - 0.4 + width * (g + 0.5) for y in range(len(labels))],
                [r[c]["cpu"] / gib for c in labels], width, label=title, color=shades[g])
    ax.set_yticks(list(range(len(labels))), labels)
    ax.invert_yaxis()
    ax.set_title("download CPU seconds per GiB (lower is better)", fontsize=10)
    ax.legend(fontsize=8)

    ax = fig.add_subplot(grid[1, 3])
    uploads = {f"http {c}": f for c, f in results["uploads"].items()}
    if "skipped" not in https:
        uploads |= {f"https {c}": f for c, f in https["uploads"].items()}
    labels = list(uploads)
    ax.barh(labels, [uploads[c]["mbps"] for c in labels],
            color=[colour(c.split(" ")[1]) for c in labels])
    ax.invert_yaxis()
    for y, c in enumerate(labels):
        ax.text(uploads[c]["mbps"], y, f" {uploads[c]['mbps']:.0f}", va="center", fontsize=8)
    ax.set_title(f"upload, {s['big'] >> 20} MiB to the devserver\n(MB/s, higher is better)",
                 fontsize=10)

    ax = fig.add_subplot(grid[2, 0])
    r = d["big"]
    ns = (6, 16)
    for i, (label, values, shade) in enumerate((
            ("agent", [r[f"agent-{n}"]["wall"] for n in ns], "#c0392b"),
            ("disk: fio", [r["fio"]["wall"]] * 2, "#27ae60"),
            ("network: net-N", [r[f"net-{n}"]["wall"] for n in ns], "#2980b9"))):
        ax.bar([x + (i - 1) * 0.27 for x in range(len(ns))], values, 0.27, label=label, color=shade)
    for x, n in enumerate(ns):
        floor = r[floor_of(r, n)]["wall"]
        ax.plot([x - 0.45, x + 0.45], [1.1 * floor] * 2, color="black", lw=1, ls="--",
                label="goal: 1.1 × the slower" if x == 0 else None)
    ax.set_xticks(range(len(ns)), [f"{n} connections" for n in ns])
    ax.set_title(f"HTTP, {big}: the agent against the disk's and the network's limits\n(wall s)",
                 fontsize=10)
    ax.legend(fontsize=8)

    ax = fig.add_subplot(grid[2, 1])
    labels = [f"{'down' if row['direction'] == 'download' else 'up'} {row['rate'] / 1e6:g} MB/s"
              for row in results["limiter"]]
    ratios = [row["achieved"] / row["rate"] for row in results["limiter"]]
    ax.bar(labels, ratios, color="#c0392b")
    ax.axhspan(0.98, 1.02, color="#2ecc71", alpha=0.25, label="goal ±2%", zorder=0)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_ylim(min(0.9, min(ratios) - 0.02), max(1.1, max(ratios) + 0.02))
    ax.set_title("bandwidth limiter: achieved ÷ set", fontsize=10)
    ax.tick_params(axis="x", labelsize=8, rotation=30)
    ax.legend(fontsize=8)

    ax = fig.add_subplot(grid[2, 2])
    c = results["control"]
    loaded = c["loaded"]
    labels = ["start→ready idle (ms)", "start→ready loaded (ms)", "status p99 1 client (ms)",
              "status p99 loaded (ms)", "RSS idle (MiB)", "RSS peak loaded (MiB)"]
    values = [c["start_ms"]["p50"], loaded["start_ms"]["p50"], c["status_1_client_us"]["p99"] / 1000,
              loaded["status_us"]["p99"] / 1000, c["rss_idle_kib"] / 1024, loaded["rss_peak_kib"] / 1024]
    ax.barh(labels, values, color="#c0392b")
    ax.invert_yaxis()
    ax.set_xscale("log")
    for y, v in enumerate(values):
        ax.text(v, y, f" {v:.3g}", va="center", fontsize=8)
    ax.set_title("control plane and memory (p50 start, p99 status)", fontsize=10)

    ax = fig.add_subplot(grid[3, 2:])
    rows = [g for g in results["goals"] if g["score"] is not None]
    ax.barh([g["goal"] for g in rows], [g["score"] for g in rows],
            color=["#27ae60" if g["verdict"] == "met" else "#c0392b" for g in rows])
    ax.axvline(1.0, color="black", lw=1)
    ax.set_xscale("log")
    ax.invert_yaxis()
    ax.tick_params(axis="y", labelsize=7)
    for y, g in enumerate(rows):
        ax.text(g["score"], y, f" {g['measured']} ({g['target']})", va="center", fontsize=7)
    ax.set_title("goals: measured ÷ target (for ≥ goals target ÷ measured; for the limiter "
                 "its error ÷ 2%): left of 1 is met", fontsize=10)

    fig.suptitle(f"qvrn-agent vs aria2c, curl and the disk's and network's limits "
                 f"({results['mode']} run, {m['date']}; {m['cpu']}, {m['cores']} cores, "
                 f"{m['filesystem'].split(' on ')[0]}; load {m['load_before'][0]:.1f} before, "
                 f"{m['load_after'][0]:.1f} after)", fontsize=12)
    fig.savefig(path, dpi=80)
