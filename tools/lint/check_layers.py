#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

Layers, lowest first: base, signal, core, (app_state, main, services), oberflaeche, host.
Known exceptions are listed below as "file -> included header"; an exception that no
longer occurs fails too, so the list only shrinks.
"""
import pathlib
import re
import sys

LAYERS = ["base", "signal", "core", "app", "oberflaeche", "host"]
APP_TOP = {"app_state", "main", "services"}
KNOWN_EXCEPTIONS: set[str] = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path: str) -> int | None:
    top = path.split("/", 1)[0]
    if top in APP_TOP:
        top = "app"
    return LAYERS.index(top) if top in LAYERS else None


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    violations = set()
    for file in sorted(src.rglob("*")):
        if file.suffix not in {".h", ".cpp"}:
            continue
        rel = file.relative_to(src).as_posix()
        own = layer_of(rel)
        if own is None:
            continue
        for header in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            target = layer_of(header)
            if target is not None and target > own:
                violations.add(f"{rel} -> {header}")
    unexpected = sorted(violations - KNOWN_EXCEPTIONS)
    stale = sorted(KNOWN_EXCEPTIONS - violations)
    for v in unexpected:
        print(f"upward include: {v}")
    for v in stale:
        print(f"exception no longer occurs, remove it from the list: {v}")
    return 1 if unexpected or stale else 0


if __name__ == "__main__":
    sys.exit(main())
