"""What the benchmark scripts share: the build, the graphs and the machine's description."""

import os
import platform
import shutil
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"  # the interpreter that has PyYAML's C loader
# make_vault.py and py_baseline.py, unless --tools names another directory.
DEFAULT_TOOLS = os.environ.get("NIMBROOK_TOOLS", os.path.join(os.path.dirname(REPO), "shared", "tools"))


def build(build_dir, target):
    """Configures `build_dir` with the benchmarks on and builds `target` in it."""
    subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-DNIMBROOK_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", target,
                    "-j", str(os.cpu_count() or 1)], check=True, stdout=subprocess.DEVNULL)


def vault(tools, nodes, seed):
    """The graph for (nodes, seed), made once; a marker beside it says it is whole."""
    root = "/tmp/nimbrook-bench-%d-seed%d" % (nodes, seed)
    done = root + ".done"
    if not os.path.exists(done):
        shutil.rmtree(root, ignore_errors=True)
        subprocess.run([PYTHON, os.path.join(tools, "make_vault.py"), root,
                        "--nodes", str(nodes), "--seed", str(seed)],
                       check=True, stdout=sys.stderr)
        open(done, "w").close()
    return root


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def machine():
    return "%s, %d cores; %s; Python %s" % (cpu_model(), os.cpu_count() or 1, platform.platform(),
                                            platform.python_version())
