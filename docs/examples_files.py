"""The files of a recording run: random sources, their digests, and the transcript's listing of
the folders and files the agent wrote."""

import hashlib
import os
import stat

from examples_fixtures import MIB


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def write_random(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MIB)
            f.write(os.urandom(n))
            left -= n


def show_tree(out, root, shown_root):
    """`ls -l`-like lines for root and every entry below it."""
    st = os.lstat(root)
    out.line("%s %10d  %s" % (stat.filemode(st.st_mode), st.st_size, shown_root))
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            shown = path.replace(root, shown_root, 1)
            out.line("%s %10d  %s" % (stat.filemode(st.st_mode), st.st_size, shown))


def show_file(out, path, shown):
    out.line("$ cat '%s'" % shown)
    try:
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError as e:
        out.note("cannot read it: %s" % e)
        return
    for line in text.split("\n"):
        if line:
            out.line(line)
    if not text.endswith("\n"):
        out.note("(no line feed at the end of the file)")
