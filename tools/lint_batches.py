#!/usr/bin/env python3
"""Splits the files tools/lint.sh lints into units, one clang-tidy run each.

    tools/lint_batches.py ROOT DATABASE MAX_BATCH FILE...

Most of clang-tidy's time on a test file goes to walking the declarations of the headers it
includes (the standard library, GoogleTest), the same in every file. Files that can be
linted together are therefore put into batches of at most MAX_BATCH: one source that
includes them, so that clang-tidy parses and walks those headers once for all of them.
A file joins a batch only when that says of it what linting it alone would say:
- its checks have no static analyzer (clang-analyzer-*): the analyzer looks only at the
  functions of the file clang-tidy was given, not at those of the files it includes (the
  product's code keeps it, and is linted file by file: there each file's own code, not the
  headers, takes most of the time, and a batch saves little);
- it has a compile command in DATABASE, the same command (but for its name) as the others
  of its batch, the same .clang-tidy, and goes into the same program (two programs' files
  may each define main, or the same name for other things).
Every other file is a unit of its own.

Each batch's source is written below the folder of its files' .clang-tidy, in .lint-batch/
(so that the same configuration applies), named by a hash of the files it includes, and
added to DATABASE/compile_commands.json with the command of its files. A unit is printed
as one line, fields separated by tabs: "file" and the file's path, or "batch", the batch
source's path, the header filter that lets the batch's files' findings through, and the
files. Paths are relative to ROOT; the largest units come first.
"""

import collections
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys


def config_folder(root, file):
    """The folder (relative to root) of the .clang-tidy that applies to file."""
    folder = os.path.dirname(file)
    while folder and not os.path.exists(os.path.join(root, folder, ".clang-tidy")):
        folder = os.path.dirname(folder)
    return folder


def flags_without_file(entry):
    """The compile command's arguments but for the source, the object and -c, and the folder
    of the object (CMake's folder of the target)."""
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    result = []
    target = ""
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            target = argument.split(".dir/")[0] if ".dir/" in argument else argument
            continue
        if argument == "-o":
            skip = True
            continue
        if argument in ("-c", entry["file"]):
            continue
        result.append(argument)
    return result, target


def main():
    if len(sys.argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    root, database, max_batch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    files = sys.argv[4:]
    database_file = os.path.join(database, "compile_commands.json")
    with open(database_file, encoding="utf-8") as f:
        entries = json.load(f)
    by_path = {}
    for entry in entries:
        by_path.setdefault(entry["file"], entry)

    def tidy(*args):
        done = subprocess.run(["clang-tidy", *args], cwd=root, capture_output=True,
                              check=True, text=True)
        return done.stdout

    analyzed = {}
    header_filter = {}
    groups = collections.defaultdict(list)
    units = []
    for file in files:
        entry = by_path.get(os.path.join(root, file))
        if entry is None:
            units.append(("file", [file]))
            continue
        folder = config_folder(root, file)
        if folder not in analyzed:
            analyzed[folder] = "clang-analyzer-" in tidy("--list-checks", file)
            found = re.search(r"^HeaderFilterRegex:\s*'(.*)'\s*$",
                              tidy("--dump-config", file), re.MULTILINE)
            header_filter[folder] = found.group(1) if found else ""
        if analyzed[folder]:
            units.append(("file", [file]))
            continue
        flags, target = flags_without_file(entry)
        groups[(folder, entry["directory"], target, shlex.join(flags))].append(file)

    added = []
    for (folder, directory, _, flags), members in groups.items():
        if len(members) == 1:
            units.append(("file", members))
            continue
        # Nearly equal batches, the large files spread over them.
        count = -(-len(members) // max_batch)
        for index in range(count):
            batch = members[index::count]
            if len(batch) == 1:
                units.append(("file", batch))
                continue
            name = hashlib.sha256("\n".join(batch).encode()).hexdigest()[:16]
            source = os.path.join(folder, ".lint-batch", name + ".cpp")
            text = "".join(
                f'#include "{os.path.join(root, member)}"  // NOLINT(bugprone-suspicious-include)\n'
                for member in batch)
            path = os.path.join(root, source)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not os.path.exists(path) or open(path, encoding="utf-8").read() != text:
                with open(path + ".new", "w", encoding="utf-8") as f:
                    f.write(text)
                os.replace(path + ".new", path)
            own = "|".join(re.sub(r"([.+*?()\[\]{}|^$\\])", r"\\\1", os.path.join(root, member))
                           for member in batch)
            filter_text = f"{header_filter[folder]}|^({own})$" if header_filter[folder] \
                else f"^({own})$"
            added.append({"directory": directory, "file": path,
                          "command": shlex.join([*shlex.split(flags), "-c", path])})
            units.append(("batch", [source, filter_text, *batch]))

    if added:
        with open(database_file + ".new", "w", encoding="utf-8") as f:
            json.dump(entries + added, f)
        os.replace(database_file + ".new", database_file)

    def size(unit):
        kind, fields = unit
        members = fields if kind == "file" else fields[2:]
        return sum(os.path.getsize(os.path.join(root, member)) for member in members)

    for kind, fields in sorted(units, key=size, reverse=True):
        print("\t".join([kind, *fields]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
