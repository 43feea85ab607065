#!/usr/bin/python3
"""What building the packages of a build folder costs, in CPU seconds (user + system, of every
process started), measured in one run:

- cpack -G DEB (the .deb and the -dbgsym .ddeb) and cpack -G TGZ (the bundle's archive);
- for each program of the bundle: the dynamic relocations objdump lists for it, what reading that
  listing costs (dpkg-shlibdeps' own reader, Dpkg::Shlibs::Objdump), what dpkg-shlibdeps costs
  for the program alone (its libraries' listings too), and the share of the first in the second.

A sanitizer build's programs carry up to a million relative relocations each: unpacked, reading
the daemon's listing was three quarters of its dpkg-shlibdeps run (8 of 10.5 CPU seconds) and the
.deb took twice the CPU time. Packed (KlPackaging.cmake), the listing holds a few thousand and its
share stays under a tenth; the rest is the libraries, as in a release build. On a busy machine the
.deb's wall time grows with its CPU time, which is what packaging_packages waits for.

  package_cost.py [--build DIR]

The build folder (default build/asan, else $KL_BUILD_DIR) must hold the bundle (portweaver-bundle)."""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
PROGRAMS = ("bin/portweaver", "libexec/com.kelvaro.portweaver.daemon", "libexec/com.kelvaro.portweaver.service.deskgate",
            "libexec/portweaver-root-helper", "libexec/portweaver-relaunch")


def cpu_seconds(argv, **kwargs):
    """Runs argv to its end; the CPU seconds it and its children took."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kwargs)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def relocations(path):
    listing = subprocess.run(["objdump", "-R", path], check=True, capture_output=True, text=True).stdout
    return sum(1 for line in listing.splitlines() if " R_" in line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("KL_BUILD_DIR", os.path.join(REPO, "build", "asan")))
    args = parser.parse_args()
    config = os.path.join(args.build, "CPackConfig.cmake")
    bundle = os.path.join(args.build, "PortWeaver")
    if not os.path.isfile(config) or not os.path.isfile(os.path.join(bundle, PROGRAMS[0])):
        sys.exit("package_cost: %s holds no configured bundle (build portweaver-bundle)" % args.build)
    work = tempfile.mkdtemp(prefix="kl-package-cost-")
    try:
        print("%-40s %8s" % ("packages", "CPU s"))
        for generator in ("DEB", "TGZ"):
            seconds = cpu_seconds(["cpack", "-G", generator, "--config", config, "-B", os.path.join(work, generator)])
            print("%-40s %8.1f" % ("cpack -G " + generator, seconds))
        # dpkg-shlibdeps wants a source package's control file in the folder it runs in.
        os.makedirs(os.path.join(work, "debian"))
        with open(os.path.join(work, "debian", "control"), "w") as f:
            f.write("Source: portweaver\n")
        print("\n%-40s %12s %10s %16s %6s" % ("program", "relocations", "read CPU s", "shlibdeps CPU s", "share"))
        for program in PROGRAMS:
            stripped = os.path.join(work, os.path.basename(program))
            shutil.copy(os.path.join(bundle, program), stripped)
            subprocess.run(["objcopy", "--strip-unneeded", stripped], check=True)
            reading = cpu_seconds(["perl", "-MDpkg::Shlibs::Objdump", "-e",
                                   "Dpkg::Shlibs::Objdump::Object->new($ARGV[0])", stripped])
            whole = cpu_seconds(["dpkg-shlibdeps", "--ignore-missing-info", "-O", stripped], cwd=work)
            print("%-40s %12d %10.1f %16.1f %6.2f" % (os.path.basename(program), relocations(stripped), reading, whole,
                                                      reading / whole))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
