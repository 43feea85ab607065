"""Mounts that a scenario makes over the machine's folders (/tmp, /var, /run, /opt, /usr, /etc) in a
mount namespace of its own, which never hide what the scenario runs: the source tree, the build
(KL_BUILD_DIR), the release build (KL_RELEASE_BUILD_DIR) and the folders the scenario names (its work
folder). A clone may lie anywhere, /tmp included: a tree that the new mount covers is bound back at
its own path, and a tree that is still out of reach afterwards, or that is the mount point itself,
ends the scenario with an error that names the mount and the tree.

    mount_over("/tmp", "-t", "tmpfs", "-o", "mode=1777", "tmpfs")
    mount_over("/var", "-t", "overlay", "overlay", "-o", "lowerdir=/var,upperdir=...,workdir=...")
    mount_over("/opt", "--bind", scratch, keep=(workdir,))"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from tree_access import bind_held_folder  # noqa: E402

SOURCE_TREE = os.path.realpath(os.path.join(HERE, "..", "..", ".."))


class HiddenTree(RuntimeError):
    pass


def used_trees(keep=()):
    """The folders a scenario's programs read and write, as real paths."""
    named = [SOURCE_TREE, os.environ.get("KL_BUILD_DIR"), os.environ.get("KL_RELEASE_BUILD_DIR")] + list(keep)
    return sorted({os.path.realpath(t) for t in named if t and os.path.isdir(t)})


def lies_in(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def _same_folder(path, fd):
    try:
        seen, held = os.stat(path), os.fstat(fd)
    except OSError:
        return False
    return (seen.st_dev, seen.st_ino) == (held.st_dev, held.st_ino)


def mount_over(target, *options, keep=()):
    """Runs `mount OPTIONS... TARGET` (the source, if any, among the options), then puts back every
    used tree (and folder of keep) that it hid. Raises HiddenTree when a tree cannot be kept."""
    target = os.path.realpath(target)
    covered = [tree for tree in used_trees(keep) if lies_in(tree, target)]
    if target in covered:
        raise HiddenTree("a mount over %s would hide the tree %s itself: put the tree elsewhere" % (target, target))
    # Held before the mount, since the mount hides their paths.
    held = {tree: os.open(tree, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC) for tree in covered}
    try:
        done = subprocess.run(["mount"] + [str(o) for o in options] + [target], capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("mount %s over %s: %s" % (" ".join(map(str, options)), target, done.stderr.strip()))
        # Outer trees first, so that one lying in another comes back with it.
        for tree in sorted(held, key=len):
            if _same_folder(tree, held[tree]):
                continue
            try:
                folder = target
                for part in os.path.relpath(tree, target).split("/"):
                    folder = os.path.join(folder, part)
                    if not os.path.isdir(folder):
                        os.mkdir(folder, 0o755)
                        os.chmod(folder, 0o755)  # whatever the umask: other users run the build's programs
                bind_held_folder(held[tree], tree)
            except OSError as error:
                raise HiddenTree("the mount over %s hides %s and it could not be bound back: %s" %
                                 (target, tree, error))
            if not _same_folder(tree, held[tree]):
                raise HiddenTree("the mount over %s hides %s" % (target, tree))
    finally:
        for fd in held.values():
            os.close(fd)


def refuse_hidden(target, *paths):
    """For a program started under a mount over target that this process does not make (a shell's
    `mount` before exec): raises HiddenTree when a path it reads lies in target."""
    for path in paths:
        if lies_in(os.path.realpath(path), os.path.realpath(target)):
            raise HiddenTree("a mount over %s would hide %s, which a program under it reads" % (target, path))
