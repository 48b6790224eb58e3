#!/usr/bin/env python3
"""The module cycle check finds a cycle, folds a module's files together and lets an
allowed pair pass only when it is alone in its cycle."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "module_cycles.py")


def check(files, *flags):
    """Runs the script on a tree of `files` (path under src/ -> included paths): (status, output)."""
    with tempfile.TemporaryDirectory() as root:
        for path, includes in files.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as fh:
                fh.write("".join(f'#include "{inc}"\n' for inc in includes))
        run = subprocess.run([sys.executable, SCRIPT, root, *flags], capture_output=True, text=True)
        return run.returncode, run.stdout


class ModuleCycles(unittest.TestCase):
    def test_cases(self):
        two = {"a.h": [], "a.cpp": ["src/a.h", "src/b.h"], "b.h": [], "b.cpp": ["src/b.h", "src/a.h"]}
        cases = [
            ("no cycle", {"a.h": [], "a.cpp": ["src/a.h", "src/b.h"], "b.h": []}, [], 0, None),
            ("two modules include each other", two, [], 1, "modules in a cycle: a, b"),
            ("an include beside the file counts", {"lib/x.cpp": ["y.h"], "lib/y.h": ["x.h"], "lib/x.h": []}, [],
             1, "modules in a cycle: lib/x, lib/y"),
            ("a job file belongs to its module", {"a.h": [], "a_jobs.cpp": ["src/b.h"], "b.h": ["src/a.h"]}, [],
             1, "modules in a cycle: a, b"),
            ("a folder module is one module", {"mic/x.cpp": ["src/c.h"], "c.h": [], "c.cpp": ["src/mic/y.h"],
                                              "mic/y.h": []}, [], 1, "modules in a cycle: c, mic"),
            ("the allowed pair passes", two, ["--allow", "b,a"], 0, "modules in an allowed cycle: a, b"),
            ("an allowed pair inside a larger cycle fails",
             {"a.h": ["src/b.h"], "b.h": ["src/a.h", "src/c.h"], "c.h": ["src/a.h"]}, ["--allow", "a,b"],
             1, "modules in a cycle: a, b, c"),
            ("another cycle still fails", {**two, "c.h": ["src/d.h"], "d.h": ["src/c.h"]}, ["--allow", "a,b"],
             1, "modules in a cycle: c, d"),
        ]
        for name, files, flags, status, line in cases:
            with self.subTest(name):
                got, out = check(files, *flags)
                self.assertEqual(got, status, out)
                if line:
                    self.assertIn(line, out.splitlines())
                else:
                    self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
