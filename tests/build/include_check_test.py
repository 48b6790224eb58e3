#!/usr/bin/env python3
"""The include check on made-up trees: what it must reject and what it must let pass."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "include_check.py")

# Three layers: low (nothing), mid (links low), top (links mid, so low through it).
UNITS = {"low": [], "mid": ["low"], "top": ["mid"]}
FILES = {
    "low/a.h": "#pragma once\n#include <vector>\n",
    "low/a.cpp": '#include "low/a.h"\n',
    "mid/b.h": '#pragma once\n#include "low/a.h"\n',
    "mid/b.cpp": '#include "mid/b.h"\n',
    "top/c.cpp": '#include "mid/b.h"\n#include "low/a.h"\n',
}


def run(extra_files=None, units=None, unlisted=()):
    """Writes the tree and its manifest, runs the check: (exit status, its error lines)."""
    files = dict(FILES, **(extra_files or {}))
    units = units or UNITS
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as fh:
                fh.write(text)
        manifest = {"root": root, "scan": ["low", "mid", "top"], "units": []}
        for name, links in units.items():
            srcs = [os.path.join(root, f) for f in files if f.startswith(name + "/") and f not in unlisted]
            manifest["units"].append({"name": name, "links": links, "sources": srcs})
        path = os.path.join(root, "manifest.json")
        with open(path, "w") as fh:
            json.dump(manifest, fh)
        stamp = os.path.join(root, "stamp")
        p = subprocess.run([sys.executable, SCRIPT, path, "--stamp", stamp], capture_output=True, text=True)
        return p.returncode, p.stderr.splitlines(), os.path.exists(stamp)


class IncludeCheck(unittest.TestCase):
    def test_layers_that_point_down_pass_and_leave_the_stamp(self):
        rc, errors, stamped = run()
        self.assertEqual((rc, errors, stamped), (0, [], True))

    def test_rejected_trees(self):
        cases = [
            # (what, extra files, units, unlisted files, the error expected)
            ("an include of a library above", {"low/d.cpp": '\n#include "mid/b.h"\n'}, None, (),
             "low/d.cpp:2: includes mid/b.h of mid, which low does not link"),
            ("an include beside the file, of a library not linked", {"mid/e.cpp": '#include "../top/f.h"\n',
                                                                    "top/f.h": "#pragma once\n"}, None, (),
             "mid/e.cpp:1: includes top/f.h of top, which mid does not link"),
            ("a link dropped", {}, {"low": [], "mid": [], "top": ["mid"]}, (),
             "top/c.cpp:2: includes low/a.h of low, which top does not link"),
            ("a header no library lists", {"low/g.h": "#pragma once\n", "low/h.cpp": '#include "low/g.h"\n'},
             None, ("low/g.h",), "low/h.cpp:1: includes low/g.h, which no library lists"),
            ("a source no library lists", {"mid/i.cpp": "int i;\n"}, None, ("mid/i.cpp",), "mid/i.cpp: in no library"),
        ]
        for what, extra, units, unlisted, expected in cases:
            with self.subTest(what):
                rc, errors, stamped = run(extra, units, unlisted)
                self.assertEqual(rc, 1)
                self.assertFalse(stamped)
                self.assertIn("include check: " + expected, errors)


if __name__ == "__main__":
    unittest.main()
