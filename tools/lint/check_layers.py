#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

Layers, lowest first: base, signal, core, (app_state, services), oberflaeche, (host, main).
Inside core, the sub-layers of cmake/core_layers.txt may include only themselves and the
sub-layers they build on; every other folder of core is the top of core and may include them all.
Known exceptions are listed below as "file -> included header"; an exception that no
longer occurs fails too, so the list only shrinks.

Usage: check_layers.py [SRC_DIR [CORE_LAYER_TABLE]]
"""
import pathlib
import re
import sys

LAYERS = ["base", "signal", "core", "app", "oberflaeche", "host"]
APP_TOP = {"app_state", "services"}
# The program's entry wires the state to the screens, so it stands beside host at the top.
PROGRAM_TOP = {"host", "main"}
KNOWN_EXCEPTIONS: set[str] = set()
CORE_TOP = "top"
DEFAULT_TABLE = pathlib.Path(__file__).resolve().parents[2] / "cmake" / "core_layers.txt"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path: str) -> int | None:
    top = path.split("/", 1)[0]
    if top in APP_TOP:
        top = "app"
    elif top in PROGRAM_TOP:
        top = "host"
    return LAYERS.index(top) if top in LAYERS else None


class CoreLayers:
    """The sub-layers of core: which files each holds and which it may include."""

    def __init__(self, table: pathlib.Path):
        self.folders: list[tuple[str, str, bool]] = []  # name, folder, with subfolders
        direct: dict[str, list[str]] = {}
        for line in table.read_text(encoding="utf-8").splitlines():
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            name, pattern, *below = fields
            folder, _, stars = pattern.rpartition("/")
            if stars not in ("*", "**") or not folder:
                raise ValueError(f"{table}: folder of {name} must end in /* or /**: {pattern}")
            self.folders.append((name, folder, stars == "**"))
            direct[name] = below
        self.allowed: dict[str, set[str]] = {}
        for name in direct:
            reach, todo = {name}, list(direct[name])
            while todo:
                below = todo.pop()
                if below not in direct:
                    raise ValueError(f"{table}: {name} builds on unknown sub-layer {below}")
                if below not in reach:
                    reach.add(below)
                    todo.extend(direct[below])
            self.allowed[name] = reach

    def of(self, path: str) -> str | None:
        """Sub-layer of a path below src/ ("core/net/x.h"), None outside core."""
        parts = path.split("/")
        if parts[0] != "core" or len(parts) < 2:
            return None
        inner = parts[1:]
        for name, folder, recursive in self.folders:
            depth = folder.count("/") + 1
            if "/".join(inner[:depth]) != folder:
                continue
            if recursive or len(inner) == depth + 1:
                return name
        return CORE_TOP

    def may_include(self, own: str, target: str) -> bool:
        return own == CORE_TOP or target in self.allowed[own]


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    core = CoreLayers(pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else DEFAULT_TABLE)
    violations = set()
    for file in sorted(src.rglob("*")):
        if file.suffix not in {".h", ".cpp"}:
            continue
        rel = file.relative_to(src).as_posix()
        own = layer_of(rel)
        if own is None:
            continue
        own_core = core.of(rel)
        for header in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            target = layer_of(header)
            if target is not None and target > own:
                violations.add(f"{rel} -> {header}")
            target_core = core.of(header)
            if own_core and target_core and not core.may_include(own_core, target_core):
                violations.add(f"{rel} -> {header}")
    unexpected = sorted(violations - KNOWN_EXCEPTIONS)
    stale = sorted(KNOWN_EXCEPTIONS - violations)
    for v in unexpected:
        print(f"include against the layer order: {v}")
    for v in stale:
        print(f"exception no longer occurs, remove it from the list: {v}")
    return 1 if unexpected or stale else 0


if __name__ == "__main__":
    sys.exit(main())
