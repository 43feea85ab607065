"""The scenarios' and Python tests' side of TreeAccess.h: programs of the build run as other users
and read the source and build trees at their own paths, so a root process whose trees lie under a
folder that others may not enter (adduser makes homes 0700) moves into a mount namespace of its
own, in which an open tmpfs covers that folder with only the path down to each tree and the tree
itself, bound in place. Where every folder above the trees is open, nothing changes."""

import ctypes
import os

CLONE_NEWNS = 0x00020000
MS_NOSUID, MS_NODEV, MS_BIND, MS_REC, MS_PRIVATE = 0x2, 0x4, 0x1000, 0x4000, 0x40000
MNT_DETACH = 0x2

_libc = ctypes.CDLL(None, use_errno=True)


def closed_folder_above(tree):
    """The highest folder above tree (tree itself not counted) that others may not enter, or None."""
    folder = "/"
    for part in tree.strip("/").split("/"):
        if not os.stat(folder).st_mode & 0o001:
            return folder
        folder = os.path.join(folder, part)
    return None


def _call(function, *args):
    if function(*args) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def _mount(source, target, kind, flags, data=None):
    encode = lambda text: text.encode() if text is not None else None  # noqa: E731
    _call(_libc.mount, encode(source), encode(target), encode(kind), ctypes.c_ulong(flags), encode(data))


def bind_held_folder(fd, target):
    """Binds the folder that fd (an O_PATH descriptor) holds over target, with what is mounted below
    it: the folder is reached through the descriptor, so it may be hidden at its own path by now."""
    _mount("/proc/self/fd/%d" % fd, target, None, MS_BIND | MS_REC)


def open_trees_to_other_users(trees):
    """Opens the trees to other users as above; "" when done or nothing was to do, otherwise why
    not. Call it before the process starts a thread."""
    if os.geteuid() != 0:
        return ""
    trees = [os.path.realpath(t) for t in trees if os.path.isdir(t)]
    covers = {}
    for tree in trees:
        if any(other != tree and tree.startswith(other.rstrip("/") + "/") for other in trees):
            continue  # comes with the tree it lies in
        closed = closed_folder_above(tree)
        if closed:
            covers.setdefault(closed, []).append(tree)
    if not covers:
        return ""
    try:
        _call(_libc.unshare, CLONE_NEWNS)
        _mount(None, "/", None, MS_REC | MS_PRIVATE)  # nothing mounted here reaches the machine's namespace
    except OSError as error:
        return "a mount namespace of its own: %s" % error
    for closed, under in sorted(covers.items()):
        held, covered = [], False
        try:
            held = [os.open(tree, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC) for tree in under]
            _mount("tmpfs", closed, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
            covered = True
            for tree, fd in zip(under, held):
                folder = closed
                for part in os.path.relpath(tree, closed).split("/"):
                    folder = os.path.join(folder, part)
                    os.makedirs(folder, exist_ok=True)
                    os.chmod(folder, 0o755)
                _mount("/proc/self/fd/%d" % fd, tree, None, MS_BIND | MS_REC)
        except OSError as error:
            if covered:  # half done would hide the trees from root as well
                _libc.umount2(closed.encode(), MNT_DETACH)
            return "opening %s: %s" % (closed, error)
        finally:
            for fd in held:
                os.close(fd)
    return ""
