"""Checks that only the main interpreter of a process can import
nimbrook._nimbrook, whichever interpreter tries first: every sub-interpreter
gets ImportError, with one of the messages docs/api.md gives, and a refused
import leaves the main interpreter free to import the module afterwards.

Run it with the interpreter under test, with the module importable (the
build tree on PYTHONPATH, or the wheel installed):

    python3 tests/python/subinterpreters.py

Each case runs in a child process of its own, since a process keeps what an
import did. Every way this interpreter offers to run a sub-interpreter is
tried (the low-level modules differ between versions), isolated and not
where the version has both. Prints one line per case; exits 1 when any case
fails, and 0 with a line saying why when this interpreter can run no
sub-interpreter at all."""

import os
import subprocess
import sys
import tempfile

MODULE = "nimbrook._nimbrook"
# The refusals a sub-interpreter may get, as docs/api.md gives them: the
# module's own, and from 3.12 on Python's, for an isolated sub-interpreter
# once Python knows the module to be single-phase.
REFUSALS = ["ImportError: nimbrook._nimbrook cannot be imported into a sub-interpreter: "
            "only the main interpreter of a process can import it"]
if sys.version_info >= (3, 12):
    REFUSALS += [f"ImportError: module {name} does not support loading in subinterpreters"
                 for name in ("nimbrook._nimbrook", "_nimbrook")]


def ways():
    """{name: function(code) running code in a new sub-interpreter} for
    every way this interpreter offers."""
    found = {}
    try:
        import _testcapi
    except ImportError:
        _testcapi = None
    if _testcapi is not None and hasattr(_testcapi, "run_in_subinterp"):
        # Py_NewInterpreter: a legacy sub-interpreter sharing the main one's GIL.
        found["_testcapi.run_in_subinterp"] = _testcapi.run_in_subinterp
    try:
        import _interpreters as low  # 3.13 and later
        for config in ("isolated", "legacy"):
            found[f"_interpreters ({config})"] = (
                lambda code, config=config: run_and_destroy(low, low.create(low.new_config(config)), code))
    except ImportError:
        try:
            import _xxsubinterpreters as low  # 3.8 to 3.12
        except ImportError:
            low = None
        if low is not None and sys.version_info >= (3, 12):
            # Only from 3.12 does `isolated` make an interpreter with its own GIL
            # that refuses single-phase modules; before, it was ignored.
            for isolated in (True, False):
                name = f"_xxsubinterpreters ({'isolated' if isolated else 'legacy'})"
                found[name] = lambda code, isolated=isolated: run_and_destroy(
                    low, low.create(isolated=isolated), code)
        elif low is not None:
            found["_xxsubinterpreters"] = lambda code: run_and_destroy(low, low.create(), code)
    return found


def run_and_destroy(low, interp, code):
    try:
        low.run_string(interp, code)
    finally:
        low.destroy(interp)


def sub_import_code(outcome_path):
    """Code for a sub-interpreter: import the module, write what happened."""
    return (
        "import sys\n"
        f"sys.path[:] = {sys.path!r}\n"
        "try:\n"
        f"    import {MODULE}\n"
        "    outcome = 'imported'\n"
        "except ImportError as error:\n"
        "    outcome = 'ImportError: ' + str(error)\n"
        "except BaseException as error:\n"
        "    outcome = type(error).__name__ + ': ' + str(error)\n"
        f"with open({outcome_path!r}, 'w') as f:\n"
        "    f.write(outcome)\n"
    )


def in_sub_interpreter(way, directory, label):
    """Imports the module in a new sub-interpreter; returns what happened."""
    path = os.path.join(directory, label)
    ways()[way](sub_import_code(path))
    with open(path) as f:
        return f.read()


def in_main_interpreter():
    import importlib
    try:
        module = importlib.import_module(MODULE)
    except ImportError as error:
        return "ImportError: " + str(error)
    return "imported" if hasattr(module, "open_index") else "imported, but without open_index"


def case(way, order):
    """One case, in this process: the imports in `order`; the problems found."""
    problems = []
    with tempfile.TemporaryDirectory() as directory:
        if order == "main-first":
            steps = ["main", "sub", "sub"]
        else:
            steps = ["sub", "sub", "main"]
        for n, step in enumerate(steps):
            if step == "main":
                outcome = in_main_interpreter()
                if outcome != "imported":
                    problems.append(f"the main interpreter's import: {outcome}")
            else:
                outcome = in_sub_interpreter(way, directory, f"sub-{n}")
                if outcome not in REFUSALS:
                    problems.append(f"sub-interpreter import {n}: {outcome}, not a refusal of the sub-interpreter")
    return problems


def main():
    if len(sys.argv) == 3:  # a child: one case
        problems = case(sys.argv[1], sys.argv[2])
        for problem in problems:
            print(problem)
        sys.exit(1 if problems else 0)
    version = "%d.%d.%d" % sys.version_info[:3]
    available = ways()
    if not available:
        print(f"subinterpreters: skipped: Python {version} offers no way to run a sub-interpreter")
        return
    failed = 0
    for way in available:
        for order in ("sub-first", "main-first"):
            run = subprocess.run([sys.executable, os.path.abspath(__file__), way, order],
                                 capture_output=True, text=True, timeout=120)
            if run.returncode == 0:
                print(f"subinterpreters: Python {version}, {way}, {order}: ok")
                continue
            failed += 1
            print(f"subinterpreters: Python {version}, {way}, {order}: FAILED (exit {run.returncode})")
            for line in (run.stdout + run.stderr).splitlines():
                print("    " + line)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
