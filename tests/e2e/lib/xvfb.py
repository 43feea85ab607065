"""The command that starts Xvfb for a scenario, with what every X server of this machine would write
under the same names made private to it.

Xvfb -displayfd takes the first display whose abstract socket is free in its network namespace, so
in a namespace of its own every scenario's server is display 0; under that number it replaces the
socket /tmp/.X11-unix/X0 and compiles its keymap into /var/lib/xkb/server-0.xkm, which it then reads
and removes. Two servers starting at once, in two scenarios or two test runs, wrote, read and
removed the same keymap file. Here each server has its own empty tmpfs over both folders, in a
mount namespace of its own; its clients reach it through the abstract socket of its network
namespace, as before."""

PRIVATE_FOLDERS = ("/var/lib/xkb", "/tmp/.X11-unix")
_SCRIPT = ('for folder in %s; do mkdir -p "$folder" && mount -t tmpfs -o mode=1777 tmpfs "$folder" || exit 1; done; '
           'exec "$@"' % " ".join(PRIVATE_FOLDERS))


def xvfb_command(*options):
    """argv that runs Xvfb with options (pass_fds carries a -displayfd descriptor through; the
    process started is Xvfb itself, as unshare and the shell exec it)."""
    return ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", _SCRIPT, "xvfb", "Xvfb"] + \
        [str(option) for option in options]
