import os
import pathlib

import pytest

import nimbrook._nimbrook as nb

# Under scripts/sanitize the interpreter runs with AddressSanitizer's runtime preloaded.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# g++ 12's AddressSanitizer does not hold its allocator's locks across fork: a child
# forked while another thread allocates can wait forever on a lock nobody holds.
forks_while_threads_run = pytest.mark.skipif(
    UNDER_ASAN, reason="AddressSanitizer's allocator can deadlock a child forked from a threaded process")


def write_node(root, relative, node_id, node_type="note", links=None, body="", extra=""):
    """Writes a node file under `root`; `extra` is more frontmatter YAML."""
    lines = ["---", f"id: {node_id}", f"type: {node_type}"]
    if links:
        lines.append("links:")
        lines += [f"- {link}" for link in links]
    if extra:
        lines.append(extra.rstrip("\n"))
    lines.append("---")
    path = pathlib.Path(root) / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n" + body, encoding="utf-8")
    return path


@pytest.fixture
def graph_root(tmp_path):
    """a links to b and (by wiki link) c; b links to c; c links back to a; d
    links to nothing; nothing links to d."""
    root = tmp_path / "g"
    write_node(root, "a.md", "a", links=["b"], body="See [[c]].\n")
    write_node(root, "b.md", "b", node_type="topic", links=["c"], body="B body\n")
    write_node(root, "sub/c.md", "c", links=["a"], body="C body\n")
    write_node(root, "d.md", "d", body="alone\n")
    return root


@pytest.fixture
def index(graph_root):
    return nb.open_index(str(graph_root))


@pytest.fixture
def sparse():
    """sparse(path, size) makes `path` (created if missing, its text kept) a
    file of `size` bytes that takes no disk space; skips the test where the
    file system has no sparse files."""
    def make(path, size):
        try:
            with open(path, "ab") as f:
                f.truncate(size)
        except OSError:
            pytest.skip("the file system has no sparse files")
    return make
