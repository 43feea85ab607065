#!/usr/bin/python3
"""(x) A folder another user made first is never one of ours. As root in private mount and process
namespaces, with a /tmp of their own, an overlay over /var (dpkg's database) and a user `pwplant`
(an administrator there) without XDG_RUNTIME_DIR, as in an su, ssh or cron session.
1. `nobody` makes /tmp/kl-runtime-<uid> first (0777), with the session's notification folder in it,
   and holds the screen service's lock file there. The user's screen service does not take it for
   a running copy: it takes its lock in a folder of the user's own cache folder, made 0700, where
   `nobody` can neither rename the lock away nor put anything; nobody's folder is left untouched.
2. With XDG_RUNTIME_DIR naming nobody's folder, the screen service refuses it: it ends with an
   error naming the folder, and leaves nothing there.
3. The root helper, asked by the user (PKEXEC_UID), refuses the update package as `nobody` planted
   it in their folder and installs the user's own from the user's runtime folder, which `nobody`
   cannot swap."""
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from private_mounts import mount_over  # noqa: E402
from processes import PYTHON, build_dir, last_json  # noqa: E402
from xvfb import xvfb_command  # noqa: E402

NAME = "(x) planted runtime folder"
USER, UID = "pwplant", 4711
NOBODY = 65534
HOME = "/tmp/home/" + USER
PLANTED = "/tmp/kl-runtime-%d" % UID
SERVICE = "com.kelvaro.portweaver.service.deskgate"
LOCK = SERVICE + ".lock"
LOCKED = "Server reported version"  # said once the service holds its lock
SERVICE_PORTS = {"KL_SCREEN_MAIN_PORT": "0", "KL_SCREEN_CLIENT_SIDEBAND_PORT": "0",
                 "KL_SCREEN_SERVER_SIDEBAND_PORT": "0"}
OWN_RUNTIME = HOME + "/.cache/kl-runtime"

# nobody's side: makes the folder and the notification folder, holds the lock, says so, waits.
HOLDER = """
import fcntl, os, sys
folder = sys.argv[1]
os.mkdir(folder); os.chmod(folder, 0o777)
os.mkdir(folder + "/portweaver-notify"); os.chmod(folder + "/portweaver-notify", 0o777)
lock = open(folder + "/%s", "w"); os.chmod(lock.name, 0o666)
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("holding", flush=True)
sys.stdin.read()
""" % LOCK

# nobody's attempts on the user's folder: each must be refused (PermissionError).
SWAP = """
import json, os, sys
folder, results = sys.argv[1], {}
for what, attempt in (("rename the lock", lambda: os.rename(folder + "/%s", folder + "/moved")),
                      ("plant a file", lambda: open(folder + "/planted", "w")),
                      ("swap the update folder", lambda: os.rename(folder + "/portweaver-update-run",
                                                                    folder + "/swapped"))):
    try:
        attempt()
        results[what] = "done"
    except OSError as error:
        results[what] = error.__class__.__name__
print(json.dumps(results))
""" % LOCK


def as_user(uid, argv, env=None, **kwargs):
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv,
                          env=env, capture_output=True, text=True, timeout=60, **kwargs)


def start_display():
    """Xvfb on a display number it picks, in the namespace's own /tmp; the process and the display."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(xvfb_command("-displayfd", write_fd, "-screen", "0", "320x240x24", "-nolisten", "tcp"),
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as numbers:
        number = numbers.readline().strip()
    if not number:
        raise RuntimeError("Xvfb gave no display")
    return xvfb, ":" + number


def run_service_past_its_lock(service, env):
    """Runs the user's screen service until it says it holds its lock (or ends), then stops it: its
    exit status (None when it was stopped) and all it said."""
    proc = subprocess.Popen(["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups", service], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    said = []
    for line in proc.stdout:
        said.append(line)
        if LOCKED in line:
            break
    status = proc.poll()
    proc.terminate()
    said.append(proc.communicate(timeout=30)[0])
    return status, "".join(said)


def user_env(**extra):
    return dict({"HOME": HOME, "PATH": "/usr/bin:/bin", "KL_LOG_STDERR": "1", "ASAN_OPTIONS": "detect_leaks=0"},
                **extra)


def listing(folder):
    return sorted(os.listdir(folder))


def make_machine():
    """A /tmp of our own with the scratch folder in it; the user in private passwd and group files
    (in sudo); /var in an overlay. The scratch folder. The source and build trees stay where they
    are, /tmp included (mount_over binds them back)."""
    mount_over("/tmp", "-t", "tmpfs", "-o", "mode=1777", "tmpfs")
    workdir = "/tmp/scratch"
    os.mkdir(workdir)
    os.chmod(workdir, 0o755)
    with open("/etc/passwd") as f:
        passwd = f.read() + "%s:x:%d:%d::%s:/bin/sh\n" % (USER, UID, UID, HOME)
    groups, listed = [], False
    with open("/etc/group") as f:
        for line in f.read().splitlines():
            if line.startswith("sudo:"):
                line += ("" if line.endswith(":") else ",") + USER
                listed = True
            groups.append(line)
    if not listed:
        groups.append("sudo:x:27:" + USER)
    groups.append("%s:x:%d:" % (USER, UID))
    for name, text in (("passwd", passwd), ("group", "\n".join(groups) + "\n")):
        path = os.path.join(workdir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        mount_over("/etc/" + name, "--bind", path)
    for name in ("var-upper", "var-work"):
        os.makedirs(os.path.join(workdir, name))
    mount_over("/var", "-t", "overlay", "overlay", "-o", "lowerdir=/var,upperdir=%s,workdir=%s" % (
        os.path.join(workdir, "var-upper"), os.path.join(workdir, "var-work")))
    # A home as adduser may leave it, open to others, with the usual cache folder in it.
    os.makedirs(HOME + "/.cache")
    for folder in (HOME, HOME + "/.cache"):
        os.chown(folder, UID, UID)
        os.chmod(folder, 0o755)
    return workdir


def build_package(workdir):
    tree = os.path.join(workdir, "package", "DEBIAN")
    os.makedirs(tree)
    with open(os.path.join(tree, "control"), "w") as f:
        f.write("Package: portweaver\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                "Description: a package for the planted runtime scenario\n")
    deb = os.path.join(workdir, "portweaver.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", os.path.dirname(tree), deb], check=True,
                   capture_output=True)
    os.chmod(deb, 0o644)
    return deb


def installed():
    status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "portweaver"], capture_output=True, text=True)
    return status.stdout.strip() == "install ok installed"


def inside():
    problems, details = [], []

    def check(ok, text):
        if not ok:
            problems.append(text)
        return ok

    service = os.path.join(build_dir(), "src", "screen", "program", SERVICE)
    helper = os.path.join(build_dir(), "src", "controlapp", "helper", "portweaver-root-helper")
    workdir = make_machine()
    # The service says first when it has no display: it needs one to reach its lock.
    xvfb, display = start_display()

    # 1. nobody's folder first, with the lock held.
    holder = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", PYTHON,
                               "-c", HOLDER, PLANTED], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if not check(holder.stdout.readline().strip() == "holding", "nobody could not plant the folder"):
            raise RuntimeError("no planted folder")
        planted_before = listing(PLANTED)
        status, said = run_service_past_its_lock(service, user_env(DISPLAY=display, **SERVICE_PORTS))
        check("already running" not in said, "the service took nobody's lock for a running copy: %s" % said[-300:])
        check(LOCKED in said, "the service did not get past its lock (status %s): %s" % (status, said[-300:]))
        own = os.lstat(OWN_RUNTIME) if os.path.lexists(OWN_RUNTIME) else None
        check(own is not None and own.st_uid == UID and (own.st_mode & 0o7777) == 0o700,
              "the user's runtime folder is not the user's 0700 folder: %s" % (oct(own.st_mode) if own else "missing"))
        check(os.path.exists(os.path.join(OWN_RUNTIME, LOCK)), "no lock in the user's runtime folder")
        check(listing(PLANTED) == planted_before, "nobody's folder changed: %s" % listing(PLANTED))
        details.append("service beside nobody's folder: %s" % said.strip().splitlines()[-1:])

        # 2. A session folder that is nobody's is refused, by name.
        ran = as_user(UID, [service], env=user_env(XDG_RUNTIME_DIR=PLANTED, DISPLAY=display, **SERVICE_PORTS))
        said = ran.stdout + ran.stderr
        check(ran.returncode != 0 and PLANTED in said and "already running" not in said,
              "the service used or quietly left nobody's session folder (status %d): %s" % (ran.returncode,
                                                                                           said[-300:]))
        check(listing(PLANTED) == planted_before, "nobody's folder changed: %s" % listing(PLANTED))
        details.append("service given nobody's folder: status %d, %s" % (ran.returncode,
                                                                         said.strip().splitlines()[-1:]))
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
        xvfb.terminate()
        xvfb.wait(timeout=10)

    # 3. The update's package: the user's in their folder, nobody's in nobody's.
    deb = build_package(workdir)
    own_update = os.path.join(OWN_RUNTIME, "portweaver-update-run")
    made = as_user(UID, ["sh", "-c", 'umask 077 && mkdir "$1" && cp "$2" "$1/update.deb"', "-", own_update, deb])
    check(made.returncode == 0, "the user could not write the update: %s" % made.stderr)
    planted_update = os.path.join(PLANTED, "portweaver-update-run")
    made = as_user(NOBODY, ["sh", "-c", 'mkdir -m 777 "$1" && cp "$2" "$1/update.deb"', "-", planted_update, deb])
    check(made.returncode == 0, "nobody could not plant the update: %s" % made.stderr)
    swap = as_user(NOBODY, [PYTHON, "-c", SWAP, OWN_RUNTIME])
    tried = last_json(swap.stdout)
    check(bool(tried) and all(v == "PermissionError" for v in tried.values()),
          "nobody could change the user's runtime folder: %s %s" % (tried, swap.stderr[-200:]))
    details.append("nobody on the user's folder: %s" % tried)

    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PKEXEC_UID": str(UID), "ASAN_OPTIONS": "detect_leaks=0",
           "DEBIAN_FRONTEND": "noninteractive"}
    refused = subprocess.run([helper, "install-package", os.path.join(planted_update, "update.deb")], env=env,
                             capture_output=True, text=True, timeout=120)
    check(refused.returncode == 4 and not installed(),
          "the helper took nobody's package (status %d): %s" % (refused.returncode, refused.stderr[-300:]))
    details.append("nobody's package: status %d, %s" % (refused.returncode, refused.stderr.strip()[-160:]))
    taken = subprocess.run([helper, "install-package", os.path.join(own_update, "update.deb")], env=env,
                           capture_output=True, text=True, timeout=120)
    check(taken.returncode == 0 and installed(),
          "the user's own package was not installed (status %d): %s" % (taken.returncode, taken.stderr[-300:]))
    details.append("the user's package: status %d" % taken.returncode)

    print(json.dumps({"scenario": NAME, "result": "failed" if problems else "passed",
                      "details": "; ".join(problems or details)}))
    return 1 if problems else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--inside":
        try:
            return inside()
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            print(json.dumps({"scenario": NAME, "result": "failed", "details": str(error)}))
            return 1
    reason = None if os.geteuid() == 0 else "needs root (mount namespaces)"
    for tool in ("unshare", "setpriv", "dpkg-deb", "dpkg-query", "Xvfb"):
        if not reason and not shutil.which(tool):
            reason = "needs " + tool
    for path in (("src", "screen", "program", SERVICE), ("src", "controlapp", "helper", "portweaver-root-helper")):
        if not reason and not os.access(os.path.join(build_dir(), *path), os.X_OK):
            reason = "%s is not built" % os.path.join(*path)
    if reason:
        print(json.dumps({"scenario": NAME, "result": "skipped", "details": reason}))
        return 4
    try:
        # Everything it writes lies in the namespace's /tmp and /var overlay, gone with it.
        result = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--mount-proc", "--propagation", "private",
                                 PYTHON, os.path.abspath(__file__), "--inside"], stdout=subprocess.PIPE,
                                text=True, timeout=240)
        summary = last_json(result.stdout)
        if "scenario" not in summary:
            summary = {"scenario": NAME, "result": "failed", "details": "no summary: %s" % result.stdout[-300:]}
    except subprocess.TimeoutExpired:
        summary = {"scenario": NAME, "result": "failed", "details": "timed out"}
    print(json.dumps(summary))
    return 0 if summary.get("result") == "passed" else 1


if __name__ == "__main__":
    sys.exit(main())
