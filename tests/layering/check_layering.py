#!/usr/bin/env python3
"""Checks the include structure of core/.

A module is a .h/.cc pair (core/x/name.h and core/x/name.cc). The check fails when
  - a file in core/ includes anything from cli/, jni/ or install/ (front ends and installers sit
    on top of the core, never below it);
  - a file in core/base includes anything outside core/base (the ground floor holds no Part and
    leans on nothing above it);
  - the modules of core/ include each other in a circle.

Usage: check_layering.py [REPO_ROOT]   (default: the checkout this script lives in)
Prints every finding and exits 1 when there is one, 0 otherwise.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
FRONT_ENDS = ("cli/", "jni/", "install/")
SOURCE_SUFFIXES = (".h", ".cc")


def module_of(path):
    return os.path.splitext(path)[0]


def scan(root):
    """{file: [included repository paths]} for every source file under root/core."""
    files = {}
    core = os.path.join(root, "core")
    for directory, _, names in os.walk(core):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            full = os.path.join(directory, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, encoding="utf-8", errors="replace") as f:
                files[rel] = INCLUDE.findall(f.read())
    return files


def find_cycles(graph):
    """Strongly connected components with more than one module (Tarjan, iterative)."""
    index, low, on_stack, stack, cycles = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in graph:
                    continue
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    cycles.append(sorted(component))
    return cycles


def check(root):
    findings = []
    files = scan(root)
    graph = {}
    for path, includes in sorted(files.items()):
        module = module_of(path)
        graph.setdefault(module, set())
        for inc in includes:
            if inc.startswith(FRONT_ENDS):
                findings.append(f"{path}: the core includes the front end or installer file {inc}")
            if not inc.startswith("core/"):
                continue
            if path.startswith("core/base/") and not inc.startswith("core/base/"):
                findings.append(f"{path}: core/base includes {inc}, which is above the ground floor")
            target = module_of(inc)
            if target != module:
                graph[module].add(target)
    for component in find_cycles(graph):
        findings.append("include circle between modules: " + " <-> ".join(component))
    return findings


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if not os.path.isdir(os.path.join(root, "core")):
        print(f"no core/ directory under {root}", file=sys.stderr)
        return 2
    findings = check(root)
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
