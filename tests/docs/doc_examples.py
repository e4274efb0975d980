#!/usr/bin/env python3
"""Runs every example of the docs against the built tools and compares what they print.

The conventions are those of docs/examples.md: a fenced block's info string says what it is
(console, sh, json, text), `...` alone on a line stands for any lines, `…` for any text within
a line. Each doc runs in a scratch folder of its own, its examples in order, so a later example
finds the files an earlier one made.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

KINDS = ("console", "sh", "json", "text")
# A command's own time limit (--timeout): an example that hangs fails instead of holding the run.
COMMAND_TIMEOUT_S = 60
EXIT_COMMENT = re.compile(r"#.*\bexit (\d+)\b")


class DocError(Exception):
    pass


class Block:
    def __init__(self, path, line, kind, options, body, body_line):
        self.path = path
        self.line = line  # the fence's line, 1-based
        self.kind = kind
        self.options = options  # the rest of the info string
        self.body = body  # list of lines
        self.body_line = body_line  # line of body[0]


def read_blocks(path, text):
    """Every fenced block of a Markdown file; an untagged or unknown fence is an error."""
    blocks = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.startswith("```"):
            i += 1
            continue
        info = line[3:].strip()
        start = i + 1
        j = start
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        if j == len(lines):
            raise DocError(f"{path}:{i + 1}: a code block that is never closed")
        kind, _, options = info.partition(" ")
        if kind not in KINDS:
            raise DocError(
                f"{path}:{i + 1}: a code block needs one of {', '.join(KINDS)} after its "
                f"fence (found {'nothing' if not info else repr(info)}); see docs/examples.md")
        blocks.append(Block(path, i + 1, kind, options.strip(), lines[start:j], start + 1))
        i = j + 1
    return blocks


def not_run_reason(block):
    m = re.match(r"not-run:\s*(.+)", block.options)
    if m:
        return m.group(1)
    if block.options.startswith("not-run"):
        raise DocError(f"{block.path}:{block.line}: 'not-run' needs a reason: not-run: WHY")
    return None


class Command:
    def __init__(self, line, text, expected):
        self.line = line
        self.text = text  # what bash runs, continuation lines included
        self.expected = expected  # shown output lines, or None (sh: output not compared)


def console_commands(block):
    commands = []
    current = None
    i = 0
    body = block.body
    while i < len(body):
        raw = body[i]
        if raw.startswith("$ "):
            text = raw[2:]
            line_no = block.body_line + i
            while text.endswith("\\") and i + 1 < len(body):
                i += 1
                text += "\n" + body[i]
            current = Command(line_no, text, [])
            commands.append(current)
        elif current is None:
            if raw.strip():
                raise DocError(f"{block.path}:{block.body_line + i}: a console block starts with "
                               "its first command ('$ ')")
        else:
            current.expected.append(raw)
        i += 1
    # Blank lines after the last output of a command separate examples; they are not output.
    for command in commands:
        while command.expected and not command.expected[-1].strip():
            command.expected.pop()
    return commands


def sh_commands(block):
    commands = []
    i = 0
    body = block.body
    while i < len(body):
        text = body[i]
        line_no = block.body_line + i
        while text.endswith("\\") and i + 1 < len(body):
            i += 1
            text += "\n" + body[i]
        i += 1
        stripped = text.strip()
        if not stripped or stripped.startswith("#"):
            continue
        commands.append(Command(line_no, text, None))
    return commands


def line_matches(pattern, actual):
    if "…" not in pattern:
        return pattern == actual
    parts = [re.escape(p) for p in pattern.split("…")]
    return re.fullmatch(".*?".join(parts), actual, re.DOTALL) is not None


def output_matches(expected, actual):
    """expected may hold `...` lines (any lines, none too) and `…` within lines (any text)."""
    memo = {}

    def match(e, a):
        key = (e, a)
        if key in memo:
            return memo[key]
        if e == len(expected):
            result = a == len(actual)
        elif expected[e].strip() == "...":
            result = any(match(e + 1, k) for k in range(a, len(actual) + 1))
        else:
            result = a < len(actual) and line_matches(expected[e], actual[a]) and match(e + 1, a + 1)
        memo[key] = result
        return result

    return match(0, 0)


def normalize(lines):
    lines = [l.rstrip() for l in lines]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def expected_status(command, next_command):
    """0, or the N of an `# exit N` comment; any status when the next command shows it."""
    if next_command is not None and next_command.text.strip() == "echo $?":
        return None
    m = EXIT_COMMENT.search(command.text)
    if m:
        return int(m.group(1))
    return 0


def indent(lines, mark="    "):
    if not lines:
        return mark + "(nothing)"
    return "\n".join(mark + l for l in lines)


class DocRun:
    def __init__(self, path, display, env, root):
        self.path = path
        self.display = display
        self.env = env
        self.root = root  # the scratch folder
        self.failures = []
        self.ran = 0
        self.examples = 0
        self.boards = 0
        self.skipped = []
        self.last_status = 0

    def fail(self, line, message):
        self.failures.append(f"{self.display}:{line}: {message}")

    def run_shell(self, text):
        # The previous command's status is handed on, so `echo $?` shows it as a shell would.
        script = f"(exit {self.last_status})\n{text}"
        # A session of its own, so a command that hangs goes with everything it started.
        proc = subprocess.Popen(["bash", "-c", script], cwd=self.root, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=COMMAND_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            return None, [], []
        out = out.decode("utf-8", "replace").split("\n")
        err = err.decode("utf-8", "replace").split("\n")
        return proc.returncode, normalize(out), normalize(err)

    def run_commands(self, block, commands):
        for n, command in enumerate(commands):
            following = commands[n + 1] if n + 1 < len(commands) else None
            want_status = expected_status(command, following)
            status, out, err = self.run_shell(command.text)
            self.ran += 1
            shown = "$ " + command.text.replace("\n", "\n  ")
            if status is None:
                self.fail(command.line, f"{shown}\n  did not end within {COMMAND_TIMEOUT_S:g} s")
                self.last_status = 124
                continue
            self.last_status = status
            actual = out + err
            if want_status is not None and status != want_status:
                self.fail(command.line,
                          f"{shown}\n  exit status {status}, expected {want_status} (mark another "
                          f"one with '# exit N')\n  printed:\n{indent(actual)}")
                continue
            if command.expected is not None:
                expected = [l.rstrip() for l in command.expected]
                if not output_matches(expected, actual):
                    self.fail(command.line, f"{shown}\n  expected:\n{indent(expected)}\n"
                              f"  actual (exit {status}; standard output, then standard "
                              f"error):\n{indent(actual)}")

    def check_board(self, block):
        text = "\n".join(block.body)
        document = text if text.lstrip().startswith("{") else "{" + text + "}"

        def no_twice(pairs):
            seen = set()
            for key, _ in pairs:
                if key in seen:
                    raise ValueError(f"the key {key!r} given twice")
                seen.add(key)
            return dict(pairs)

        try:
            json.loads(document, object_pairs_hook=no_twice)
        except ValueError as e:
            self.fail(block.line, f"a board file that is not valid JSON: {e}")
            return
        self.boards += 1
        # file=NAME keeps the board file for the examples after it.
        named = re.match(r"file=(\S+)$", block.options)
        if named and "/" in named.group(1):
            raise DocError(f"{block.path}:{block.line}: file=NAME takes a plain file name")
        name = os.path.join(self.root, named.group(1) if named else f".board-{block.line}.json")
        with open(name, "w") as f:
            f.write(document)
        refused = re.match(r"refused:\s*(.+)", block.options)
        if block.options and not (named or refused):
            raise DocError(f"{block.path}:{block.line}: a json block takes 'file=NAME', "
                           f"'refused: MESSAGE' or 'not-run: WHY', not {block.options!r}")
        for tool in (["itemctl", "describe", "00060001"], ["flashctl", "info"]):
            argv = [tool[0], "--board", name] + tool[1:]
            try:
                done = subprocess.run(argv, cwd=self.root, env=self.env,
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=COMMAND_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.fail(block.line, f"{' '.join(tool)} on this board file did not end")
                continue
            err = done.stderr.decode("utf-8", "replace").strip()
            if refused:
                if done.returncode != 4 or refused.group(1) not in err:
                    self.fail(block.line,
                              f"a board file shown as refused: {tool[0]} exit {done.returncode}, "
                              f"expected 4 with '{refused.group(1)}'\n  stderr:\n"
                              f"{indent(err.split(chr(10)))}")
            elif done.returncode != 0:
                self.fail(block.line,
                          f"a board file {tool[0]} does not accept ({' '.join(tool)} exit "
                          f"{done.returncode})\n  board file:\n{indent(document.split(chr(10)))}"
                          f"\n  stderr:\n{indent(err.split(chr(10)))}")

    def run(self):
        with open(self.path, encoding="utf-8") as f:
            text = f.read()
        try:
            blocks = read_blocks(self.display, text)
        except DocError as e:
            self.failures.append(str(e))
            return self
        for block in blocks:
            try:
                if block.kind == "text":
                    if any(l.startswith("$ ") for l in block.body):
                        raise DocError(f"{block.path}:{block.line}: a text block shows a command "
                                       "('$ '): make it console, or console not-run: WHY")
                    continue
                reason = not_run_reason(block)
                if block.kind in ("console", "sh") and block.options and not reason:
                    raise DocError(f"{block.path}:{block.line}: a {block.kind} block takes only "
                                   f"'not-run: WHY', not {block.options!r}")
                if reason:
                    self.skipped.append((block.line, block.kind, reason))
                    continue
                if block.kind == "json":
                    self.check_board(block)
                elif block.kind == "console":
                    self.examples += 1
                    self.run_commands(block, console_commands(block))
                else:
                    self.examples += 1
                    self.run_commands(block, sh_commands(block))
            except DocError as e:
                self.failures.append(str(e))
        return self


def main(argv):
    global COMMAND_TIMEOUT_S
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="the folder of itemctl and flashctl")
    parser.add_argument("--build", required=True,
                        help="the build folder the docs' build/native and build/bin stand for")
    parser.add_argument("--root", required=True, help="the repository (paths are shown from it)")
    parser.add_argument("--timeout", type=float, default=COMMAND_TIMEOUT_S,
                        help="seconds a command may take (default %(default)s)")
    parser.add_argument("docs", nargs="+", help="Markdown files")
    args = parser.parse_args(argv)
    COMMAND_TIMEOUT_S = args.timeout

    scratch = tempfile.mkdtemp(prefix="doc-examples-")
    runs = []
    try:
        for n, doc in enumerate(args.docs):
            root = os.path.join(scratch, f"{n}-{os.path.basename(doc)}")
            os.makedirs(os.path.join(root, "build"))
            os.symlink(os.path.abspath(args.build), os.path.join(root, "build", "native"))
            os.symlink(os.path.abspath(args.bin), os.path.join(root, "build", "bin"))
            env = dict(os.environ)
            env["PATH"] = os.path.abspath(args.bin) + os.pathsep + env.get("PATH", "")
            env["HOME"] = root
            env["LC_ALL"] = "C.UTF-8"
            display = os.path.relpath(os.path.abspath(doc), os.path.abspath(args.root))
            runs.append(DocRun(doc, display, env, root))
        # Docs do not share a folder, so they run side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            list(pool.map(DocRun.run, runs))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    failures = [f for r in runs for f in r.failures]
    for failure in failures:
        print("FAIL " + failure + "\n")
    print(f"{'doc':24} {'examples':>8} {'commands':>8} {'board files':>11} {'not run':>7}")
    for r in runs:
        print(f"{r.display:24} {r.examples:8} {r.ran:8} {r.boards:11} {len(r.skipped):7}")
    print(f"{'total':24} {sum(r.examples for r in runs):8} {sum(r.ran for r in runs):8} "
          f"{sum(r.boards for r in runs):11} {sum(len(r.skipped) for r in runs):7}")
    for r in runs:
        for line, kind, reason in r.skipped:
            print(f"not run  {r.display}:{line} ({kind}): {reason}")
    print(f"{len(failures)} failing" if failures else "every example matches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
