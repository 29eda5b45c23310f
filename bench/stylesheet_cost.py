#!/usr/bin/python3
"""What each rule of the launcher's stylesheet costs its start.

For every top-level block of ui/styles.css (a rule, an @keyframes, the @media
block) the launcher is started with the stylesheet minus that block only, round
by round beside the full stylesheet, and the time to the first
`GET /gateway/health` (which the page's module script sends as it starts, so
after the first paint) is compared: "saved" is what dropping the block takes off
the full stylesheet's median. In the bare window the time is taken from the
page's own request (the page server logs it), which leaves the noise of the
process start out; the client's page comes from inside it, so there the time is
taken from exec.

    bench/stylesheet_cost.py [--build-dir build-bench] [--runs 9] [--program bare|client]
                             [--only 12,15] [--stylesheet FILE] [--empty] [--variant FILE]...

--variant FILE measures another whole stylesheet beside the full one (a cheaper
way to paint the same look, say); given without --only, no block is dropped.

--program bare (the default) loads the launcher files, as the client embeds them,
from bench/page_server.py into the bare GTK+WebKit window (bench/bare_window.c),
one subfolder per variant; fast enough for every block. --program client builds
the real client once per variant (a build directory of its own beside
--build-dir, with EW_UI_DIR pointing at a scratch copy of ui/) and starts it
fresh each run: slower, for confirming what the bare window shows. Both run as
the client ships on this display: without a GPU render node its guards turn
compositing off, and the bare window is given the same.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
_loader = importlib.machinery.SourceFileLoader("bench_run", os.path.join(HERE, "run"))
_spec = importlib.util.spec_from_loader("bench_run", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)

FULL = "full stylesheet"


def blocks(css):
    """The top-level blocks of a stylesheet as (first line, label, start, end)
    offsets; a comment before a block belongs to it."""
    found, i, start = [], 0, None
    while i < len(css):
        if css.startswith("/*", i):
            end = css.find("*/", i + 2)
            i = len(css) if end < 0 else end + 2
            continue
        c = css[i]
        if start is None and not c.isspace():
            start = i
        if c == "{":
            depth, j = 1, i + 1
            while j < len(css) and depth:
                if css.startswith("/*", j):
                    j = css.find("*/", j + 2) + 2
                    continue
                depth += {"{": 1, "}": -1}.get(css[j], 0)
                j += 1
            head = re.sub(r"/\*.*?\*/", "", css[start:i], flags=re.S)
            label = " ".join(head.split())
            found.append((css.count("\n", 0, start) + 1, label, start, j))
            i, start = j, None
            continue
        i += 1
    return found


def variants(css, only=None, empty=False, others=()):
    """(label, stylesheet) pairs: the full one first, then one per dropped block
    (those in `only`; none when `only` is empty), then the other stylesheets."""
    out = [(FULL, css)]
    for n, (line, label, start, end) in enumerate(blocks(css), 1):
        if only is not None and n not in only:
            continue
        out.append((f"#{n} (line {line}) {label}", css[:start] + css[end:]))
    if empty:
        out.append(("empty stylesheet", ""))
    for path in others:
        with open(path, encoding="utf-8") as f:
            out.append((f"whole stylesheet {path}", f.read()))
    return out


def no_render_node():
    try:
        return not any(name.startswith("renderD") for name in os.listdir("/dev/dri"))
    except OSError:
        return True


def as_shipped_env():
    # What the client's GPU guards choose for itself; the bare window is given it.
    return bench.RENDER_MODES["compositing off"] if no_render_node() else {}


def write_variant(folder, launcher, css):
    shutil.copytree(launcher, folder)
    with open(os.path.join(folder, "styles.css"), "w", encoding="utf-8") as f:
        f.write(css)


def prepare_bare(session, work_dir, cases):
    """One page per variant, served from one page server; returns the commands."""
    pages = os.path.join(work_dir, "variants")
    os.makedirs(pages)
    launcher = os.path.join(work_dir, "launcher")  # the dumped launcher files
    for n, (_, css) in enumerate(cases):
        write_variant(os.path.join(pages, str(n)), launcher, css)
    requests = os.path.join(work_dir, "page-requests.log")
    proc = subprocess.Popen([bench.PYTHON, bench.PAGE_SERVER_PY, pages, "--log", requests],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    port = bench.read_listening(proc, "the variant page server")
    commands = [[session.bins["bare"], f"http://127.0.0.1:{port}/{n}/index.html"] for n in range(len(cases))]

    def page_request(n, since):
        """When the page of variant n was last requested after `since`."""
        found = None
        with open(requests, encoding="utf-8") as f:
            for line in f:
                stamp, path = line.split(" ", 1)
                if path.strip() == f"/{n}/index.html" and float(stamp) >= since:
                    found = float(stamp)
        return found
    return commands, proc, as_shipped_env(), page_request


def prepare_client(build_dir, work_dir, cases):
    """One client per variant, each built with that stylesheet embedded."""
    ui = os.path.join(work_dir, "ui")
    shutil.copytree(os.path.join(REPO, "ui"), ui)
    variant_build = build_dir.rstrip("/") + "-stylesheet"
    configure = ["cmake", "-S", REPO, "-B", variant_build, "-DEW_BENCH=ON", f"-DEW_UI_DIR={ui}",
                 f"-DEW_DEFAULT_SERVER_URL={bench.PRIMARY}", f"-DEW_FALLBACK_SERVER_URLS={bench.FALLBACK}",
                 "-DEW_INSECURE_UPDATE_TRANSPORT=ON", "-DEW_BUILD_TESTS=OFF", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    commands = []
    for n, (label, css) in enumerate(cases):
        with open(os.path.join(ui, "styles.css"), "w", encoding="utf-8") as f:
            f.write(css)
        bench.log(f"  building the client with {label} ...")
        subprocess.run(["cmake", "--build", variant_build, "-j4", "--target", "emberwick"], check=True,
                       stdout=subprocess.DEVNULL)
        program = os.path.join(work_dir, "clients", str(n), "emberwick")
        os.makedirs(os.path.dirname(program))
        shutil.copy2(os.path.join(variant_build, "native", "emberwick"), program)
        commands.append([program])
    return commands, None, {}, None


def measure(session, commands, mode_env, runs, page_request):
    """Time to the first health request per variant, from the page request when
    `page_request` tells it, else from exec; the full stylesheet runs three
    times a round (first, middle, last) so drift shows in its own figures."""
    times = [[] for _ in commands]
    others = list(range(1, len(commands)))
    for r in range(runs):
        rotated = bench.in_turn(others, r)
        half = len(rotated) // 2
        order = [0] + rotated[:half] + [0] + rotated[half:] + [0]
        for n in order:
            proc, home, t0 = session.launch(None, mode_env, command=commands[n])
            try:
                health = bench.wait_for(session.primary, bench.HEALTH, 30, proc)
                start = page_request(n, t0) if page_request else t0
                if start is None:
                    raise RuntimeError(f"the page server saw no request for variant {n}")
                times[n].append((health - start) * 1000)
            finally:
                session.finish(proc, home)
        bench.log(f"  round {r + 1}/{runs}: full {statistics.median(times[0][-3:]):.0f} ms")
    return times


def report(labels, times, since):
    full = statistics.median(times[0])
    rows = []
    for label, t in zip(labels[1:], times[1:]):
        m = statistics.median(t)
        rows.append((full - m, label, m))
    print(f"{FULL}: {since} → first health, median {full:.0f} ms over {len(times[0])} runs "
          f"(p90 {bench.p90(times[0]):.0f} ms)")
    print(f"{'saved (ms)':>10}  {'median (ms)':>11}  dropped")
    for saved, label, m in sorted(rows, reverse=True):
        print(f"{saved:>+10.1f}  {m:>11.0f}  {label[:100]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.environ.get("EW_BENCH_BUILD_DIR", os.path.join(REPO, "build-bench")))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--program", choices=("bare", "client"), default="bare")
    parser.add_argument("--stylesheet", default=os.path.join(REPO, "ui", "styles.css"),
                        help="the stylesheet whose blocks are dropped (default ui/styles.css)")
    parser.add_argument("--only", help="comma-separated block numbers (as the table and --list show)")
    parser.add_argument("--empty", action="store_true", help="also measure an empty stylesheet")
    parser.add_argument("--variant", action="append", default=[], metavar="FILE",
                        help="another whole stylesheet to measure beside the full one (repeatable)")
    parser.add_argument("--list", action="store_true", help="print the numbered blocks and exit")
    parser.add_argument("--no-build", action="store_true", help="use --build-dir's programs as they are")
    args = parser.parse_args()
    with open(args.stylesheet, encoding="utf-8") as f:
        css = f.read()
    if args.list:
        for n, (line, label, _, _) in enumerate(blocks(css), 1):
            print(f"#{n:<3} line {line:<4} {label}")
        return 0
    only = {int(x) for x in args.only.split(",")} if args.only else (set() if args.variant else None)
    cases = variants(css, only, args.empty, args.variant)
    build_dir = os.path.abspath(args.build_dir)
    bins = bench.built(build_dir) if args.no_build else bench.build(build_dir)
    work_dir = tempfile.mkdtemp(prefix="ew-stylesheet-")
    server = None
    try:
        if args.program == "client":
            commands, server, mode_env, page_request = prepare_client(build_dir, work_dir, cases)
        session = bench.Session(work_dir, bins)
        try:
            if args.program == "bare":
                commands, server, mode_env, page_request = prepare_bare(session, work_dir, cases)
            bench.log(f"{len(cases)} stylesheets in the {args.program} program, {args.runs} rounds")
            times = measure(session, commands, mode_env, args.runs, page_request)
        finally:
            if server is not None:
                server.terminate()
                server.wait(5)
                server.stdout.close()
            session.close()
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
    report([label for label, _ in cases], times, "page request" if args.program == "bare" else "exec")
    return 0


if __name__ == "__main__":
    sys.exit(main())
