"""GraphIndex: opening, length, representation, root path, listing, reading,
refreshing one file and backlinks."""

import os

import pytest

import nimbrook._nimbrook as nb
from conftest import write_node


def test_open_and_open_index_agree(graph_root, index):
    via_class = nb.GraphIndex.open(str(graph_root))
    via_object = index.open(str(graph_root))  # a class method, the object is ignored
    for opened in (index, via_class, via_object):
        assert type(opened) is nb.GraphIndex
        assert opened.list_nodes() == ["a", "b", "c", "d"]
    assert via_object is not index


def test_open_failure(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(nb.NimBrookError) as caught:
        nb.open_index(str(missing))
    assert str(caught.value) == f"graph index error: graph root {missing} does not exist or is not a directory"
    (tmp_path / "file").write_text("x")
    with pytest.raises(nb.NimBrookError, match="does not exist or is not a directory"):
        nb.GraphIndex.open(str(tmp_path / "file"))
    with pytest.raises(nb.NimBrookError, match="does not exist or is not a directory"):
        nb.open_index(str(tmp_path) + "\0x")


def test_empty_index(tmp_path):
    index = nb.open_index(str(tmp_path))
    assert len(index) == 0
    assert not index
    assert index.list_nodes() == []
    assert repr(index).endswith(", nodes=0)")


def test_length_truth_and_repr(index, graph_root):
    assert len(index) == 4
    assert index
    assert repr(index) == f'GraphIndex(root_path="{graph_root}", nodes=4)'


@pytest.mark.parametrize("given", ["g", "g/", "./g", "g//"])
def test_root_path_is_kept_as_given(graph_root, given, monkeypatch):
    monkeypatch.chdir(graph_root.parent)
    index = nb.open_index(given)
    assert index.root_path == given
    assert repr(index) == f'GraphIndex(root_path="{given}", nodes=4)'


def test_list_nodes_is_bytewise_sorted(tmp_path):
    for i, node_id in enumerate(["ab", "a", "B", "é", "z", "Z", "ä"]):
        write_node(tmp_path, f"n{i}.md", node_id)
    assert nb.open_index(str(tmp_path)).list_nodes() == ["B", "Z", "a", "ab", "z", "ä", "é"]


def test_read_node_reads_the_file_while_lists_keep_the_last_scan(index, graph_root):
    write_node(graph_root, "d.md", "d", links=["a"], body="edited\n")
    assert index.read_node("d").body == "edited\n"
    assert index.backlinks("a") == ["c"]
    assert index.update_file("d.md") == "d"
    assert index.backlinks("a") == ["c", "d"]


def test_read_node_errors_leave_index_alone(index, graph_root):
    os.remove(graph_root / "d.md")
    with pytest.raises(nb.NimBrookError, match="^failed to read node at .*d.md: No such file or directory \\(os error 2\\)$"):
        index.read_node("d")
    assert "d" in index.list_nodes()
    with pytest.raises(nb.NimBrookError) as caught:
        index.read_node("nope")
    assert str(caught.value) == "node nope not found"


def test_update_file(index, graph_root):
    (graph_root / "notes.txt").write_text("not a node")
    assert index.update_file("notes.txt") is None
    assert index.update_file(str(graph_root / "notes.txt")) is None
    write_node(graph_root, "e.md", "e", links=["d"])
    assert index.update_file(str(graph_root / "e.md")) == "e"  # absolute paths work too
    assert index.backlinks("d") == ["e"]
    os.remove(graph_root / "e.md")
    assert index.update_file("e.md") is None
    assert "e" not in index.list_nodes()
    assert index.update_file("e.md") is None


def test_update_file_errors(index, graph_root, tmp_path):
    outside = tmp_path / "outside.md"
    write_node(tmp_path, "outside.md", "o")
    with pytest.raises(nb.NimBrookError, match="^graph index error: path .* is not under graph root "):
        index.update_file(str(outside))
    with pytest.raises(nb.NimBrookError, match="^graph index error: "):
        index.update_file(".nimbrook/x.txt")
    write_node(graph_root, "dup.md", "a")
    with pytest.raises(nb.NimBrookError) as caught:
        index.update_file("dup.md")
    assert str(caught.value) == "duplicate node id a: a.md and dup.md"
    assert index.list_nodes() == ["a", "b", "c", "d"]
    assert index.read_node("a").relative_path == "a.md"


def test_backlinks(index):
    assert index.backlinks("c") == ["a", "b"]
    assert index.backlinks("d") == []
    with pytest.raises(nb.NimBrookError) as caught:
        index.backlinks("zz")
    assert str(caught.value) == "node zz not found"


def test_two_objects_are_independent(index, graph_root):
    other = nb.open_index(str(graph_root))
    index.create_node("e", links=["d"])
    assert "e" not in other.list_nodes()
    assert other.backlinks("d") == []
    assert other.update_file("e.md") == "e"
    assert other.backlinks("d") == ["e"]
