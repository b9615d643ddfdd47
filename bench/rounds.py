"""The rounds the contenders of one row alternate in, and their medians."""
import os
import shutil
import statistics

from harness import log


def alternate(title, contenders, one_run, rounds, fresh_dir):
    """Runs every contender once a round, the order turned by one each round, each into a
    fresh folder with nothing left to flush; the medians of wall, CPU and RSS, the wall's
    spread and every run's figures, by contender."""
    runs = {c: [] for c in contenders}
    for r in range(rounds):
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        for contender in order:
            out = fresh_dir(contender)
            os.sync()  # nothing of the previous contender is left to flush
            figures = one_run(contender, out)
            shutil.rmtree(out)
            runs[contender].append(figures)
            log(f"{title} round {r + 1}: {contender:10s} {figures['wall']:7.3f} s "
                f"cpu {figures['cpu']:6.2f} s rss {figures['rss_kib'] / 1024:6.1f} MiB")
    return {c: {key: statistics.median(run[key] for run in runs[c])
                for key in ("wall", "cpu", "rss_kib")}
            | {"wall_min": min(run["wall"] for run in runs[c]),
               "wall_max": max(run["wall"] for run in runs[c]), "runs": runs[c]}
            for c in contenders}
