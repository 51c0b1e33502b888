#!/usr/bin/env python3
"""Fails on an #include between folders of src/ that points up the layer
order, naming the file and line. The order is the numbered list of folders in
the README's layout section (or --order a,b,c from the ground up)."""
import os
import re
import sys


def readme_order(root):
    with open(os.path.join(root, "README.md")) as f:
        return re.findall(r"^ +\d+\. `([a-z]+)/`", f.read(), re.M)


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    args = sys.argv[1:]
    order = args[1].split(",") if args[:1] == ["--order"] else readme_order(root)
    rank = {folder: i for i, folder in enumerate(order)}
    src = os.path.join(root, "src")
    faults = [f"src/{d}/: not in the layer order" for d in sorted(os.listdir(src))
              if os.path.isdir(os.path.join(src, d)) and os.listdir(os.path.join(src, d)) and d not in rank]
    for folder in sorted(rank):
        for dirpath, _, files in os.walk(os.path.join(src, folder)):
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                with open(path, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = re.match(r'\s*#\s*include\s+"([a-z]+)/', line)
                        if m and m.group(1) != folder and rank.get(m.group(1), -1) >= rank[folder]:
                            faults.append(f"{os.path.relpath(path, root)}:{number}: {line.strip()}: "
                                          f"{m.group(1)}/ is not below {folder}/")
    print("\n".join(faults) if faults else f"every include points down: {' < '.join(order)}")
    return 1 if faults or not order else 0


sys.exit(main())
