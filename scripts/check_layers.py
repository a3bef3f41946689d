#!/usr/bin/env python3
"""Fails when an include under src/ reaches a higher layer or closes a circle,
or when code outside the Stratum layer names its protocol's namespace.

Usage: check_layers.py SRC_DIR

Each folder of src/ is a layer and may include only itself and the layers it
is allowed below; main.cpp, at the top, may include anything. Every header
include names its folder ("net/tcp_connect.h"), so the check reads the
folder straight from the include line. A header made by the build from a
template (version.h from version.h.in) counts as that folder's.

Work, the node and the app know no pool protocol: only src/stratum/ (and
its tests) may name stratum_v1, so that a second protocol plugs in beside it.
The benchmarks and the tests beside SRC_DIR are held to that too; the fuzz
targets drive the Stratum session itself and are left out.
"""
import re
import sys
from pathlib import Path

# Each layer and what it may include besides itself.
ALLOWED = {
    "base": set(),
    "host": {"base"},
    "crypto": {"base"},
    "chain": {"base", "crypto"},
    "work": {"base", "crypto", "chain"},
    "net": {"base"},
    "sv2": {"base", "crypto", "chain", "net"},
    "stratum": {"base", "crypto", "chain", "work", "net", "sv2"},
    "node": {"base", "crypto", "chain", "work", "net"},
    "app": {"base", "host", "crypto", "chain", "work", "net", "stratum", "node"},
}

PROTOCOL_NAMESPACE = re.compile(r"\bstratum_v1\b")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def project_includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def layer_problems(src):
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(src)
        if len(relative.parts) == 1:
            continue  # the binary's own files sit on top of every layer
        layer = relative.parts[0]
        if layer not in ALLOWED:
            problems.append(f"{relative}: folder {layer!r} is not a known layer")
            continue
        for included in project_includes(path):
            target = included.split("/")[0] if "/" in included else None
            if target is None:
                problems.append(f"{relative}: include \"{included}\" does not name its folder")
            elif target != layer and target not in ALLOWED[layer]:
                problems.append(f"{relative}: {layer} may not include \"{included}\" ({target} is not below it)")
            elif not (src / included).is_file() and not (src / (included + ".in")).is_file():
                problems.append(f"{relative}: include \"{included}\" names no file under src/")
    return problems


def protocol_problems(src):
    """Files outside the Stratum layer (and its tests) that name stratum_v1."""
    root = src.parent
    scanned = [(src, "stratum"), (root / "tests", "stratum"), (root / "bench", None)]
    problems = []
    for folder, exempt in scanned:
        if not folder.is_dir():
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".cpp") or path.relative_to(folder).parts[0] == exempt:
                continue
            text = path.read_text(encoding="utf-8")
            for number, line in enumerate(text.splitlines(), 1):
                if PROTOCOL_NAMESPACE.search(line):
                    problems.append(f"{path.relative_to(root)}:{number}: names stratum_v1 outside the Stratum layer")
    return problems


def header_graph(src):
    graph = {}
    for path in src.rglob("*.h"):
        name = str(path.relative_to(src))
        graph[name] = [i for i in project_includes(path) if (src / i).is_file()]
    return graph


def circles(graph):
    """Every include circle among headers, found by depth-first search."""
    found, state = [], {}

    def visit(node, trail):
        state[node] = "open"
        trail.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                found.append(trail[trail.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt, trail)
        trail.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_layers.py SRC_DIR")
    src = Path(sys.argv[1])
    problems = layer_problems(src) + protocol_problems(src)
    problems += ["include circle: " + " -> ".join(c) for c in circles(header_graph(src))]
    for problem in problems:
        print(f"check_layers: {problem}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
