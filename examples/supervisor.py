#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""An example supervisor of velnor-krun, complete enough to copy.

It starts the launcher safely, passes the console through, tells every end
of a run apart with --status-fd, retries what may be retried, and reads the
stand-in's record back, quoted values decoded.

    python3 supervisor.py [--retries N] -- VELNOR-KRUN-OPTIONS... -- EXEC [ARG]...

prints one line saying how the run ended and exits with the machine's status
(or the launcher's own).

Starting safely: the kernel sends the launcher its parent-death signal when
the *thread* that forked it ends. So each launcher is started from a thread
of its own that waits for it and lives exactly as long as it does. No
preexec_fn: Python's documentation calls it unsafe in a program with
threads, and the launcher arms the parent-death signal itself, first thing.
"""

import json
import os
import re
import stat
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

LAUNCHER = os.environ.get("VELNOR_KRUN", "velnor-krun")

# Library codes worth another try after a pause: out of memory, try again,
# busy. Everything else fails the same way twice.
RETRYABLE_CODES = {-12, -11, -16}


@dataclass
class Outcome:
    """How one launch ended."""
    # "machine", or the launcher's: "usage", "host", "library", "memory", "parent-gone",
    # "environment", "killed"
    kind: str
    status: int  # the exit status, 128+N for a signal
    message: str = ""  # the launcher's line, for the launcher's own ends
    call: str = ""  # for "library"
    code: int = 0  # for "library"
    attempts: int = 1

    def retryable(self):
        return self.kind == "memory" or (self.kind == "library" and self.code in RETRYABLE_CODES)


def launch_once(options, env=None):
    """Starts one launcher from a thread of its own and waits for it."""
    result = {}

    def spawn_and_wait():
        read_end, write_end = os.pipe()
        try:
            # stdin, stdout and stderr inherited: the machine's console is ours.
            launcher = subprocess.Popen([LAUNCHER, "--status-fd", str(write_end)] + options,
                                        pass_fds=[write_end], env=env)
        finally:
            os.close(write_end)
        with os.fdopen(read_end, encoding="utf-8") as channel:
            result["events"] = [json.loads(line) for line in channel]
        result["status"] = launcher.wait()

    spawner = threading.Thread(target=spawn_and_wait)
    spawner.start()
    spawner.join()
    outcome = classify(result["events"], result["status"])
    if outcome.kind == "machine":
        remove_vsock_socket(options)
    return outcome


def remove_vsock_socket(options):
    """Our machine, now ended, left its vsock socket behind; a next launch at
    the same path would be refused (--vsock-sock PATH: File exists). Called
    only after a machine of ours started: the launcher refuses a path that
    is taken, so the socket there is that machine's. Anything at the path of
    a launch that failed may be another, live machine's, and stays."""
    separator = options.index("--") if "--" in options else len(options)
    paths = [options[i + 1] for i in range(separator - 1) if options[i] == "--vsock-sock"]
    if paths and os.path.lexists(paths[-1]) and stat.S_ISSOCK(os.lstat(paths[-1]).st_mode):
        os.unlink(paths[-1])


def classify(events, returncode):
    """Every status the launcher can end with, told apart by its events."""
    status = 128 - returncode if returncode < 0 else returncode
    if events and events[-1]["event"] == "failed":
        last = events[-1]
        return Outcome(last["kind"], status, last["message"], last.get("call", ""), last.get("code", 0))
    if events and events[-1]["event"] == "starting":
        return Outcome("machine", status)
    # Nothing on the channel: the launcher never got as far as reading it.
    if returncode < 0:
        return Outcome("killed", status)
    if status == 137:
        return Outcome("parent-gone", status)
    if status == 125:
        # The parent-death signal refused, or no null device for a closed
        # standard descriptor: this machine's environment, not our command line.
        return Outcome("environment", status, "the launcher could not run here (see stderr)")
    return Outcome("usage", status, "refused before the status channel was read (see stderr)")


def launch(options, retries=2, pause=0.2, env=None):
    """Launches, and launches again after what may be retried."""
    for attempt in range(1, retries + 2):
        outcome = launch_once(options, env)
        outcome.attempts = attempt
        if not outcome.retryable() or attempt == retries + 1:
            return outcome
        time.sleep(pause * attempt)
    raise AssertionError("unreachable")


# The stand-in's record: "NAME(ARG=VALUE, ...) = RESULT" lines under
# "run N pid P" lines, values as krun-recorder(7) writes them.
_TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|\[|\]|NULL|[^,\[\]"\s]+')


def unquote(text):
    """A recorded text, quotes included, back to its bytes."""
    out, i, body = bytearray(), 0, text[1:-1]
    while i < len(body):
        if body[i] != "\\":
            out += body[i].encode("utf-8")
            i += 1
            continue
        escape = body[i + 1]
        if escape == "x":
            out.append(int(body[i + 2:i + 4], 16))
            i += 4
            continue
        out += {"n": b"\n", "t": b"\t", "r": b"\r"}.get(escape, escape.encode())
        i += 2
    return bytes(out)


def _value(tokens):
    token = tokens.pop(0)
    if token == "[":
        items = []
        while tokens[0] != "]":
            items.append(_value(tokens))
        tokens.pop(0)
        return items
    if token.startswith('"'):
        return unquote(token)
    if token == "NULL":
        return None
    if token in ("true", "false"):
        return token == "true"
    if re.fullmatch(r"-?\d+", token):
        return int(token, 8) if token.startswith("0") and len(token) > 1 else int(token)
    return token


@dataclass
class Call:
    name: str
    args: dict = field(default_factory=dict)
    result: str = ""  # "= N", "exits N" or "blocks"


def parse_call(line):
    name, rest = line.split("(", 1)
    inside, _, result = rest.rpartition(")")
    call = Call(name, {}, result.strip())
    for match in re.finditer(r'(\w+)=((?:"(?:[^"\\]|\\.)*"|\[(?:"(?:[^"\\]|\\.)*"|[^\]])*\]|[^,]+))', inside):
        call.args[match.group(1)] = _value(_TOKEN.findall(match.group(2)))
    return call


def read_record(path):
    """{run number: [Call, ...]} of a record file, however many runs share it."""
    with open(path, encoding="utf-8", errors="surrogateescape") as record:
        lines = record.read().splitlines()
    if not lines or lines[0] != "krun-recorder 3":
        raise ValueError(f"{path}: not a record of format 3")
    runs, current = {}, None
    for line in lines[1:]:
        if line.startswith("run "):
            current = runs.setdefault(int(line.split()[1]), [])
        elif not line.startswith("at-start "):
            current.append(parse_call(line))
    return runs


def last_of_each_name(entries):
    """The record keeps every --env entry as given; the guest gets the last
    of each name, where that last one stands, as in the init's config file."""
    names = [entry.split(b"=", 1)[0] for entry in entries]
    return [entry for i, entry in enumerate(entries) if names[i] not in names[i + 1:]]


def guest_command(calls):
    """EXEC with its arguments, the entries and the working directory, as
    the guest gets them, whichever way the launcher handed them over."""
    by_name = {call.name: call for call in calls}
    if "krun_set_exec" in by_name:
        exec_call = by_name["krun_set_exec"]
        return ([exec_call.args["exec_path"]] + exec_call.args["argv"], last_of_each_name(exec_call.args["envp"]),
                by_name["krun_set_workdir"].args["workdir"])
    for call in calls:
        if call.name == "krun_fs_add_overlay_file" and call.args["path"] == b".krun_config.json":
            config = json.loads(call.args["data"])
            return ([a.encode() for a in config["Cmd"]], [e.encode() for e in config["Env"]],
                    config["WorkingDir"].encode())
    raise ValueError("the launcher handed over no program")


def main(argv):
    retries = 2
    if argv[:1] == ["--retries"]:
        retries, argv = int(argv[1]), argv[2:]
    if argv[:1] != ["--"]:
        sys.exit("usage: supervisor.py [--retries N] -- VELNOR-KRUN-OPTIONS... -- EXEC [ARG]...")
    outcome = launch(argv[1:], retries)
    if outcome.kind == "machine":
        print(f"supervisor: the machine ended with status {outcome.status} after {outcome.attempts} attempt(s)",
              file=sys.stderr)
    else:
        print(f"supervisor: the launcher failed ({outcome.kind}, status {outcome.status}) after "
              f"{outcome.attempts} attempt(s): {outcome.message}", file=sys.stderr)
    return outcome.status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
