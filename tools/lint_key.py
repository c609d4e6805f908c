#!/usr/bin/env python3
"""Prints the key under which tools/lint.sh keeps a file's clean clang-tidy result.

    tools/lint_key.py ROOT DATABASE FILE [FALLBACK_ARG...]

The key is a hash of everything the result depends on: clang-tidy's version, the checks
and options that apply to FILE (its --dump-config), the compile command of FILE in
DATABASE/compile_commands.json (or the FALLBACK_ARGs when it is not there), the options
tools/lint.sh runs clang-tidy with (LINT_TIDY_OPTIONS), and FILE as
the compiler's preprocessor sees it, every header it includes with it. Paths below ROOT
are hashed relative to it, so that two clones of the repository share their results. The
key changes when any header, flag, check or tool changes; it is printed as hex.
"""

import hashlib
import json
import os
import shlex
import subprocess
import sys


def command_of(database, path):
    """The compile command of path in the database, as (directory, arguments), or None."""
    with open(os.path.join(database, "compile_commands.json"), encoding="utf-8") as f:
        for entry in json.load(f):
            if entry["file"] == path:
                arguments = entry.get("arguments") or shlex.split(entry["command"])
                return entry["directory"], arguments
    return None


def preprocessing(arguments):
    """The compile command turned into one that writes the preprocessed file to stdout."""
    result = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument == "-o":
            skip = True
            continue
        if argument == "-c":
            continue
        result.append(argument)
    return result + ["-E", "-o", "-"]


def main():
    if len(sys.argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    root, database, file = sys.argv[1], sys.argv[2], sys.argv[3]
    fallback = sys.argv[4:]
    path = os.path.join(root, file)
    found = command_of(database, path)
    if found:
        directory, arguments = found
    else:
        directory, arguments = root, ["clang++", *fallback, path]

    digest = hashlib.sha256()

    def add(text):
        digest.update(text.replace(root, "@ROOT@").encode("utf-8", "surrogateescape"))
        digest.update(b"\0")

    def run(args, cwd):
        done = subprocess.run(args, cwd=cwd, capture_output=True, check=True)
        return done.stdout.decode("utf-8", "surrogateescape")

    add(run(["clang-tidy", "--version"], root))
    add(os.environ.get("LINT_TIDY_OPTIONS", ""))
    add(run(["clang-tidy", "--dump-config", path], root))
    add(file)
    add(" ".join(arguments))
    add(run(preprocessing(arguments), directory))
    print(digest.hexdigest())
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, subprocess.CalledProcessError) as error:
        # No key: the file is linted as if it had never been.
        sys.stderr.write(f"lint_key.py: {error}\n")
        sys.exit(1)
