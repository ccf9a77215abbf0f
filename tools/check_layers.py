#!/usr/bin/python3
"""Checks that the sources under src/ keep their layers: each file is in a
layer's folder, each include of the project's own headers names the
folder ("http/async_http.h"), and no file includes a header from a layer
above its own. The layers, low to high: util, ops, http, agi, outbox,
server.

    tools/check_layers.py [SRC]

prints each fault with its file and line and exits 1, or prints nothing
and exits 0. SRC is src/ beside tools/ unless given.
"""

import pathlib
import re
import sys

LAYERS = ("util", "ops", "http", "agi", "outbox", "server")
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]*)"')


def faults(src):
    src = pathlib.Path(src)
    found = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cc")):
        unit = path.relative_to(src)
        layer = unit.parts[0] if len(unit.parts) == 2 else None
        if layer not in LAYERS:
            found.append("%s: not in a layer's folder (%s)" % (unit, ", ".join(LAYERS)))
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            included = INCLUDE.match(line)
            if included:
                fault = include_fault(src, layer, included.group(1))
                if fault:
                    found.append("%s:%d: %s" % (unit, number, fault))
    return found


def include_fault(src, layer, name):
    parts = pathlib.PurePosixPath(name).parts
    if len(parts) != 2 or parts[0] not in LAYERS or not (src / name).is_file():
        return '"%s" does not name a header in a layer\'s folder' % name
    if LAYERS.index(parts[0]) > LAYERS.index(layer):
        return '"%s" is from %s/, a layer above %s/' % (name, parts[0], layer)
    return None


def main(argv):
    src = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    found = faults(src)
    for fault in found:
        print(fault)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
