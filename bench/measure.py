# SPDX-License-Identifier: Apache-2.0
"""Measures velnor-krun against its floors; prints Markdown. See bench/run."""

import json
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

BUILD = sys.argv[1]
LAUNCHER = os.path.join(BUILD, "velnor-krun")
CONTRACT_FLOOR = os.path.join(BUILD, "contract_floor")
FLOOR_READER = os.path.join(BUILD, "floor_reader")
ENV = dict(os.environ, LD_LIBRARY_PATH=os.path.abspath(os.path.join(BUILD, "bench-silent")))
ROUNDS = 7

# The host paths that the launcher checks: a root and a share that are
# directories, a network socket that is a socket.
HOST = tempfile.mkdtemp(prefix="velnor-krun-bench-host-")
ROOT = os.path.join(HOST, "r" * 200)
DATA = os.path.join(HOST, "data")
NET_SOCKET = os.path.join(HOST, "net.sock")
os.makedirs(ROOT)
os.makedirs(DATA)
socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).bind(NET_SOCKET)

TYPICAL = ["--root", ROOT, "--vsock-port", "1024", "--vsock-sock", os.path.join(HOST, "v.sock"),
           "--share", f"data={DATA}", "--net-sock", NET_SOCKET,
           "--env", "A=1", "--env", "B=2", "--env", "C=3", "--", "/bin/sh", "-c", "echo hi"]
MINIMAL = ["--root", ROOT, "--vsock-port", "1024", "--vsock-sock", os.path.join(HOST, "v.sock"), "--", "/bin/sh"]


def instructions(command):
    """Instructions executed, loader included, counted by callgrind."""
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                            env=ENV, capture_output=True, text=True, check=False)
    match = re.search(r"Collected : (\d+)", result.stderr)
    if not match:
        sys.exit("callgrind failed: " + result.stderr)
    return int(match.group(1))


def wall_times(commands, warmup, runs):
    """Median seconds of two commands and the median of their ratio: ROUNDS
    short hyperfine rounds, both commands in every round, so that a slow
    stretch of the machine weighs on both sides of each ratio."""
    medians = [[] for _ in commands]
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        for _ in range(ROUNDS):
            subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
                            "--export-json", export.name] + [" ".join(c) for c in commands],
                           env=ENV, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(export.name, encoding="utf-8") as f:
                for i, result in enumerate(json.load(f)["results"]):
                    medians[i].append(result["median"])
    ratio = statistics.median(a / b for a, b in zip(medians[0], medians[1]))
    return statistics.median(medians[0]), statistics.median(medians[1]), ratio


def peak_rss_kib(command):
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, env=ENV, capture_output=True, text=True,
                            check=True)
    return int(result.stderr.strip().splitlines()[-1])


def verdict(value, goal):
    return "met" if value <= goal else "missed"


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/sys/kernel/mm/transparent_hugepage/enabled", encoding="utf-8") as f:
        thp = f.read().strip()
    return f"{platform.machine()}, {os.cpu_count()} cores, {cpu}; Linux {platform.release()}; THP: {thp}"


def main():
    out = ["# Performance", "",
           f"Made by `bench/run` on {machine()}.", "",
           "Every figure is a ratio against a floor measured in the same run. Instructions are counted by "
           "callgrind (loader included); wall times are medians over "
           f"{ROUNDS} short hyperfine rounds, each running both commands; a wall-time ratio is the median "
           "of the rounds' ratios. The launcher and its floors run against a silent libkrun "
           "whose calls return 0 and whose start call exits at once.", ""]

    # 1. Start-up cost against the contract floor.
    launcher_ir = instructions([LAUNCHER] + TYPICAL)
    floor = [CONTRACT_FLOOR, ROOT, DATA, NET_SOCKET, HOST]
    floor_ir = instructions(floor)
    launcher_s, floor_s, start_ratio = wall_times([[LAUNCHER] + TYPICAL, floor], 20, 100)
    out += ["## 1. Start-up cost", "",
            "A typical command line (root, one share, network, vsock, three env entries, EXEC with "
            "arguments) against the contract floor: the guard with its result checked, the standard "
            "descriptors, the limit, the host paths checked, the thirteen calls with fixed arguments and the "
            "same imports, nothing else.", "",
            "| figure | launcher | floor | ratio | goal | |", "|---|---|---|---|---|---|",
            f"| instructions | {launcher_ir:,} | {floor_ir:,} | {launcher_ir / floor_ir:.3f} | 1.05 | "
            f"{verdict(launcher_ir / floor_ir, 1.05)} |",
            f"| wall time | {launcher_s * 1e3:.3f} ms | {floor_s * 1e3:.3f} ms | {start_ratio:.3f} | 1.10 | "
            f"{verdict(start_ratio, 1.10)} |", ""]

    # 2. Scaling with the command line.
    scratch = tempfile.mkdtemp(prefix="velnor-krun-bench-")
    try:
        # Host paths of 200 bytes and more; on the guest's line as much as it
        # takes (x86_64: 5 shares beside a link, 29 entries, 32 arguments).
        long = "/" + "v" * 200
        full = ["--root", ROOT, "--vsock-port", "1024", "--vsock-sock", os.path.join(HOST, "full.sock"),
                "--net-sock", NET_SOCKET, "--cpus", "8", "--mem", "4096", "--workdir", "/"]
        for i in range(64):
            small = os.path.join(scratch, f"small{i}")
            with open(small, "wb") as f:
                f.write(os.urandom(1024))
            full += ["--overlay-dir", f"{long}{i}", "--inject", f"{long}{i}/f={small}"]
            if i < 5:
                full += ["--share" if i % 2 else "--share-ro", f"tag{i}={ROOT}"]
            if i < 29:
                full += ["--env", f"K{i:02}=" + "e" * 20]
        full += ["--", "/bin/sh"] + [f"a{i:02}" + "x" * 12 for i in range(32)]
        full_ir = instructions([LAUNCHER] + full)
        minimal_ir = instructions([LAUNCHER] + MINIMAL)
        full_s, minimal_s, scaling_ratio = wall_times([[LAUNCHER] + full, [LAUNCHER] + MINIMAL], 20, 100)
        out += ["## 2. Scaling with the command line", "",
                "64 overlay directories and 64 injected 1 KiB files at paths of about 200 bytes, and as much "
                "as the guest takes on its command line (5 shares beside a network link, 29 env entries, 32 "
                "EXEC arguments, 2,000 bytes in all), against the minimal command line.", "",
                "| figure | full | minimal | ratio |", "|---|---|---|---|",
                f"| instructions | {full_ir:,} | {minimal_ir:,} | {full_ir / minimal_ir:.3f} |",
                f"| wall time | {full_s * 1e3:.3f} ms | {minimal_s * 1e3:.3f} ms | {scaling_ratio:.3f} |", ""]

        # 3. Injected files: 64 x 16 MiB.
        files = []
        block = os.urandom(1 << 20)
        for i in range(64):
            path = os.path.join(scratch, f"big{i}")
            with open(path, "wb") as f:
                for _ in range(16):
                    f.write(block)
            files.append(path)
        total_kib = 64 * 16 * 1024
        inject_cmd = [LAUNCHER] + MINIMAL[:-2] + [a for i, p in enumerate(files) for a in ("--inject", f"/f{i}={p}")] + \
            ["--", "/bin/sh"]
        reader_cmd = [FLOOR_READER] + files
        subprocess.run(["cat"] + files, stdout=subprocess.DEVNULL, check=True)  # page cache warm
        inject_s, reader_s, inject_ratio = wall_times([inject_cmd, reader_cmd], 1, 5)
        inject_rss = peak_rss_kib(inject_cmd)
        reader_rss = peak_rss_kib(reader_cmd)
        rss_goal = total_kib + 4096
        out += ["## 3. Injected files", "",
                "64 host files of 16 MiB (1 GiB), page cache warm, against a floor reader that opens, sizes, "
                "mallocs and reads each file with plain system calls and keeps every block.", "",
                "| figure | launcher | floor reader | ratio | goal | |", "|---|---|---|---|---|---|",
                f"| wall time | {inject_s:.3f} s | {reader_s:.3f} s | {inject_ratio:.3f} | 0.65 | "
                f"{verdict(inject_ratio, 0.65)} |",
                f"| peak RSS | {inject_rss:,} KiB | {reader_rss:,} KiB | files + {inject_rss - total_kib:,} KiB | "
                f"files + 4,096 KiB | {verdict(inject_rss, rss_goal)} |", ""]

        # 4. The same host file injected 64 times: read once, held once.
        shared = os.path.join(scratch, "shared")
        with open(shared, "wb") as f:
            for _ in range(200):
                f.write(block)
        shared_kib = 200 * 1024
        shared_cmd = [LAUNCHER] + MINIMAL[:-2] + [a for i in range(64) for a in ("--inject", f"/s{i}={shared}")] + \
            ["--", "/bin/sh"]
        subprocess.run(["cat", shared], stdout=subprocess.DEVNULL, check=True)
        shared_rss = peak_rss_kib(shared_cmd)
        out += ["## 4. One host file injected 64 times", "",
                "The same 200 MiB host file named by 64 injects: it is read once and its block shared.", "",
                "| figure | launcher | goal | |", "|---|---|---|---|",
                f"| peak RSS | file + {shared_rss - shared_kib:,} KiB | file + 4,096 KiB | "
                f"{verdict(shared_rss, shared_kib + 4096)} |", ""]
    finally:
        shutil.rmtree(scratch)
        shutil.rmtree(HOST)
    print("\n".join(out))


main()
