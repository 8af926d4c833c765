#!/usr/bin/env python3
"""Runs a command and prints the peak of the resident memory of its whole process tree (the
command and every process it starts, such as the metafile helpers), summed over the tree and
sampled every millisecond or so, with the command's exit status:
    bench/tree_peak.py [--pss] COMMAND [ARG...]
The figure goes to stderr as "tree peak: N MiB (P processes at once at most), exit S". Summed
resident sizes count the pages of shared libraries once per process; with --pss each process
counts its proportional share of them instead (slower to sample).
"""
import os
import subprocess
import sys
import time


def children_of():
    parents = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat', 'rb') as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold blanks and parentheses: the fields follow the last ')'.
        fields = stat[stat.rindex(b')') + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(entry))
    return parents


def pss_kib(pid):
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except (OSError, IndexError, ValueError):
        pass
    return 0


def rss_kib(pid):
    try:
        with open(f'/proc/{pid}/statm') as f:
            return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE') // 1024
    except (OSError, IndexError, ValueError):
        return 0


def main():
    args = sys.argv[1:]
    measure = rss_kib
    if args and args[0] == '--pss':
        args, measure = args[1:], pss_kib
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    peak = most = 0
    while process.poll() is None:
        parents = children_of()
        tree, todo = [], [process.pid]
        while todo:
            pid = todo.pop()
            tree.append(pid)
            todo.extend(parents.get(pid, []))
        total = sum(measure(pid) for pid in tree)
        peak = max(peak, total)
        most = max(most, len(tree))
        time.sleep(0.001)
    print(f'tree peak: {peak // 1024} MiB ({most} processes at once at most), '
          f'exit {process.returncode}', file=sys.stderr)


main()
