#!/usr/bin/env python3
"""tools/check_layers.py on planted trees: an upward include fails naming file and line, a clean
tree passes."""
import pathlib
import subprocess
import sys
import tempfile

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"
CMAKE = """set(QUORVANE_FOLDERS core host)
set(DEPS_core "")
set(DEPS_host core)
"""


def plant(root, files):
    for rel, text in {"CMakeLists.txt": CMAKE, **files}.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        plant(pathlib.Path(tmp), files)
        done = subprocess.run([sys.executable, str(SCRIPT), "--root", tmp], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


def main():
    clean = {"src/core/x.h": '#pragma once\n#include "core/z.h"\n', "src/core/z.h": "#pragma once\n",
             "src/host/y.h": '#pragma once\n#include "core/x.h"\n'}
    upward = {**clean, "src/core/x.h": '#pragma once\n#include "host/y.h"\n'}
    failures = []
    code, out = run(clean)
    if code != 0 or out:
        failures.append(f"clean tree: exit {code}, output {out!r}")
    code, out = run(upward)
    expected = "src/core/x.h:2: core includes host/... which is not below it"
    if code != 1 or expected not in out:
        failures.append(f"upward include: exit {code}, output {out!r}, wanted {expected!r}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
