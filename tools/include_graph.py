#!/usr/bin/env python3
"""Module-level include graph of the firmware.

A module is one source unit: FOLDER/NAME.h and FOLDER/NAME.cpp under
firmware/ count as one node "FOLDER/NAME". Everything under platform/ is one
node, "platform". An include in either file of a module is an edge to the
module that the included file belongs to.

  include_graph.py [--root DIR] dot       Graphviz dot text of the graph (each
                                          layer a box when there is a layer
                                          list, modules in a circle red)
  include_graph.py [--root DIR] cycles    every circle: each strongly connected
                                          set of modules, and the shortest
                                          circle through each of its modules
  include_graph.py [--root DIR] check     the layer order of DIR/layers.txt:
                                          each module includes only modules
                                          of its own layer or below, no
                                          circle anywhere, every module
                                          placed in exactly one layer

Exit status: 0 fine, 1 a rule broken (each breach on standard error), 2
usage or a file that cannot be read.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".h", ".cpp")
PLATFORM = "platform"


def module_of(rel):
    """The module a file (path relative to the root) belongs to."""
    if rel == PLATFORM or rel.startswith(PLATFORM + "/"):
        return PLATFORM
    return os.path.splitext(rel)[0]


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/")


def resolve(root, including, name):
    """The included file relative to the root, the way the build finds it:
    beside the including file, then from the root, then the platform's
    include folders. None for a file outside the firmware."""
    candidates = [os.path.join(os.path.dirname(including), name), name]
    for sub in ("platform/include", "platform/sim", "platform/chip"):
        candidates.append(os.path.join(sub, name))
    for candidate in candidates:
        candidate = os.path.normpath(candidate).replace(os.sep, "/")
        if not candidate.startswith("../") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def build_graph(root):
    """{module: {included module: [(file, line, include text)]}} without self edges."""
    graph = {}
    for rel in source_files(root):
        module = module_of(rel)
        edges = graph.setdefault(module, {})
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            target = resolve(root, rel, match.group(1))
            if target is None:
                continue
            target_module = module_of(target)
            if target_module == module:
                continue
            line = text.count("\n", 0, match.start()) + 1
            edges.setdefault(target_module, []).append((rel, line, match.group(1)))
    return graph


def circles(graph):
    """Strongly connected sets of more than one module (Tarjan), sorted."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            members = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                members.append(w)
                if w == v:
                    break
            if len(members) > 1:
                result.append(sorted(members))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(result)


def shortest_circles(graph, members):
    """For each module of a circle set, the shortest circle through it (BFS
    inside the set), each circle once, as lists of modules."""
    inside, found = set(members), []
    for start in sorted(members):
        previous, queue, end = {start: None}, [start], None
        while queue and end is None:
            v = queue.pop(0)
            for w in sorted(graph.get(v, {})):
                if w == start:
                    end = v
                    break
                if w in inside and w not in previous:
                    previous[w] = v
                    queue.append(w)
        path = []
        while end is not None:
            path.append(end)
            end = previous[end]
        circle = list(reversed(path))
        turn = circle.index(min(circle))
        circle = circle[turn:] + circle[:turn]
        if circle not in found:
            found.append(circle)
    return found


def read_layers(path):
    """Layers bottom first: [(layer name, [modules])]. A line "NAME:" starts a
    layer; the lines after it name its modules; '#' starts a comment."""
    layers = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.endswith(":"):
                layers.append((line[:-1].strip(), []))
            elif not layers:
                raise ValueError(f"{path}:{number}: a module before the first layer")
            else:
                layers[-1][1].extend(line.split())
    return layers


def check(root, layers_path):
    graph = build_graph(root)
    layers = read_layers(layers_path)
    level, problems = {}, []
    for n, (name, modules) in enumerate(layers):
        for module in modules:
            if module in level:
                problems.append(f"{module}: placed in two layers")
            level[module] = n
    for module in sorted(graph):
        if module not in level:
            problems.append(f"{module}: in no layer of {layers_path}")
    for module in sorted(level):
        if module not in graph:
            problems.append(f"{module}: listed in {layers_path} but no such module")
    for module in sorted(graph):
        for target, sites in sorted(graph[module].items()):
            if module in level and target in level and level[target] > level[module]:
                for rel, line, text in sites:
                    problems.append(f"{rel}:{line}: includes \"{text}\": {target} ({layers[level[target]][0]}) "
                                    f"lies above {module} ({layers[level[module]][0]})")
    for members in circles(graph):
        problems.append("circle: " + " ".join(members))
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


def dot(graph, out, layers=None):
    """Modules in a circle are filled red; with layers, each layer is a box."""
    out.write("digraph firmware {\n  rankdir=BT;\n  node [shape=box, fontsize=10];\n")
    in_circle = {m for members in circles(graph) for m in members}

    def node(module, indent):
        style = ', style=filled, fillcolor="#f4b6b6"' if module in in_circle else ""
        out.write(f'{indent}"{module}" [label="{module}"{style}];\n')

    placed = set()
    for n, (name, modules) in enumerate(layers or []):
        out.write(f'  subgraph cluster_{n} {{\n    label="{name}";\n')
        for module in modules:
            if module in graph:
                node(module, "    ")
                placed.add(module)
        out.write("  }\n")
    for module in sorted(graph):
        if module not in placed:
            node(module, "  ")
    for module in sorted(graph):
        for target in sorted(graph[module]):
            out.write(f'  "{module}" -> "{target}";\n')
    out.write("}\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--root", default=os.path.join(here, "..", "firmware"), help="the firmware folder")
    parser.add_argument("--layers", help="the layer list (default: ROOT/layers.txt)")
    parser.add_argument("what", choices=["dot", "cycles", "check"])
    args = parser.parse_args()
    root = os.path.normpath(args.root)
    if not os.path.isdir(root):
        print(f"include_graph.py: no folder {root}", file=sys.stderr)
        return 2
    try:
        if args.what == "check":
            return check(root, args.layers or os.path.join(root, "layers.txt"))
        graph = build_graph(root)
        if args.what == "dot":
            layers_path = args.layers or os.path.join(root, "layers.txt")
            dot(graph, sys.stdout, read_layers(layers_path) if os.path.isfile(layers_path) else None)
        else:
            for members in circles(graph):
                print(f"circle of {len(members)} modules: " + " ".join(members))
                for circle in shortest_circles(graph, members):
                    print("  " + " -> ".join(circle + circle[:1]))
        return 0
    except (OSError, ValueError, UnicodeDecodeError) as e:
        print(f"include_graph.py: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
