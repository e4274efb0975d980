#!/usr/bin/env python3
"""The docs' example checker, on planted docs and stand-in tools: it must pass what matches and
fail, naming the line, on what drifted."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import doc_examples  # noqa: E402

# Stand-ins for the tools: a board file holding "refuse" is a bad board file (exit 4), any other
# is accepted; `itemctl say WORDS` prints the words, `itemctl fail N` exits N.
FAKE_TOOL = """#!/bin/bash
name=$(basename "$0")
if [ "$1" = --board ]; then
  if grep -q refuse "$2"; then
    echo "$name: bad board file: $2: faults.failMapAt: a count, must not be negative" >&2
    exit 4
  fi
  exit 0
fi
case "$1" in
  say) shift; echo "$@" ;;
  warn) shift; echo "$name: $*" >&2 ;;
  fail) exit "$2" ;;
esac
"""


class OutputMatching(unittest.TestCase):
    def test_marks(self):
        cases = [
            # (expected, actual, matches)
            (["a", "b"], ["a", "b"], True),
            (["a", "b"], ["a", "c"], False),
            (["a"], ["a", "b"], False),
            (["a", "b"], ["a"], False),
            (["a", "..."], ["a"], True),
            (["a", "..."], ["a", "b", "c"], True),
            (["...", "c"], ["a", "b", "c"], True),
            (["...", "c"], ["a", "b", "d"], False),
            (["a", "  ...", "d"], ["a", "b", "c", "d"], True),
            (["a", "...", "d"], ["a", "d"], True),
            (["time … s on the host"], ["time 0.15 s on the host"], True),
            (["time … s on the host"], ["time 0.15 ms on the host"], False),
            (["t=…ms  x=1"], ["t=13ms  x=2"], False),
            # Text around the mark is literal, whatever characters it holds.
            (["[SUCCESS] (x47.00) …"], ["[SUCCESS] (x47.00) tail"], True),
            (["[SUCCESS] (x47.00) …"], ["S (x47000) tail"], False),
            # A mark within a line does not stand for lines.
            (["a…"], ["ab", "c"], False),
            (["..."], [], True),
            ([], [], True),
            ([], ["a"], False),
        ]
        for expected, actual, matches in cases:
            with self.subTest(expected=expected, actual=actual):
                self.assertEqual(doc_examples.output_matches(expected, actual), matches)


class Checker(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.bin = os.path.join(self.dir.name, "bin")
        os.mkdir(self.bin)
        for tool in ("itemctl", "flashctl"):
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write(FAKE_TOOL)
            os.chmod(path, 0o755)

    def check(self, doc, timeout=60):
        path = os.path.join(self.dir.name, "doc.md")
        with open(path, "w") as f:
            f.write(textwrap.dedent(doc))
        done = subprocess.run(
            [sys.executable, os.path.join(HERE, "doc_examples.py"), "--bin", self.bin, "--build",
             self.dir.name, "--root", self.dir.name, "--timeout", str(timeout), path],
            capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout

    def test_passes_what_matches(self):
        docs = {
            "output, then standard error": """
                ```console
                $ itemctl say one two
                one two
                $ itemctl warn late
                itemctl: late
                ```
                """,
            "status shown by echo": """
                ```console
                $ itemctl fail 3
                $ echo $?
                3
                ```
                """,
            "status named by a comment": """
                ```console
                $ itemctl fail 3     # exit 3: the item answered FAILED
                ```
                ```sh
                itemctl fail 6  # exit 6
                ```
                """,
            "files carry from one example to the next": """
                ```sh
                echo kept > made.txt
                ```
                ```console
                $ cat made.txt
                kept
                ```
                """,
            "a continued line": """
                ```console
                $ itemctl say a \\
                    b
                a b
                ```
                """,
            "board files whole, in part, named and refused": """
                ```json
                {"faults": {"failMapAt": 3}}
                ```
                ```json file=b.json
                "timing": {"smiUs": 200}, "cmos": {}
                ```
                ```console
                $ cat b.json
                {"timing": {"smiUs": 200}, "cmos": {}}
                ```
                ```json refused: a count, must not be negative
                {"faults": {"failMapAt": -1, "refuse": 1}}
                ```
                """,
            "blocks not run": """
                ```text
                itemctl [--board FILE] COMMAND
                ```
                ```console not-run: runs until interrupted
                $ itemctl fail 9
                never shown
                ```
                """,
        }
        for name, doc in docs.items():
            with self.subTest(name):
                status, out = self.check(doc)
                self.assertEqual(status, 0, out)
                self.assertIn("every example matches", out)

    def test_fails_what_drifted(self):
        # (doc, what the failure must say)
        docs = {
            "changed output": ("""
                text

                ```console
                $ itemctl say t=13ms
                t=2ms
                ```
                """, ["doc.md:5: $ itemctl say t=13ms", "expected:\n    t=2ms",
                      "actual (exit 0; standard output, then standard error):\n    t=13ms"]),
            "output left out": ("""
                ```console
                $ itemctl say shown
                ```
                """, ["doc.md:3: $ itemctl say shown", "expected:\n    (nothing)"]),
            "an unexpected status": ("""
                ```sh
                itemctl fail 3
                ```
                """, ["doc.md:3: $ itemctl fail 3", "exit status 3, expected 0"]),
            "another status than named": ("""
                ```console
                $ itemctl fail 2   # exit 3
                ```
                """, ["exit status 2, expected 3"]),
            "a fence without a kind": ("""
                ```
                $ itemctl say x
                ```
                """, ["doc.md:2: a code block needs one of console, sh, json, text"]),
            "a command in a text block": ("""
                ```text
                $ itemctl say x
                ```
                """, ["doc.md:2: a text block shows a command"]),
            "a not-run without a reason": ("""
                ```console not-run
                $ itemctl say x
                ```
                """, ["'not-run' needs a reason"]),
            "a key given twice": ("""
                ```json
                "smbus": {"port1": {}, "port1": {}}
                ```
                """, ["doc.md:2: a board file that is not valid JSON: the key 'port1' given twice"]),
            "a board file the tools refuse": ("""
                ```json
                "faults": {"refuse": 1}
                ```
                """, ["a board file itemctl does not accept", "a count, must not be negative"]),
            "a refused board file the tools take": ("""
                ```json refused: a count, must not be negative
                {"faults": {"failMapAt": 1}}
                ```
                """, ["a board file shown as refused: itemctl exit 0, expected 4"]),
            "a refusal with another message": ("""
                ```json refused: nested deeper than 64 levels
                {"refuse": 1}
                ```
                """, ["a board file shown as refused: itemctl exit 4"]),
        }
        for name, (doc, messages) in docs.items():
            with self.subTest(name):
                status, out = self.check(doc)
                self.assertEqual(status, 1, out)
                for message in messages:
                    self.assertIn(message, out)

    def test_ends_a_command_that_hangs(self):
        # The background sleep holds the output pipes: it must go too, or the check would hang.
        status, out = self.check("""
            ```sh
            sleep 300 & sleep 300
            ```
            ```console
            $ itemctl say after
            after
            ```
            """, timeout=1)
        self.assertEqual(status, 1, out)
        self.assertIn("doc.md:3: $ sleep 300 & sleep 300\n  did not end within 1 s", out)
        self.assertEqual(out.count("FAIL "), 1, out)

    def test_counts_what_it_did_not_run(self):
        status, out = self.check("""
            ```console not-run: serve runs until interrupted
            $ itemctl serve
            ```
            ```console
            $ itemctl say x
            x
            ```
            ```json
            {}
            ```
            """)
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"doc\.md\s+1\s+1\s+1\s+1\n")
        self.assertIn("not run  doc.md:2 (console): serve runs until interrupted", out)


if __name__ == "__main__":
    unittest.main()
