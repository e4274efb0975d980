#!/usr/bin/env python3
"""make mutants: plants each protocol fault of tests/mutants/mutants.txt in a copy of the tree,
builds the copy and runs the test programs the mutant names; a mutant is caught when one of them
fails. Prints each mutant with its outcome and the totals; exits 1 when a mutant survives, does
not apply or does not build."""
import argparse
import os
import shutil
import subprocess
import sys
import time


def parse(path):
    mutants, current = [], None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            where = f"{path}:{number}"
            if line.startswith("== "):
                current = {"name": line[3:].strip(), "file": None, "tests": [], "find": [],
                           "replace": [], "where": where}
                mutants.append(current)
            elif line.startswith("#") or not line.strip():
                continue
            elif current is None:
                sys.exit(f"{where}: a mutant starts with '== name'")
            elif line.startswith("file "):
                current["file"] = line[5:].strip()
            elif line.startswith("tests "):
                current["tests"] = line[6:].split()
            elif line.startswith("- "):
                current["find"].append(line[2:])
            elif line.startswith("+ ") or line == "+":
                current["replace"].append(line[2:])
            else:
                sys.exit(f"{where}: not a mutant line: {line}")
    for m in mutants:
        if not m["file"] or not m["tests"] or not m["find"]:
            sys.exit(f"{m['where']}: {m['name']}: needs file, tests and '- ' lines")
    return mutants


def copy_tree(source, tree):
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=source,
                            check=True, capture_output=True).stdout.decode().split("\0")
    for rel in filter(None, listed):
        src = os.path.join(source, rel)
        if not os.path.isfile(src):
            continue
        dst = os.path.join(tree, rel)
        if os.path.exists(dst) and open(src, "rb").read() == open(dst, "rb").read():
            continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)


def targets(tests):
    extra = {"quellan32", "itemctl"} if any(t.startswith(("tools_", "lib_")) for t in tests) else set()
    return sorted(set(tests) | extra | {"quellan32"})


def build(build_dir, tests, jobs, log):
    cmd = ["cmake", "--build", build_dir, f"-j{jobs}", "--target"] + targets(tests)
    return subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT).returncode == 0


def run_tests(build_dir, tests, log, timeout):
    """True when every program passed."""
    for test in tests:
        program = os.path.join(build_dir, "tests", test)
        try:
            result = subprocess.run([program, "--gtest_brief=1"], stdout=log,
                                    stderr=subprocess.STDOUT, timeout=timeout,
                                    cwd=os.path.join(build_dir, "tests"))
        except subprocess.TimeoutExpired:
            log.write(f"\n{test}: timed out after {timeout} s\n".encode())
            return False
        if result.returncode != 0:
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("list")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--dir", default="build/mutants")
    parser.add_argument("--only", help="run only the mutants whose name contains this text")
    parser.add_argument("--timeout", type=int, default=300)
    args = parser.parse_args()
    source = os.getcwd()
    mutants = parse(args.list)
    if args.only:
        mutants = [m for m in mutants if args.only in m["name"]]
    tree = os.path.abspath(os.path.join(args.dir, "tree"))
    build_dir = os.path.abspath(os.path.join(args.dir, "build"))
    os.makedirs(tree, exist_ok=True)
    copy_tree(source, tree)
    log_path = os.path.join(args.dir, "mutants.log")
    with open(log_path, "wb") as log:
        # Each mutant changes one source: compiled alone, not with a dozen others.
        subprocess.run(["cmake", "-S", tree, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DBOARD_UNITY=OFF"],
                       stdout=log, stderr=subprocess.STDOUT, check=True)
        every = sorted({t for m in mutants for t in m["tests"]})
        if not build(build_dir, every, args.jobs, log) or not run_tests(build_dir, every, log,
                                                                         args.timeout):
            print(f"mutants: the tests fail without a mutant; see {log_path}")
            return 1
        counts = {"caught": 0, "survived": 0, "does not apply": 0, "does not build": 0}
        survivors = []
        for index, m in enumerate(mutants, 1):
            started = time.monotonic()
            path = os.path.join(tree, m["file"])
            original = open(path, encoding="utf-8").read()
            find = "\n".join(m["find"]) + "\n"
            replace = "\n".join(m["replace"]) + ("\n" if m["replace"] else "")
            log.write(f"\n==== {m['name']}\n".encode())
            log.flush()
            if original.count(find) != 1:
                outcome = "does not apply"
            else:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(original.replace(find, replace))
                try:
                    if not build(build_dir, m["tests"], args.jobs, log):
                        outcome = "does not build"
                    elif run_tests(build_dir, m["tests"], log, args.timeout):
                        outcome = "survived"
                    else:
                        outcome = "caught"
                finally:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(original)
                    # The restored file must rebuild even when its time stamp did not move.
                    os.utime(path)
            counts[outcome] += 1
            if outcome == "survived":
                survivors.append(m["name"])
            seconds = time.monotonic() - started
            print(f"[{index:2}/{len(mutants)}] {outcome:15} {m['name']} "
                  f"({' '.join(m['tests'])}; {seconds:.0f} s)", flush=True)
        build(build_dir, every, args.jobs, log)
    tried = len(mutants)
    caught = counts["caught"]
    share = 100.0 * caught / tried if tried else 0.0
    print(f"mutants: {tried} tried, {caught} caught ({share:.0f} %), {counts['survived']} survived,"
          f" {counts['does not apply']} did not apply, {counts['does not build']} did not build")
    for name in survivors:
        print(f"  survived: {name}")
    return 0 if caught == tried else 1


if __name__ == "__main__":
    sys.exit(main())
