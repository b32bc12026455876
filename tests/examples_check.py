#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs every example of the installed documentation as written.

    tests/examples_check.py BUILD_DIR SOURCE_DIR

installs the build into a scratch DESTDIR, reads the README, the installed
stand-in's guide and both installed manual pages, and runs each example against the
installed launcher and stand-in, each in a fresh working directory:

- a ```console block (and a manual page's EXAMPLES .EX block): "$ " lines
  are commands (a trailing "\\" continues one), the lines after a command
  are its output, stdout and stderr together, compared exactly; a command
  shown without output may print anything, and must end with status 0.
  The commands of a block share one shell.
- a ```sh block runs with bash -eu, a ```python block with python3: each
  must end with status 0.

The installed paths (/usr/bin, /usr/lib/velnor-krun, /usr/share/doc/...)
are read as the DESTDIR's, and the installed stand-in is the libkrun that
the examples find: those of a real machine then show its dry run. Other blocks are not examples of the launcher
(build commands, formats) and are not run.
"""

import glob
import gzip
import os
import re
import subprocess
import sys
import tempfile

BUILD, SOURCE = sys.argv[1:3]
MARK = "--- velnor-krun example command ends ---"


def installed_tree():
    dest = tempfile.mkdtemp(prefix="velnor-krun-examples-")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=dest),
                   check=True, stdout=subprocess.DEVNULL)
    return dest


def markdown_examples(path):
    text = open(path, encoding="utf-8").read()
    for match in re.finditer(r"^```(console|sh|python)\n(.*?)^```$", text, re.M | re.S):
        line = text.count("\n", 0, match.start()) + 1
        where = path if path.startswith(SOURCE) else os.path.basename(os.path.dirname(path)) + "/" + os.path.basename(path)
        yield f"{os.path.relpath(where, SOURCE) if where.startswith(SOURCE) else where}:{line}", match.group(1), match.group(2)


def unroff(line):
    for escape, plain in (("\\-", "-"), ("\\e", "\\"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""), ("\\(ti", "~")):
        line = line.replace(escape, plain)
    return line


def page_examples(path):
    with gzip.open(path, "rt", encoding="utf-8") as page:
        lines = page.read().splitlines()
    in_examples, block, start = False, None, 0
    for number, line in enumerate(lines, 1):
        if line.startswith(".SH"):
            in_examples = line.strip() == ".SH EXAMPLES"
        elif in_examples and line == ".EX":
            block, start = [], number
        elif block is not None and line == ".EE":
            yield f"{os.path.basename(path)}:{start}", "console", "\n".join(block) + "\n"
            block = None
        elif block is not None:
            block.append(unroff(line))


def transcript(body):
    """[(command, shown output lines)] of a console block."""
    steps = []
    lines = body.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.startswith("$ "):
            raise ValueError(f"output before any command: {line!r}")
        command = line[2:]
        while command.endswith("\\") and i + 1 < len(lines):
            i += 1
            command = command + "\n" + lines[i]
        output = []
        while i + 1 < len(lines) and not lines[i + 1].startswith("$ "):
            i += 1
            output.append(lines[i])
        steps.append((command, output))
        i += 1
    return steps


def run_console(body, env, cwd):
    steps = transcript(body)
    # Each command's status stays $? for the next, as in a terminal.
    script = "".join(f"{command}\nexample_status=$?\necho \"$example_status {MARK}\"\n(exit $example_status)\n"
                     for command, _ in steps)
    result = subprocess.run(["bash", "-c", script], env=env, cwd=cwd, capture_output=False, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, check=False)
    outputs = result.stdout.split(" " + MARK + "\n")
    faults = []
    for (command, shown), printed in zip(steps, outputs):
        printed, _, status = printed.rpartition("\n") if "\n" in printed else ("", "", printed)
        printed = printed + "\n" if printed else ""
        if shown and printed.splitlines() != shown:
            faults.append(f"$ {command}\n--- shown\n" + "\n".join(shown) + "\n--- printed\n" + printed)
        if not shown and status != "0":
            faults.append(f"$ {command}\n--- ended with status {status}:\n" + printed)
    if len(outputs) < len(steps) + 1:
        faults.append("the block ended early:\n" + result.stdout)
    return faults


def main():
    dest = installed_tree()
    usr = os.path.join(dest, "usr")
    sources = [os.path.join(SOURCE, "README.md"), os.path.join(usr, "share/doc/velnor-krun-standin/README.md")]
    pages = [os.path.join(usr, "share/man/man1/velnor-krun.1.gz"), os.path.join(usr, "share/man/man7/krun-recorder.7.gz")]
    examples = [e for path in sources for e in markdown_examples(path)] + [e for page in pages for e in page_examples(page)]
    # /usr/lib/velnor-krun, or wherever the build's library directory put it (lib64 on Fedora).
    standin_dir = os.path.dirname(glob.glob(os.path.join(usr, "lib*/velnor-krun/libkrun.so.1"))[0])
    env = dict(os.environ, PATH=os.path.join(usr, "bin") + ":" + os.environ["PATH"], LD_LIBRARY_PATH=standin_dir)
    for name in ("KRUN_RECORDER_FILE", "KRUN_RECORDER_FAIL", "KRUN_RECORDER_START", "KRUN_RECORDER_LIBRARY_CHECKS",
                 "LD_PRELOAD"):
        env.pop(name, None)
    failed = 0
    for where, kind, body in examples:
        body = re.sub(r"/usr/lib/velnor-krun|/usr/", lambda m: standin_dir if m.group(0) != "/usr/" else usr + "/", body)
        cwd = tempfile.mkdtemp(prefix="velnor-krun-example-")
        if kind == "console":
            try:
                faults = run_console(body, env, cwd)
            except ValueError as error:
                faults = [str(error)]
        else:
            command = ["bash", "-euc", body] if kind == "sh" else ["python3", "-c", body]
            result = subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True, timeout=120, check=False)
            faults = [] if result.returncode == 0 else [f"status {result.returncode}:\n{result.stdout}"]
        if faults:
            failed += 1
            print(f"example {where} ({kind}) FAILED:\n" + "\n".join(faults))
        else:
            print(f"example {where} ({kind}) ran as written")
    print(f"{len(examples) - failed} passed, {failed} failed")
    return 1 if failed or not examples else 0


sys.exit(main())
