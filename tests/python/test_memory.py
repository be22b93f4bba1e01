"""GraphIndex.create_memory_node and GraphIndex.apply_memory_batch: memory
nodes with their provenance, batches checked, previewed and applied
all-or-nothing, and the conversions and messages of both methods."""

import math
import os

import pytest

import nimbrook._nimbrook as nb
from conftest import write_node

KINDS = ["preference", "project_fact", "decision", "task", "session_summary", "bookmark", "tool_failure"]


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "g"
    for name in "abc":
        write_node(root, f"{name}.md", name, links=["x"] if name == "c" else None, body=f"{name} body\n")
    return root


@pytest.fixture
def graph(root):
    return nb.open_index(str(root))


def files(root):
    """Every file under the root (the journal's included) with its text."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def numpy_scalar(name, truth):
    return type(name, (), {"__module__": "numpy", "__bool__": lambda self: truth})()


# --- create_memory_node ---------------------------------------------------------

def test_signatures():
    assert nb.GraphIndex.create_memory_node.__text_signature__ == (
        '($self, node_id, kind, body="", links=None, project=None, source_task=None, source_session=None, '
        'source_tool=None, extraction_method=None, confidence=None, valid_from=None, valid_until=None, '
        'supersedes=None, canonical_id=None)')
    assert nb.GraphIndex.apply_memory_batch.__text_signature__ == "($self, operations, preview=False)"
    assert nb.GraphIndex.create_memory_node.__doc__ is None


def test_missing_arguments(graph):
    with pytest.raises(TypeError) as caught:
        graph.create_memory_node()
    assert str(caught.value) == \
        "GraphIndex.create_memory_node() missing 2 required positional arguments: 'node_id' and 'kind'"
    with pytest.raises(TypeError) as caught:
        graph.apply_memory_batch(preview=True)
    assert str(caught.value) == "GraphIndex.apply_memory_batch() missing 1 required positional argument: 'operations'"
    # Arguments are converted before the kind is looked at.
    with pytest.raises(TypeError, match="^argument 'confidence': "):
        graph.create_memory_node("m", "Task", confidence="high")


def test_plain_memory_node(graph, root):
    node = graph.create_memory_node("pref-1", "preference")
    assert (node.id, node.node_type, node.links, node.body, node.relative_path, node.source) == \
        ("pref-1", "preference", [], "", "pref-1.md", None)
    assert (root / "pref-1.md").read_text() == "---\nid: pref-1\ntype: preference\n---\n"
    assert graph.read_node("pref-1").node_type == "preference"


def test_every_provenance_field_by_position(graph, root):
    node = graph.create_memory_node("projects/alpha", "decision", "Chose [[b]].", ("b", "a", "b"),
                                    "  alpha ", "task-9", "  \n ", "grep", "manual", 0.25, "2024-01-01T00:00:00Z",
                                    "later", "a", "decision-1")
    assert node.relative_path == "projects/alpha.md"
    assert node.links == ["b", "a", "b"]
    assert (root / "projects" / "alpha.md").read_text() == (
        "---\nid: projects/alpha\ntype: decision\nlinks:\n- b\n- a\n- b\ncanonical_id: decision-1\n"
        "confidence: 0.25\nextraction_method: manual\nproject: '  alpha '\nsource_task: task-9\n"
        "source_tool: grep\nsupersedes: a\nvalid_from: 2024-01-01T00:00:00Z\nvalid_until: later\n---\nChose [[b]].\n")
    assert graph.backlinks("b") == ["projects/alpha"]
    read = nb.open_index(str(root)).read_node("projects/alpha").to_dict()
    assert (read["project"], read["valid_from"], read["confidence"]) == ("  alpha ", "2024-01-01T00:00:00Z", 0.25)


def test_blank_and_none_provenance_write_no_key(graph, root):
    graph.create_memory_node("m", "task", project="", source_task=" \t", source_tool=None, confidence=None,
                             canonical_id="\u2003")
    assert (root / "m.md").read_text() == "---\nid: m\ntype: task\n---\n"


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_is_a_type(graph, kind):
    assert graph.create_memory_node("m", kind=kind).node_type == kind


@pytest.mark.parametrize("kind", ["Task", " task", "tasks", "", "note", "tool-failure"])
def test_unknown_kind_is_refused_before_writing(graph, root, kind):
    with pytest.raises(ValueError) as caught:
        graph.create_memory_node("m", kind)
    assert str(caught.value) == f"unsupported memory kind: {kind}"
    assert not (root / "m.md").exists() and "m" not in graph.list_nodes()


@pytest.mark.parametrize("given, written", [
    (2, "1.0"), (-1, "0.0"), (1.5, "1.0"), (-0.2, "0.0"), (0.75, "0.75"), (0, "0.0"), (True, "1.0"),
    (float("inf"), "1.0"), (float("-inf"), "0.0"), (float("nan"), ".nan"),
])
def test_confidence_is_clamped_float(graph, root, given, written):
    node = graph.create_memory_node("m", "bookmark", confidence=given)
    assert (root / "m.md").read_text() == f"---\nid: m\ntype: bookmark\nconfidence: {written}\n---\n"
    value = node.to_dict()["confidence"]
    assert isinstance(value, float)
    assert (math.isnan(value) if written == ".nan" else value == float(written))


def test_confidence_objects_with_float_or_index(graph):
    class Half:
        def __float__(self):
            return 0.5

    class Three:
        def __index__(self):
            return 3

    assert graph.create_memory_node("m1", "task", confidence=Half()).to_dict()["confidence"] == 0.5
    assert graph.create_memory_node("m2", "task", confidence=Three()).to_dict()["confidence"] == 1.0


@pytest.mark.parametrize("args, message", [
    (dict(confidence="high"), "argument 'confidence': must be real number, not str"),
    (dict(body=None), "argument 'body': 'NoneType' object cannot be cast as 'str'"),
    (dict(links="ab"), None),
    (dict(project=1), "argument 'project': 'int' object cannot be cast as 'str'"),
    (dict(kind=None), "argument 'kind': 'NoneType' object cannot be cast as 'str'"),
])
def test_argument_types(graph, root, args, message):
    call = dict(node_id="m", kind="task")
    call.update(args)
    with pytest.raises(TypeError) as caught:
        graph.create_memory_node(**call)
    if message:
        assert str(caught.value) == message
    else:
        assert str(caught.value).startswith("argument 'links': ")
    assert not (root / "m.md").exists()


def test_existing_id_or_file_is_refused(graph, root):
    before = files(root)
    with pytest.raises(nb.NimBrookError) as caught:
        graph.create_memory_node("a", "task", "other")
    assert str(caught.value) == "node a already exists at a.md"
    with pytest.raises(nb.NimBrookError, match="^graph index error: "):
        graph.create_memory_node("../out", "task")
    with pytest.raises(nb.NimBrookError, match="^graph index error: node id must not be blank$"):
        graph.create_memory_node(" ", "task")
    with pytest.raises(nb.NimBrookError, match="file name contained an unexpected NUL byte$"):
        graph.create_memory_node("a\0b", "task")
    assert files(root) == before


# --- apply_memory_batch ------------------------------------------------------

def test_empty_batch(graph, root):
    assert list(graph.apply_memory_batch([]).items()) == [("ok", True), ("preview", False), ("applied", [])]
    assert list(graph.apply_memory_batch([], preview=True).items()) == \
        [("ok", True), ("preview", True), ("operations", 0)]
    assert os.listdir(root / ".nimbrook" / "transactions") == []


def test_batch_applies_in_order(graph, root):
    result = graph.apply_memory_batch([
        {"op": "update", "id": "a", "body": "new a\n", "extra": "ignored"},
        {"op": "suppress", "id": "b", "reason": ""},
        {"op": "update", "id": "b", "body": "new b\n"},
        {"op": "unsuppress", "id": "a"},
        {"op": "merge", "target_id": "a", "source_id": "c"},
    ])
    assert result == {"ok": True, "preview": False,
                      "applied": ["update:a", "suppress:b", "update:b", "unsuppress:a", "merge:c->a"]}
    assert (root / "b.md").read_text() == \
        "---\nid: b\ntype: note\nsuppressed: true\nsuppressed_reason: ''\n---\nnew b\n"
    assert graph.read_node("a").links == ["x"]
    assert graph.list_nodes() == ["a", "b"]
    assert not (root / "c.md").exists()
    assert os.listdir(root / ".nimbrook" / "transactions") == []


def test_suppress_without_reason_keeps_the_old_one(graph, root):
    graph.apply_memory_batch([{"op": "suppress", "id": "a", "reason": "first"}, {"op": "suppress", "id": "a"}])
    assert graph.read_node("a").to_dict()["suppressed_reason"] == "first"


def test_preview_checks_without_touching_anything(graph, root):
    before = files(root)
    ops = [{"op": "merge", "target_id": "a", "source_id": "b"}, {"op": "update", "id": "c", "body": ""}]
    assert graph.apply_memory_batch(ops, True) == {"ok": True, "preview": True, "operations": 2}
    assert graph.apply_memory_batch(ops, numpy_scalar("bool_", True))["preview"] is True
    with pytest.raises(nb.NimBrookError) as caught:
        graph.apply_memory_batch([{"op": "unsuppress", "id": "zz"}], preview=True)
    assert str(caught.value) == "node zz not found"
    assert files(root) == before


@pytest.mark.parametrize("ops, message", [
    ([{"op": "merge", "target_id": "a", "source_id": "b"}, {"op": "update", "id": "b", "body": ""}],
     "node b not found"),
    ([{"op": "merge", "target_id": "a", "source_id": "b"}, {"op": "merge", "target_id": "b", "source_id": "c"}],
     "node b not found"),
    ([{"op": "merge", "target_id": "q", "source_id": "q"}], "graph index error: cannot merge a node into itself"),
    ([{"op": "merge", "target_id": "q", "source_id": "r"}], "node q not found"),
])
@pytest.mark.parametrize("preview", [False, True])
def test_refused_batches_change_nothing(graph, root, ops, message, preview):
    before = files(root)
    with pytest.raises(nb.NimBrookError) as caught:
        graph.apply_memory_batch(ops, preview)
    assert str(caught.value) == message
    assert files(root) == before
    assert graph.list_nodes() == ["a", "b", "c"]


@pytest.mark.parametrize("op, message", [
    ({"op": "delete", "id": "a"}, 'unknown memory batch operation "delete"'),
    ({"id": "a"}, 'unknown memory batch operation ""'),
    ({"op": "Update", "id": "a", "body": ""}, 'unknown memory batch operation "Update"'),
    ({"op": "update ", "id": "a", "body": ""}, 'unknown memory batch operation "update "'),
    ({"op": "say \"hi\"\n"}, 'unknown memory batch operation "say \\"hi\\"\\n"'),
    ({"op": "merge", "target_id": "a"}, 'memory batch "merge" requires "source_id"'),
    ({"op": "merge"}, 'memory batch "merge" requires "target_id"'),
    ({"op": "update", "body": "x"}, 'memory batch "update" requires "id"'),
    ({"op": "update", "id": "a"}, 'memory batch "update" requires "body"'),
    ({"op": "suppress", "reason": "r"}, 'memory batch "suppress" requires "id"'),
    ({"op": "unsuppress"}, 'memory batch "unsuppress" requires "id"'),
])
def test_bad_operation_applies_nothing(graph, root, op, message):
    before = files(root)
    for preview in (False, True):
        with pytest.raises(ValueError) as caught:
            graph.apply_memory_batch([{"op": "update", "id": "a", "body": "changed"}, op], preview)
        assert str(caught.value) == message
    assert files(root) == before


class DictSubclass(dict):
    pass


def test_operations_accept_any_sequence_of_dicts(graph):
    ops = (DictSubclass(op="update", id="a", body="x"), {"op": "unsuppress", "id": "b"})
    assert graph.apply_memory_batch(ops)["applied"] == ["update:a", "unsuppress:b"]


@pytest.mark.parametrize("operations, message", [
    ([{"op": "update", "id": "a", "body": 1}], "argument 'operations': 'int' object cannot be cast as 'str'"),
    ([{"op": "update", "id": "a", "body": "x"}, {"op": "delete", 2: "x"}],
     "argument 'operations': 'int' object cannot be cast as 'str'"),
    ([["op", "update"]], "argument 'operations': 'list' object cannot be cast as 'dict'"),
    ({"op": "update"}, "argument 'operations': 'dict' object cannot be cast as 'Sequence'"),
    ("ops", None),
    (None, None),
])
def test_operations_type_errors_come_before_parsing(graph, root, operations, message):
    before = files(root)
    with pytest.raises(TypeError) as caught:
        graph.apply_memory_batch(operations)
    if message:
        assert str(caught.value) == message
    else:
        assert str(caught.value).startswith("argument 'operations': ")
    assert files(root) == before


@pytest.mark.parametrize("preview", [1, 0, None, "yes", numpy_scalar("float64", True)])
def test_preview_must_be_a_bool(graph, root, preview):
    before = files(root)
    with pytest.raises(TypeError, match="^argument 'preview': "):
        graph.apply_memory_batch([{"op": "update", "id": "a", "body": "x"}], preview)
    assert files(root) == before


def test_failed_operation_rolls_back(graph, root):
    # Another program gives c's file a new id after the open: updating c then
    # fails once the journal exists, after a and b were changed.
    write_node(root, "c.md", "renamed", body="c body\n")
    before = files(root)
    with pytest.raises(nb.NimBrookError) as caught:
        graph.apply_memory_batch([
            {"op": "update", "id": "a", "body": "changed"},
            {"op": "merge", "target_id": "a", "source_id": "b"},
            {"op": "update", "id": "c", "body": "never"},
        ])
    assert str(caught.value) == "node renamed not found"
    assert files(root) == before
    assert graph.list_nodes() == ["a", "b", "renamed"]
    assert graph.read_node("a").body == "a body\n"


def test_missing_node_file_fails_before_the_journal(graph, root):
    os.remove(root / "b.md")
    assert graph.apply_memory_batch([{"op": "update", "id": "b", "body": ""}], preview=True)["ok"]
    with pytest.raises(nb.NimBrookError, match="^failed to read node at .*b.md: No such file or directory"):
        graph.apply_memory_batch([{"op": "update", "id": "a", "body": "x"}, {"op": "update", "id": "b", "body": ""}])
    assert not (root / ".nimbrook").exists()
    assert graph.read_node("a").body == "a body\n"


@pytest.mark.parametrize("in_the_way", [".nimbrook", ".nimbrook/transactions"])
def test_journal_that_cannot_be_made(graph, root, in_the_way):
    # The journal's directories are made down to its backups: a file at
    # either name lies on their way.
    (root / in_the_way).parent.mkdir(exist_ok=True)
    (root / in_the_way).write_text("not a directory")
    with pytest.raises(nb.NimBrookError) as caught:
        graph.apply_memory_batch([{"op": "update", "id": "a", "body": "x"}])
    assert str(caught.value) == "graph index error: failed to create batch journal: Not a directory (os error 20)"
    assert graph.read_node("a").body == "a body\n"


def test_borrow_is_exclusive(graph):
    class Sneaky(list):
        def __iter__(self):
            graph.list_nodes()
            return super().__iter__()

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        graph.apply_memory_batch(Sneaky())


def test_failed_batch_leaves_hand_written_files_exactly_as_they_were(tmp_path):
    root = tmp_path / "g"
    root.mkdir()
    (root / "a.md").write_text('---\n# by hand\nid: a\ntype: note\nsuppressed: true\nzz: "text\\n"\n---\nno final line feed')
    (root / "c.md").write_text("---\nid: c\ntype: note\n---\ngamma\n")
    for name in ("a.md", "c.md"):
        os.chmod(root / name, 0o644)
        os.utime(root / name, ns=(1_500_000_000_123_456_789, 1_500_000_000_123_456_789))
    graph = nb.open_index(str(root))
    # The update of c fails after the unsuppress of a was written: c's id changed on disk.
    (root / "c.md").write_text("---\nid: renamed\ntype: note\n---\ngamma\n")
    os.chmod(root / "c.md", 0o644)
    os.utime(root / "c.md", ns=(1_500_000_000_123_456_789, 1_500_000_000_123_456_789))

    def state():
        return {name: ((root / name).read_bytes(), os.stat(root / name).st_mode, os.stat(root / name).st_mtime_ns)
                for name in ("a.md", "c.md")}

    before = state()
    with pytest.raises(nb.NimBrookError) as caught:
        graph.apply_memory_batch([{"op": "unsuppress", "id": "a"}, {"op": "update", "id": "c", "body": "x"}])
    assert str(caught.value) == "node renamed not found"
    assert state() == before
    assert graph.changed_since(1_500_000_001) == []
