#!/usr/bin/env python3
"""Holds the README's first walk to the suite: every test named beside a step must be one ctest
runs, so a renamed or removed test cannot leave a step that nothing tries.

    tools/check_readme_walk.py BUILD_DIR
"""
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TEST_NAME = re.compile(r"`([a-z_]+\.[A-Z][A-Za-z0-9]*\.[A-Z][A-Za-z0-9]*)`")


def walk_text(readme: str) -> str:
    start = readme.find("\n## A first walk\n")
    if start < 0:
        sys.exit("README.md has no '## A first walk' section")
    end = readme.find("\n## ", start + 1)
    return readme[start:end if end >= 0 else len(readme)]


def main() -> int:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    walk = walk_text((ROOT / "README.md").read_text(encoding="utf-8"))
    steps = re.findall(r"(?m)^\d+\. ", walk)
    named = TEST_NAME.findall(walk)
    listed = subprocess.run(["ctest", "-N"], cwd=sys.argv[1], capture_output=True, text=True, check=True).stdout
    known = set(re.findall(r"Test +#\d+: (\S+)", listed))
    missing = [name for name in named if name not in known]
    # Each step names at least one test.
    bare = [block.split("\n", 1)[0] for block in re.split(r"(?m)^(?=\d+\. )", walk)[1:] if not TEST_NAME.search(block)]
    for name in missing:
        print(f"README walk names {name}, which ctest does not list")
    for line in bare:
        print(f"README walk step names no test: {line.strip()}")
    if missing or bare or not steps:
        return 1
    print(f"{len(steps)} steps, {len(set(named))} tests, all listed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
