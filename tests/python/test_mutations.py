"""GraphIndex methods that change nodes."""

import os
import stat

import pytest

import nimbrook._nimbrook as nb
from conftest import write_node


def test_create_with_defaults(index, graph_root):
    node = index.create_node("x")
    assert (node.id, node.node_type, node.links, node.source, node.body, node.relative_path) == \
        ("x", "note", [], None, "", "x.md")
    assert (graph_root / "x.md").read_text() == "---\nid: x\ntype: note\n---\n"
    assert stat.S_IMODE(os.stat(graph_root / "x.md").st_mode) == 0o600
    assert "x" in index.list_nodes() and len(index) == 5


def test_create_returns_body_as_given_and_file_gets_final_line_feed(index):
    node = index.create_node("x", "idea", "abc", ["a", "a", "b"])
    assert node.body == "abc"
    assert node.links == ["a", "a", "b"]
    assert index.read_node("x").body == "abc\n"
    assert index.backlinks("a") == ["c", "x"]


@pytest.mark.parametrize("links", [None, [], ()])
def test_create_without_links(index, links):
    assert index.create_node("x", links=links).links == []


def test_create_accepts_tuple_of_links(index):
    assert index.create_node("x", links=("a", "b")).links == ["a", "b"]


def test_text_defaults_refuse_none(index):
    with pytest.raises(TypeError) as caught:
        index.create_node("x", node_type=None)
    assert str(caught.value) == "argument 'node_type': 'NoneType' object cannot be cast as 'str'"
    with pytest.raises(TypeError, match="^argument 'body': "):
        index.create_node("x", body=None)
    assert "x" not in index.list_nodes()


def test_create_existing_id(index, graph_root):
    before = (graph_root / "d.md").read_text()
    with pytest.raises(nb.NimBrookError) as caught:
        index.create_node("d", body="other")
    assert str(caught.value) == "node d already exists at d.md"
    assert (graph_root / "d.md").read_text() == before


def test_create_in_subdirectory(index, graph_root):
    node = index.create_node("notes/today/first")
    assert node.relative_path == "notes/today/first.md"
    assert (graph_root / "notes" / "today" / "first.md").is_file()


@pytest.mark.parametrize("node_id", ["/abs", "../escape", "x/../../escape", ".nimbrook/x", "x/", "sub/"])
def test_create_refuses_unsafe_paths(index, graph_root, node_id):
    with pytest.raises(nb.NimBrookError, match="^graph index error: "):
        index.create_node(node_id)
    assert len(index) == 4
    assert not (graph_root.parent / "escape.md").exists()
    assert not (graph_root / ".nimbrook").exists()


@pytest.mark.parametrize("node_id, node_type, message", [
    ("", "note", "graph index error: node id must not be blank"),
    (" \t", "note", "graph index error: node id must not be blank"),
    ("x", "", "graph index error: node type must not be blank"),
    ("x", "\u3000", "graph index error: node type must not be blank"),
])
def test_create_refuses_blank_id_or_type(index, graph_root, node_id, node_type, message):
    # Such a file could not be read back, and would make every later open fail.
    with pytest.raises(nb.NimBrookError) as caught:
        index.create_node(node_id, node_type)
    assert str(caught.value) == message
    assert sorted(p.name for p in graph_root.iterdir()) == ["a.md", "b.md", "d.md", "sub"]
    nb.open_index(str(graph_root))


@pytest.mark.parametrize("relative, error", [
    ("a/b.md", "File exists (os error 17)"),
    ("a/x/b.md", "Not a directory (os error 20)"),
])
def test_create_below_a_file_fails_as_making_its_directories_does(tmp_path, relative, error):
    root = tmp_path / "g"
    root.mkdir()
    (root / "a").write_text("a file")
    index = nb.open_index(str(root))
    with pytest.raises(nb.NimBrookError) as caught:
        index.create_node(relative[:-3])
    assert str(caught.value) == f"failed to write node at {root}/{relative}: {error}"
    assert sorted(p.name for p in root.iterdir()) == ["a"]


# 25 directories of 200 characters: far beyond the longest path one system call takes.
DEEP = "/".join(f"d{i:02d}" + "x" * 197 for i in range(25))


def rewrite_deep(root, relative, text):
    """Writes `text` over root/relative, reaching its directory one component
    at a time: its whole path is too long for a call that takes a path."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    *directories, name = relative.split("/")
    for directory in directories:
        below = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        os.close(fd)
        fd = below
    file = os.open(name, os.O_WRONLY | os.O_TRUNC, dir_fd=fd)
    os.write(file, text.encode())
    os.close(file)
    os.close(fd)


@pytest.mark.parametrize("create", [
    lambda index, node_id: index.create_node(node_id, body="deep\n"),
    lambda index, node_id: index.create_memory_node(node_id, "task", body="deep\n"),
], ids=["create_node", "create_memory_node"])
def test_a_node_deeper_than_the_longest_path_is_found_again(tmp_path, create):
    root = tmp_path / "g"
    root.mkdir()
    node_id = DEEP + "/n"
    create(nb.open_index(str(root)), node_id)
    index = nb.open_index(str(root))
    assert index.list_nodes() == [node_id]
    assert index.read_node(node_id).body == "deep\n"
    [found] = index.search("deep")
    assert found["id"] == node_id and isinstance(found["modified_unix"], int)
    assert [change["id"] for change in index.changed_since(0)] == [node_id]
    assert index.apply_memory_batch([{"op": "update", "id": node_id, "body": "batched\n"}])["ok"]
    assert nb.open_index(str(root)).read_node(node_id).body == "batched\n"


def test_a_node_deeper_than_the_longest_path_is_changed_like_any_other(tmp_path):
    root = tmp_path / "g"
    root.mkdir()
    index = nb.open_index(str(root))
    first, second = DEEP + "/first", DEEP + "/second"
    index.create_node(first, body="first\n")
    index.create_node(second, body="second\n")
    # The second node's file gets a new id from outside: a batch fails on it
    # after changing the first, and is rolled back.
    rewrite_deep(root, second + ".md", "---\nid: renamed\ntype: note\n---\nsecond\n")
    with pytest.raises(nb.NimBrookError, match="^node renamed not found$"):
        index.apply_memory_batch([{"op": "update", "id": first, "body": "never\n"},
                                  {"op": "update", "id": second, "body": "never\n"}])
    assert index.read_node(first).body == "first\n"
    assert index.update_file(second + ".md") == "renamed"
    index.suppress_node(first, "why")
    assert index.read_node(first).to_dict()["suppressed"] is True
    index.unsuppress_node(first)
    index.merge_nodes(first, "renamed")
    assert index.list_nodes() == [first]
    assert index.read_node(first).to_dict()["merged_from"] == ["renamed"]
    index.delete_node(first)
    assert index.list_nodes() == []
    assert nb.open_index(str(root)).list_nodes() == []


def test_update_keeps_frontmatter_written_from_outside(index, graph_root):
    write_node(graph_root, "d.md", "d", links=["a"], body="old\n", extra="added: later")
    assert index.update_node("d", "new body") is None
    assert (graph_root / "d.md").read_text() == "---\nid: d\ntype: note\nlinks:\n- a\nadded: later\n---\nnew body\n"
    assert index.backlinks("a") == ["c", "d"]
    with pytest.raises(nb.NimBrookError) as caught:
        index.update_node("nope", "x")
    assert str(caught.value) == "node nope not found"


def test_delete(index, graph_root):
    assert index.delete_node("d") is None
    assert not (graph_root / "d.md").exists()
    assert "d" not in index.list_nodes()
    with pytest.raises(nb.NimBrookError, match="^node d not found$"):
        index.delete_node("d")


def test_suppress_and_unsuppress(index):
    assert index.suppress_node("d", "stale") is None
    assert index.read_node("d").to_dict()["suppressed_reason"] == "stale"
    index.suppress_node("d")
    d = index.read_node("d").to_dict()
    assert d["suppressed"] is True and d["suppressed_reason"] == "stale"
    index.suppress_node("d", reason="")
    assert index.read_node("d").to_dict()["suppressed_reason"] == ""
    assert index.unsuppress_node("d") is None
    d = index.read_node("d").to_dict()
    assert "suppressed" not in d and "suppressed_reason" not in d
    with pytest.raises(nb.NimBrookError, match="^node zz not found$"):
        index.suppress_node("zz")


@pytest.mark.parametrize("text", ["\u00a0", "x\u00a0", "x\u3000", "why\n", "\n", "a\nb\t", "\U0001F600"])
def test_values_written_last_read_back_whole(index, graph_root, text):
    index.create_node("n", links=["a", text])
    index.create_node("r")
    index.suppress_node("r", text)
    index.create_node("t", "note" + text)
    reopened = nb.open_index(str(graph_root))
    assert reopened.read_node("n").links == ["a", text]
    assert reopened.read_node("r").to_dict()["suppressed_reason"] == text
    for graph in (index, reopened):
        assert [r["id"] for r in graph.search(node_type="note" + text)] == ["t"]


def test_characters_beyond_the_basic_plane_are_written_as_they_are(index, graph_root):
    index.create_node("smile\U0001F600", links=["\U0001F600"])
    text = (graph_root / "smile\U0001F600.md").read_text(encoding="utf-8")
    assert text == "---\nid: smile\U0001F600\ntype: note\nlinks:\n- \U0001F600\n---\n"


def test_merge(index, graph_root):
    with pytest.raises(nb.NimBrookError) as caught:
        index.merge_nodes("a", "a")
    assert str(caught.value) == "graph index error: cannot merge a node into itself"
    assert index.list_nodes() == ["a", "b", "c", "d"]
    assert index.merge_nodes(target_id="d", source_id="b") is None
    assert index.list_nodes() == ["a", "c", "d"]
    merged = index.read_node("d")
    assert merged.links == ["c"]
    assert merged.body == "alone\n\n---\n\n## Merged from `b`\n\nB body\n"
    assert merged.to_dict()["merged_from"] == ["b"]
    assert not (graph_root / "b.md").exists()
