#!/usr/bin/env python3
"""`make run` builds what running needs and nothing else: the build command it runs names a
target whose steps make the executable, its modules and the extraction helper, and compile no
test or benchmark."""
import re
import subprocess
import sys

root, build = sys.argv[1], sys.argv[2]

# What `make run` would run, without running it (the set-up and configure lines are printed too).
dry = subprocess.run(["make", "-n", "-C", root, "run", f"BUILD={build}", "JOBS=2"],
                     capture_output=True, text=True, check=True).stdout
builds = [l for l in dry.splitlines() if re.search(r"\bcmake --build\b", l)]
if len(builds) != 1:
    sys.exit(f"expected one build command in `make -n run`, got: {builds}")
m = re.search(r"--target\s+(\S+)", builds[0])
if not m:
    sys.exit(f"`make run` builds every target: {builds[0]}")
target = m.group(1)

steps = subprocess.run(["ninja", "-C", build, "-t", "commands", target],
                       capture_output=True, text=True, check=True).stdout.splitlines()
outputs = set()
for line in steps:
    outputs.update(re.findall(r"-o\s+(\S+)", line))
names = {o.rsplit("/", 1)[-1] for o in outputs}
for needed in ("wux", "wux-extract-helper", "wux-extract.so"):
    if needed not in names:
        sys.exit(f"`make run` does not build {needed}")
stray = sorted(o for o in outputs if re.search(r"(^|/)(tests|bench|fuzz|test-build)/|CMakeFiles/[^/]*(test|bench)", o))
if stray:
    sys.exit("`make run` builds tests or benchmarks:\n  " + "\n  ".join(stray[:20]))
print(f"{target}: {len(steps)} steps, none of them a test or benchmark")
