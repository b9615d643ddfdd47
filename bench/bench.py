#!/usr/bin/python3
"""The agent's transfers side by side with the tools its users would run instead.

Run through bench/run, which installs the tools and builds the Release build first:

    bench/run            # the full run (1 GiB, 1,000 to 20,000 files, 5 rounds)
    bench/run --quick    # small sizes, one round: checks the harness in a few minutes

Downloads come from nginx on loopback (sendfile on, its own configuration on a free port),
over HTTP and over HTTPS with a throw-away CA; uploads go to the devserver (--etags serial),
also over both. A full run then measures the downloads across an emulated link of 10 to 80 ms
round trips (real_link.py; `--real-link` runs those rows alone). Contenders alternate within
each round; every output's sha256 is checked against its source. Prints one table of medians
and ratios, writes it to bench/results/latest.md (with latest.json and the chart latest.png).
"""
import argparse
import json
import os
import shutil
import sys

import leave_nothing
import real_link
from bench_run import Bench, run_real_link
from chart import chart
from harness import ROOT, Failure
from report import real_link_header, report


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one round")
    parser.add_argument("--rounds", type=int, help="rounds instead of the mode's own")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    parser.add_argument("--work-dir", help="where the files are written (default: the build folder)")
    parser.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--note", help="a sentence for the results' header (what else ran)")
    parser.add_argument("--real-link", action="store_true",
                        help="only the rows on an emulated link (network namespaces, a delaying "
                        "switch); a full run runs them after the loopback rows")
    parser.add_argument("--no-real-link", action="store_true",
                        help="a full run without the rows on an emulated link")
    parser.add_argument("--link-rounds", type=int, help="rounds on the emulated link")
    parser.add_argument("--link-rtts", type=lambda text: [int(x) for x in text.split(",")],
                        help="only the emulated link's rows at these round trips, e.g. 40 or 10,80")
    args = parser.parse_args()
    leave_nothing.install()
    for tool in ("nginx", "aria2c", "curl", "fio", "openssl", "sync", "/usr/bin/time"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            sys.exit(f"bench: {tool} is missing (bench/run installs it)")
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"

    os.makedirs(args.results, exist_ok=True)
    if args.real_link:
        results = run_real_link(args)
        table = real_link_header(results) + "\n".join(real_link.report(results["real_link"]))
        name = "real-link" if not args.quick else "real-link-quick"
        written = f"{name}.md and .json"
    else:
        results = Bench(args).run()
        table = report(results)
        name = "latest" if not args.quick else "quick"
        chart(results, os.path.join(args.results, f"{name}.png"))
        written = f"{name}.md, .json and .png"
    with open(os.path.join(args.results, f"{name}.md"), "w") as f:
        f.write(table)
    with open(os.path.join(args.results, f"{name}.json"), "w") as f:
        json.dump(results, f, indent=1)
    print(table)
    print(f"(written to {args.results}/{written} in {results['seconds']:.0f} s)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as problem:
        sys.exit(f"bench: {problem}")
    except KeyboardInterrupt as stop:
        print(f"bench: {str(stop) or 'interrupted'}; its processes and folders are removed",
              file=sys.stderr)
        sys.exit(130 if not isinstance(stop, leave_nothing.Interrupted) else 143)
