"""The module itself: what it publishes, how it is made, its classes' common
rules and the exception type."""

import importlib
import inspect
import os
import pathlib
import subprocess
import sys
import weakref

import pytest

import nimbrook._nimbrook as nb

# Every name the module publishes, in order. The configuration and lakehouse
# names arrive with their classes; until then __all__ holds the others in
# this same order.
ALL_NAMES = [
    "NimBrookError", "ResolvedConfig", "GraphIndex", "Node", "TraversalNode",
    "TraversalResult", "ResolvedContent", "NodeWithContent", "LakehouseReader",
    "load_config", "open_index",
]
CLASSES = ["GraphIndex", "Node", "TraversalNode", "TraversalResult"]


def test_all_lists_published_names_in_order():
    assert nb.__all__ == [n for n in ALL_NAMES if hasattr(nb, n)]
    assert len(set(nb.__all__)) == len(nb.__all__)
    for name in ["NimBrookError", *CLASSES, "open_index"]:
        assert name in nb.__all__
    assert not hasattr(nb, "PyNimBrookError")
    assert nb.__doc__ == ""


def test_import_again_gives_same_module():
    again = importlib.import_module("nimbrook._nimbrook")
    assert again is nb
    saved = sys.modules.pop("nimbrook._nimbrook")
    try:
        fresh = importlib.import_module("nimbrook._nimbrook")
        assert fresh is saved
        assert fresh.__all__ == saved.__all__
    finally:
        sys.modules["nimbrook._nimbrook"] = saved


def test_only_the_main_interpreter_imports_the_module():
    # Both orders, with every kind of sub-interpreter this Python can run, each
    # in a child process; scripts/wheel-check runs the same script under every
    # installed CPython.
    script = pathlib.Path(__file__).with_name("subinterpreters.py")
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=600)
    if run.returncode == 0 and "skipped" in run.stdout:
        pytest.skip(run.stdout.strip())
    assert run.returncode == 0, run.stdout + run.stderr
    assert "sub-first: ok" in run.stdout and "main-first: ok" in run.stdout


def test_exception_type():
    assert nb.NimBrookError.__name__ == nb.NimBrookError.__qualname__ == "PyNimBrookError"
    assert nb.NimBrookError.__module__ == "_nimbrook"
    assert nb.NimBrookError.__bases__ == (Exception,)
    assert nb.NimBrookError.__doc__ is None


def test_core_errors_raise_nimbrook_error_with_message(index):
    with pytest.raises(nb.NimBrookError) as caught:
        index.read_node("missing-id")
    assert str(caught.value) == "node missing-id not found"
    assert caught.value.args == ("node missing-id not found",)
    assert type(caught.value) is nb.NimBrookError
    assert isinstance(caught.value, Exception)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_built_or_extended(name, index):
    cls = getattr(nb, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    with pytest.raises(TypeError) as caught:
        cls()
    assert str(caught.value) == f"cannot create 'builtins.{name}' instances"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_objects_have_no_dict_weakrefs_or_setters(index):
    objects = [index, index.read_node("a"), index.traverse("a"), index.traverse("a").nodes[0]]
    for obj in objects:
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
        assert obj == obj and obj != type(obj) and hash(obj) == hash(obj)
    for obj, attr in [(index, "root_path"), (objects[1], "id"), (objects[2], "start"), (objects[3], "depth")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, "x")


def test_function_and_method_signatures():
    assert nb.open_index.__text_signature__ == "(root_path)"
    assert str(inspect.signature(nb.open_index)) == "(root_path)"
    assert nb.open_index.__doc__ is None
    assert nb.open_index.__module__ == "nimbrook._nimbrook"
    expected = {
        nb.GraphIndex: {
            "open": "($cls, root_path)",
            "list_nodes": "($self)",
            "read_node": "($self, node_id)",
            "backlinks": "($self, node_id)",
            "update_file": "($self, path)",
            "create_node": '($self, node_id, node_type="note", body="", links=None)',
            "update_node": "($self, node_id, body)",
            "delete_node": "($self, node_id)",
            "suppress_node": "($self, node_id, reason=None)",
            "unsuppress_node": "($self, node_id)",
            "merge_nodes": "($self, target_id, source_id)",
            "traverse": '($self, from_id, depth=2, order="bfs")',
        },
        nb.Node: {"to_markdown": "($self)", "to_dict": "($self)"},
        nb.TraversalResult: {"to_markdown": "($self, index)"},
    }
    for cls, methods in expected.items():
        for name, sig in methods.items():
            function = getattr(cls, name)
            assert function.__text_signature__ == sig, name
            assert function.__doc__ is None, name
    assert str(inspect.signature(nb.GraphIndex.open)) == "(root_path)"
    for cls in CLASSES:
        assert getattr(nb, cls).__doc__ is None


def test_graph_index_member_order():
    members = [n for n in vars(nb.GraphIndex) if not n.startswith("__")]
    order = ["open", "list_nodes", "read_node", "search", "hybrid_search", "backlinks", "changed_since",
             "update_file", "create_node", "create_memory_node", "update_node", "delete_node",
             "suppress_node", "unsuppress_node", "merge_nodes", "apply_memory_batch", "recall_bundle",
             "read_node_async", "traverse", "traverse_async", "read_node_with_content"]
    methods = [n for n in members if n != "root_path"]
    assert methods == [n for n in order if n in methods]
    assert "root_path" in members


def test_undefined_python_symbols_match_the_checked_list():
    """Each C-API function the module uses is a deliberate choice checked
    against Python 3.9's stable ABI; add it to python_symbols.txt then."""
    so = pathlib.Path(nb.__file__)
    try:
        out = subprocess.run(["nm", "-D", "--undefined-only", str(so)], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("nm is not available")
    used = set()
    for line in out.stdout.splitlines():
        name = line.split()[-1].split("@")[0]
        if name.startswith(("Py", "_Py")):
            used.add(name)
    listed_file = pathlib.Path(__file__).with_name("python_symbols.txt")
    listed = {ln.strip() for ln in listed_file.read_text().splitlines() if ln.strip() and not ln.startswith("#")}
    assert sorted(used - listed) == [], "new C-API functions: check they exist in Python 3.9, then list them"
    assert sorted(listed - used) == [], "no longer used: remove them from the list"


def test_the_package_gives_the_module_names_and_its_version():
    import nimbrook
    assert nimbrook.__all__ == nb.__all__ and nimbrook.__all__ is not nb.__all__
    for name in nb.__all__:
        assert getattr(nimbrook, name) is getattr(nb, name), name
    assert nimbrook._nimbrook is nb
    with pytest.raises(AttributeError, match="^module 'nimbrook' has no attribute 'missing'$"):
        nimbrook.missing


@pytest.mark.parametrize("metadata_beside_package,expected", [(True, "9.9"), (False, "0+unknown")])
def test_the_version_is_that_of_the_distribution_holding_the_package(tmp_path, metadata_beside_package, expected):
    # A copy of the package; the metadata of a nimbrook 9.9 either beside it, as
    # an installed wheel has it, or in another directory of sys.path, which
    # describes some other copy and not this one.
    package = pathlib.Path(nb.__file__).parent
    site = tmp_path / "site"
    (site / "nimbrook").mkdir(parents=True)
    (site / "nimbrook" / "__init__.py").write_bytes((package / "__init__.py").read_bytes())
    (site / "nimbrook" / "_nimbrook.abi3.so").symlink_to(nb.__file__)
    elsewhere = site if metadata_beside_package else tmp_path / "elsewhere"
    (elsewhere / "nimbrook-9.9.dist-info").mkdir(parents=True)
    (elsewhere / "nimbrook-9.9.dist-info" / "METADATA").write_text("Metadata-Version: 2.1\nName: nimbrook\nVersion: 9.9\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(site), str(tmp_path / "elsewhere")])}
    run = subprocess.run([sys.executable, "-s", "-c", "import nimbrook; print(nimbrook.__version__, nimbrook.__file__)"],
                         capture_output=True, text=True, cwd=tmp_path, env=env)
    assert run.stdout.split() == [expected, str(site / "nimbrook" / "__init__.py")], run.stderr
