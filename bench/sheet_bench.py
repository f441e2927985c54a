"""The driver of bench/sheet_bench, run on its display: starts each program again and again and
times the start to its first frame, read as the {"event":"shown"} line it writes then."""

import json
import os
import select
import statistics
import subprocess
import sys
import time

SHEET = os.environ["TESSARY_SHEET_PROGRAM"]
MINIMAL = os.environ["TESSARY_SHEET_MINIMAL"]
EXAMPLES = os.environ["TESSARY_EXAMPLE_FILES"]
REPETITIONS = int(os.environ.get("TESSARY_BENCH_REPETITIONS", "21"))
# Runs before the timed ones: the first start activates the accessibility bus and fills the
# file system's and the font cache's pages, which no later start pays again.
WARM_UP = 3
PATIENCE = 60


def example(name):
    path = os.path.join(EXAMPLES, name)
    return {"path": path, "size": os.path.getsize(path)}


def example_request():
    return {"title": "Share with Tessary", "rows": [
        {"name": "report.pdf", "kind": "PDF document", "mime": "application/pdf", "shared": True,
         **example("report.pdf")},
        {"name": "photo.png", "kind": "image", "mime": "image/png", "shared": True,
         **example("photo.png")},
        {"name": "message.eml", "kind": "mail message", "mime": "message/rfc822", "shared": True,
         **example("message.eml")},
        {"name": "https://example.org/", "kind": "link", "shared": False,
         "reason": "a link is shared only with the one file of its item"},
    ]}


def many_request(count):
    return {"title": "Share with Tessary", "rows": [
        {"name": "photo-%05d.png" % i, "kind": "image", "mime": "image/png", "shared": True,
         **example("photo.png")} for i in range(count)]}


def time_to_shown(command, request):
    """Seconds from just before the start of `command` to its "shown" line."""
    program = command[0]
    line = (json.dumps(request) + "\n").encode() if request is not None else None
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if line is not None:
        process.stdin.write(line)
        process.stdin.flush()
    output = b""
    deadline = start + PATIENCE
    while b"\n" not in output:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            process.kill()
            raise RuntimeError(program + " showed nothing in time")
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            raise RuntimeError(program + " ended without showing")
        output += chunk
    elapsed = time.monotonic() - start
    if json.loads(output.split(b"\n")[0]) != {"event": "shown"}:
        raise RuntimeError(program + " said " + output.decode(errors="replace"))
    # End of input before a post is a cancel: the sheet closes.
    process.stdin.close()
    process.wait(timeout=PATIENCE)
    process.stdout.close()
    return elapsed


def measure(cases):
    """The figures of each case. The cases take turns, run by run, so that a machine that gets
    busier or quieter during the benchmark weighs on all of them alike."""
    for _, command, request in cases:
        for _ in range(WARM_UP):
            time_to_shown(command, request)
    times = {name: [] for name, _, _ in cases}
    for _ in range(REPETITIONS):
        for name, command, request in cases:
            times[name].append(time_to_shown(command, request))
    return {name: {"median_ms": statistics.median(runs) * 1e3, "min_ms": min(runs) * 1e3,
                   "max_ms": max(runs) * 1e3, "runs": len(runs)}
            for name, runs in times.items()}


def main():
    bare = "GTK minimal window, one text field"
    alike = "GTK minimal window, started as the sheet starts GTK (no OpenGL, no GVfs)"
    cases = [
        (bare, [MINIMAL], None),
        (alike, [MINIMAL, "--sheet-environment"], None),
        ("tessary-share-sheet, the 4 example rows", [SHEET], example_request()),
        ("tessary-share-sheet, 10,000 image rows", [SHEET], many_request(10000)),
    ]
    results = measure(cases)
    if "--json" in sys.argv[1:]:
        print(json.dumps(results, indent=2))
        return
    print("Start to first frame on Xvfb (GDK_BACKEND=x11, GSK_RENDERER=cairo), %d runs each, "
          "taking turns, after %d warm-up runs" % (REPETITIONS, WARM_UP))
    print("| Case | Median | Min | Max | Against the minimal window | Against it started alike |")
    print("|---|---|---|---|---|---|")
    for name, figures in results.items():
        print("| %s | %.1f ms | %.1f ms | %.1f ms | %.2fx | %.2fx |" % (
            name, figures["median_ms"], figures["min_ms"], figures["max_ms"],
            figures["median_ms"] / results[bare]["median_ms"],
            figures["median_ms"] / results[alike]["median_ms"]))


if __name__ == "__main__":
    main()
