#!/usr/bin/env python3
"""The layering check finds what it is there to find, on small trees made for each case."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layering.py")


def run_on(tree):
    """Writes {path: text} under a fresh root and runs the checker there: (exit code, output)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class LayeringCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run_on({
            "core/base/fd_io.h": "#pragma once\n",
            "core/base/fd_io.cc": '#include "core/base/fd_io.h"\n#include <cstdio>\n',
            "core/log/cvlog.cc": '#include "core/log/cvlog.h"\n#include "core/base/fd_io.h"\n',
            "core/log/cvlog.h": "#pragma once\n",
            "core/client/driver.cc": '#include "core/log/cvlog.h"\n#include "builtin_ca.inc"\n',
        })
        self.assertEqual((code, out), (0, ""))

    def test_findings(self):
        cases = [
            ("ground floor includes upward",
             {"core/base/shell.cc": '#include "core/log/cvlog.h"\n', "core/log/cvlog.h": ""},
             "core/base/shell.cc: core/base includes core/log/cvlog.h"),
            ("core includes the command line",
             {"core/client/driver.cc": '#include "cli/terminal_prompts.h"\n'},
             "front end or installer file cli/terminal_prompts.h"),
            ("core includes the installer, angle brackets",
             {"core/client/driver.cc": "#include <install/install.h>\n"},
             "installer file install/install.h"),
            ("two modules in a circle through their sources",
             {"core/netconf/routes.cc": '#include "core/netconf/route_commands.h"\n',
              "core/netconf/route_commands.cc": '#include "core/netconf/routes.h"\n'},
             "core/netconf/route_commands <-> core/netconf/routes"),
            ("a longer circle across directories",
             {"core/a/x.h": '#include "core/b/y.h"\n', "core/b/y.cc": '#include "core/c/z.h"\n',
              "core/c/z.cc": '#include "core/a/x.h"\n'},
             "core/a/x <-> core/b/y <-> core/c/z"),
        ]
        for name, tree, expected in cases:
            with self.subTest(name):
                code, out = run_on(tree)
                self.assertEqual(code, 1)
                self.assertIn(expected, out)

    def test_own_header_is_no_circle(self):
        code, out = run_on({"core/log/cvlog.h": '#include "core/base/fd_io.h"\n',
                            "core/log/cvlog.cc": '#include "core/log/cvlog.h"\n',
                            "core/base/fd_io.h": ""})
        self.assertEqual((code, out), (0, ""))


if __name__ == "__main__":
    unittest.main()
