#!/usr/bin/env python3
"""Fails when a source folder includes a header of a higher layer, or when two modules include each
other in a circle. The layer order is the one the README's "Architecture" section draws."""
import os
import re
import sys

LAYERS = ["base", "http", "game", "store", "script", "proxy"]
SRC = os.path.join(os.environ.get("GRUMVALE_SOURCE_DIR", os.getcwd()), "src")
INCLUDE = re.compile(r'#include "([a-z]+/[A-Za-z0-9_]+)\.h"')


def modules():
    """Module name ("base/Show") to the set of modules its header and source include."""
    deps = {}
    for layer in LAYERS:
        folder = os.path.join(SRC, layer)
        for name in sorted(os.listdir(folder)):
            stem, ext = os.path.splitext(name)
            if ext not in (".h", ".cpp"):
                continue
            module = layer + "/" + stem
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                found = set(INCLUDE.findall(f.read()))
            deps.setdefault(module, set()).update(found - {module})
    return deps


def main():
    deps = modules()
    faults = []
    for module, used in sorted(deps.items()):
        mine = LAYERS.index(module.split("/")[0])
        for other in sorted(used):
            layer = other.split("/")[0]
            if layer in LAYERS and LAYERS.index(layer) > mine:
                faults.append(f"{module} includes {other} of a higher layer")
    # Circles: depth-first search over the module graph.
    state = {}

    def visit(module, path):
        state[module] = "open"
        for other in sorted(deps.get(module, ())):
            if state.get(other) == "open":
                faults.append("circle: " + " -> ".join(path[path.index(other):] + [other]))
            elif other in deps and other not in state:
                visit(other, path + [other])
        state[module] = "done"

    for module in sorted(deps):
        if module not in state:
            visit(module, [module])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
