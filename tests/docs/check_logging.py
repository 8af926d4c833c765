#!/usr/bin/env python3
"""Fails when the logging categories the code defines and those the docs list disagree: the
README's table must list exactly the defined ones, docs/ARCHITECTURE.md must name each."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
defined = set()
for path in sorted((root / "src").rglob("*.cpp")):
    defined |= set(re.findall(r'Q_LOGGING_CATEGORY\(\s*\w+\s*,\s*"([^"]+)"', path.read_text()))
if not defined:
    sys.exit("no Q_LOGGING_CATEGORY found under src/")

readme = (root / "README.md").read_text()
section = re.search(r"^## When something did not work\n(.*?)(?=^## )", readme, re.M | re.S)
if not section:
    sys.exit('README.md: no section "When something did not work"')
tabled = set(re.findall(r"^\| `([^`]+)` \|", section.group(1), re.M))

architecture = (root / "docs/ARCHITECTURE.md").read_text()
named = set(re.findall(r"`(pikora\.[a-z.]+)`", architecture))

faults = []
faults += [f"README.md's table lacks {c}" for c in sorted(defined - tabled)]
faults += [f"README.md's table lists {c}, which the code does not define" for c in sorted(tabled - defined)]
faults += [f"docs/ARCHITECTURE.md does not name {c}" for c in sorted(defined - named)]
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
