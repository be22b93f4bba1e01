"""Symbolic links planted under a graph root never carry a write out of it."""

import os

import pytest

import nimbrook._nimbrook as nb
from conftest import write_node


@pytest.fixture
def linked(tmp_path):
    """A graph g with one node and `evil`, a link to the directory `outside`."""
    root = tmp_path / "g"
    write_node(root, "a.md", "a", body="A\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, root / "evil")
    return root, outside


def tree(path):
    """Every path below `path`, relative, links included and not followed."""
    return sorted(os.path.relpath(os.path.join(d, n), path)
                  for d, dirs, files in os.walk(path) for n in dirs + files)


@pytest.mark.parametrize("create", [
    lambda index: index.create_node("evil/pwned"),
    lambda index: index.create_node("evil/sub/x", body="deep"),
    lambda index: index.create_memory_node("evil/m", "task"),
], ids=["create_node", "create_node_in_subdirectory", "create_memory_node"])
def test_create_through_a_linked_directory_is_refused(linked, create):
    root, outside = linked
    index = nb.open_index(str(root))
    with pytest.raises(nb.NimBrookError, match="leaves the graph root through a symbolic link$") as caught:
        create(index)
    assert str(caught.value).startswith(f"failed to write node at {root}/evil/")
    assert f": path {root}/evil leaves" in str(caught.value)
    assert tree(outside) == []
    assert index.list_nodes() == ["a"]


def test_node_indexed_through_a_link_is_not_rewritten_there(linked):
    root, outside = linked
    write_node(outside, "x.md", "x", body="outside\n")
    before = (outside / "x.md").read_bytes()
    index = nb.open_index(str(root))
    assert index.update_file("evil/x.md") == "x"
    for change in (lambda: index.suppress_node("x", "why"),
                   lambda: index.update_node("x", body="changed"),
                   lambda: index.merge_nodes("x", "a")):
        with pytest.raises(nb.NimBrookError, match="leaves the graph root through a symbolic link$"):
            change()
    assert (outside / "x.md").read_bytes() == before
    assert tree(outside) == ["x.md"]
