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


@pytest.fixture
def swapped(tmp_path):
    """A graph whose node x in `sub` was indexed, then `sub` was swapped for a
    link to `outside`, which holds an x.md of its own."""
    root = tmp_path / "g"
    write_node(root, "a.md", "a", body="A\n")
    write_node(root / "sub", "x.md", "x", body="inside\n")
    index = nb.open_index(str(root))
    outside = tmp_path / "outside"
    write_node(outside, "x.md", "x", body="outside\n")
    (root / "sub").rename(tmp_path / "moved")
    os.symlink(outside, root / "sub")
    return root, outside, index


def test_a_file_below_a_directory_link_is_no_node(linked, swapped, tmp_path):
    root, outside = linked
    write_node(outside, "x.md", "x", body="outside\n")
    index = nb.open_index(str(root))
    assert index.update_file("evil/x.md") is None
    # Creating there is refused for the link, telling nothing of the file behind it.
    with pytest.raises(nb.NimBrookError, match="leaves the graph root through a symbolic link$"):
        index.create_node("evil/x")
    assert index.list_nodes() == ["a"]
    # The root itself may be a link.
    os.symlink(root, tmp_path / "root_link")
    via_link = nb.open_index(str(tmp_path / "root_link"))
    (root / "b.md").write_text("---\nid: b\ntype: note\n---\n")
    assert via_link.update_file("b.md") == "b"
    # A node whose directory became a link is forgotten, as the walk would.
    _, _, index = swapped
    assert index.update_file("sub/x.md") is None
    assert index.list_nodes() == ["a"]


def test_node_whose_directory_became_a_link_is_neither_read_nor_changed_there(swapped):
    root, outside, index = swapped
    before = (outside / "x.md").read_bytes()
    read_refusal = f"^failed to read node at {root}/sub/x.md: path {root}/sub leaves the graph root through a symbolic link$"
    for read in (lambda: index.read_node("x"),
                 lambda: index.suppress_node("x", "why"),
                 lambda: index.merge_nodes("x", "a"),
                 lambda: index.apply_memory_batch([{"op": "update", "id": "a", "body": "new"},
                                                   {"op": "suppress", "id": "x"}])):
        with pytest.raises(nb.NimBrookError, match=read_refusal):
            read()
    for change in (lambda: index.update_node("x", body="changed"),
                   lambda: index.delete_node("x")):
        with pytest.raises(nb.NimBrookError, match="leaves the graph root through a symbolic link$"):
            change()
    assert index.list_nodes() == ["a", "x"]
    assert (outside / "x.md").read_bytes() == before
    assert tree(outside) == ["x.md"]
    assert (root / "a.md").read_text() == "---\nid: a\ntype: note\n---\nA\n"
    assert not (root / ".nimbrook").exists()


# --- journals -------------------------------------------------------------------

BACKUP = "---\nid: a\ntype: note\n---\nfrom the backup\n"


def journal(directory, relative_path="a.md", backup=BACKUP):
    """A prepared journal in `directory`: a manifest naming one backup."""
    (directory / "backups").mkdir(parents=True)
    (directory / "backups" / "0000.md").write_text(backup)
    (directory / "manifest.toml").write_text(
        f'version = 1\n\n[[snapshots]]\nrelative_path = "{relative_path}"\nbackup = "backups/0000.md"\n')


@pytest.mark.parametrize("linked_part", [".nimbrook", ".nimbrook/transactions"])
def test_linked_journal_directories_hold_no_journals(tmp_path, linked_part):
    root = tmp_path / "g"
    write_node(root, "a.md", "a", body="A\n")
    victim = tmp_path / "victim"
    (victim / "photos").mkdir(parents=True)
    (victim / "photos" / "cat.jpg").write_text("x")
    journal(victim / "prepared")
    if linked_part == ".nimbrook":
        (victim / "transactions").mkdir()
        (victim / "transactions" / "empty").mkdir()
    (root / linked_part).parent.mkdir(parents=True, exist_ok=True)
    os.symlink(victim, root / linked_part)
    before = tree(victim)

    index = nb.open_index(str(root))
    assert index.list_nodes() == ["a"]
    assert tree(victim) == before
    assert (root / "a.md").read_text().endswith("A\n")
    assert os.path.islink(root / linked_part)

    # A batch writes its journal into no linked directory either.
    with pytest.raises(nb.NimBrookError, match="^graph index error: failed to create batch journal: path .* "
                                               "leaves the graph root through a symbolic link$"):
        index.apply_memory_batch([{"op": "update", "id": "a", "body": "new"}])
    assert tree(victim) == before
    assert (root / "a.md").read_text().endswith("A\n")


def test_journal_entry_that_is_a_link_is_removed_as_a_link(tmp_path):
    root = tmp_path / "g"
    write_node(root, "a.md", "a", body="A\n")
    elsewhere = tmp_path / "elsewhere"
    journal(elsewhere)
    (root / ".nimbrook" / "transactions").mkdir(parents=True)
    os.symlink(elsewhere, root / ".nimbrook" / "transactions" / "linked")
    os.symlink(tmp_path / "missing", root / ".nimbrook" / "transactions" / "broken")

    index = nb.open_index(str(root))
    assert index.read_node("a").body == "A\n"
    assert os.listdir(root / ".nimbrook" / "transactions") == ["broken"]
    assert tree(elsewhere) == ["backups", "backups/0000.md", "manifest.toml"]


@pytest.mark.parametrize("plant, message", [
    # The manifest names a node below a linked directory.
    (lambda root, outside, batch: (journal(batch, "docs/planted.md"), os.symlink(outside, root / "docs")),
     "failed to write node at {root}/docs/planted.md: path {root}/docs leaves the graph root through a symbolic link"),
    # The backup, or the manifest itself, is a link to a file elsewhere.
    (lambda root, outside, batch: (journal(batch), (outside / "b.md").write_text(BACKUP),
                                   os.remove(batch / "backups" / "0000.md"),
                                   os.symlink(outside / "b.md", batch / "backups" / "0000.md")),
     "graph index error: failed to read batch backup: path {batch}/backups/0000.md leaves the graph root "
     "through a symbolic link"),
    (lambda root, outside, batch: (journal(batch), os.rename(batch / "manifest.toml", outside / "m.toml"),
                                   os.symlink(outside / "m.toml", batch / "manifest.toml")),
     "graph index error: failed to read batch journal {batch}/manifest.toml: path {batch}/manifest.toml leaves "
     "the graph root through a symbolic link"),
], ids=["node_below_a_link", "backup_link", "manifest_link"])
def test_hostile_journal_fails_the_open_and_writes_nothing_outside(tmp_path, plant, message):
    root = tmp_path / "g"
    write_node(root, "a.md", "a", body="A\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    batch = root / ".nimbrook" / "transactions" / "j"
    plant(root, outside, batch)
    before = tree(outside)
    for _ in range(2):
        with pytest.raises(nb.NimBrookError) as caught:
            nb.open_index(str(root))
        assert str(caught.value) == message.format(root=root, batch=batch)
    assert tree(outside) == before
    assert (root / "a.md").read_text().endswith("A\n")
    assert (batch / "manifest.toml").exists()


@pytest.mark.parametrize("planted", [".git/hooks/pre-commit", "run.sh", "notes/.md", "a.MD"])
def test_journal_naming_a_file_that_is_no_node_puts_nothing_back(tmp_path, planted):
    # A cloned graph carries a journal that would write an executable hook
    # into the clone's repository when the graph is opened.
    root = tmp_path / "g"
    write_node(root, "a.md", "a", body="A\n")
    (root / ".git" / "hooks").mkdir(parents=True)
    batch = root / ".nimbrook" / "transactions" / "j"
    journal(batch)
    with open(batch / "manifest.toml", "a") as manifest:
        manifest.write(f'\n[[snapshots]]\nrelative_path = "{planted}"\nbackup = "backups/0000.md"\n'
                       'mode = 493\nmodified_ns = 0\n')
    before = tree(root)
    for _ in range(2):
        with pytest.raises(nb.NimBrookError) as caught:
            nb.open_index(str(root))
        assert str(caught.value) == f"graph index error: batch journal names {planted}, which is not a node file"
    assert tree(root) == before
    assert (root / "a.md").read_text().endswith("A\n")


def _swap_forever(directory, link):
    # renameat2(RENAME_EXCHANGE): the directory and the link trade places at
    # once, so that the walk always finds one or the other.
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    a, b = os.fsencode(directory), os.fsencode(link)
    while True:
        if libc.renameat2(at_fdcwd, a, at_fdcwd, b, rename_exchange) != 0:
            raise OSError(ctypes.get_errno(), "renameat2")


def test_a_deep_directory_swapped_for_a_link_during_the_walk_is_not_walked_through(tmp_path):
    # Deeper than the walk holds directories open for: such directories were
    # reached again by their whole path, through whatever link lay on it.
    import multiprocessing

    root = tmp_path / "g"
    levels = [f"d{i}" for i in range(40)]
    swapped_at = 34
    outside = tmp_path / "outside"
    for depth in range(swapped_at + 1, len(levels)):
        for k in range(10):
            write_node(root.joinpath(*levels[:depth + 1]), f"n{k}.md", f"n{depth}-{k}")
            write_node(outside.joinpath(*levels[swapped_at + 1:depth + 1]), f"n{k}.md", f"outside{depth}-{k}")
    os.symlink(outside, tmp_path / "link")
    swapper = multiprocessing.get_context("fork").Process(
        target=_swap_forever, args=(root.joinpath(*levels[:swapped_at + 1]), tmp_path / "link"), daemon=True)
    swapper.start()
    try:
        seen = set()
        for _ in range(500):
            try:
                seen.update(nb.open_index(str(root)).list_nodes())
            except nb.NimBrookError:
                pass  # a file gone between listing and reading
    finally:
        swapper.terminate()
        swapper.join()
    assert any(node.startswith("n") for node in seen)
    assert not [node for node in seen if node.startswith("outside")]
