#!/usr/bin/env python3
"""Checks the includes of src/ against the library layering of src/CMakeLists.txt.

Usage: check-layering.py SRC_DIR LAYERING_FILE

LAYERING_FILE has one line per library, written at configure time:
  library NAME folder FOLDER links LIB... files FILE...
Each library is exactly one folder of SRC_DIR. A file may include headers owned by its own
library or by a library reachable through the links. Every .h/.cpp file under SRC_DIR must
lie directly in one library's folder.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    src, layering = sys.argv[1], sys.argv[2]
    owner, links, folders = {}, {}, {}
    problems = []
    with open(layering, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words or words[0] != "library":
                continue
            name = words[1]
            i_folder, i_links, i_files = words.index("folder"), words.index("links"), words.index("files")
            folder = words[i_folder + 1]
            if folder in folders:
                problems.append(f"{folder}/: the folder of both {folders[folder]} and {name}")
            folders[folder] = name
            links[name] = words[i_links + 1:i_files]
            for path in words[i_files + 1:]:
                if os.path.dirname(path) != folder:
                    problems.append(f"{path}: {name} owns a file outside its folder {folder}/")
                if path in owner:
                    problems.append(f"{path}: owned by both {owner[path]} and {name}")
                owner[path] = name

    def reach(name, seen=None):
        seen = set() if seen is None else seen
        if name in seen:
            return seen
        seen.add(name)
        for dep in links.get(name, []):
            reach(dep, seen)
        return seen

    for root, _, names in os.walk(src):
        for n in sorted(names):
            if not n.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(root, n), src)
            lib = owner.get(path)
            if lib is None:
                problems.append(f"{path}: not in a library folder (each folder of src/ is one we_library in src/CMakeLists.txt)")
                continue
            allowed = reach(lib)
            with open(os.path.join(root, n), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    target_lib = owner.get(target)
                    if target_lib is None:
                        problems.append(f"{path}:{number}: includes \"{target}\", which no library owns")
                    elif target_lib not in allowed:
                        problems.append(f"{path}:{number}: {lib} may not include \"{target}\" of {target_lib}")
    for p in problems:
        print(f"layering: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
