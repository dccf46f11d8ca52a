#!/usr/bin/env python3
"""Holds every #include in src/ to the folder order of CMakeLists.txt.

A source of src/<folder>/ may include its own folder and the folders its DEPS_<folder> lists;
each listed folder must come earlier in QUORVANE_FOLDERS and be included somewhere. Prints one
line per fault and exits 1 when there is any.
"""
import argparse
import pathlib
import re
import sys

SET_RE = re.compile(r"^\s*set\(\s*(QUORVANE_FOLDERS|DEPS_\w+)\b([^)]*)\)", re.MULTILINE)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def read_table(cmake_text):
    folders = None
    deps = {}
    for name, value in SET_RE.findall(cmake_text):
        words = [w for w in value.replace('"', " ").split() if w]
        if name == "QUORVANE_FOLDERS":
            folders = words
        else:
            deps[name[len("DEPS_"):]] = words
    return folders, deps


def check(root):
    faults = []
    cmake = "CMakeLists.txt"
    folders, deps = read_table((root / cmake).read_text(encoding="utf-8"))
    if not folders:
        return [f"{cmake}: no QUORVANE_FOLDERS list"]
    rank = {folder: i for i, folder in enumerate(folders)}
    for folder in folders:
        if folder not in deps:
            faults.append(f"{cmake}: {folder} has no DEPS_{folder}")
    for folder, listed in deps.items():
        if folder not in rank:
            faults.append(f"{cmake}: DEPS_{folder} names no folder of QUORVANE_FOLDERS")
            continue
        for dep in listed:
            if rank.get(dep, len(folders)) >= rank[folder]:
                faults.append(f"{cmake}: DEPS_{folder} lists {dep}, which is not below it")

    used = {folder: set() for folder in folders}
    src = root / "src"
    for path in sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp") and p.is_file()):
        folder = path.relative_to(src).parts[0]
        if folder not in rank:
            continue
        allowed = set(deps.get(folder, []))
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, start=1):
            match = INCLUDE_RE.match(line)
            if not match or match.group(1) == folder:
                continue
            other = match.group(1)
            if other not in rank:
                continue  # not one of our folders (a path inside a library's headers)
            used[folder].add(other)
            if other not in allowed:
                faults.append(f"{path.relative_to(root)}:{number}: {folder} includes {other}/... which is not below it")
    for folder in folders:
        for dep in deps.get(folder, []):
            if dep in rank and dep not in used[folder]:
                faults.append(f"{cmake}: DEPS_{folder} lists {dep}, which no source of src/{folder} includes")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent,
                        help="the source tree (default: the one this script is in)")
    args = parser.parse_args()
    faults = check(args.root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
