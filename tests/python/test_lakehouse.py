"""The lakehouse classes: LakehouseReader, ResolvedContent, NodeWithContent,
ResolvedConfig.open_lakehouse_reader and GraphIndex.read_node_with_content,
over real configuration files, graphs and lake directories."""

import asyncio
import pathlib
import re

import pytest

import nimbrook._nimbrook as nb
from conftest import write_node

HTTP_SNIPPET = "HTTP fetch is not enabled in MVP; URI recorded for agent follow-up."


def make_setup(tmp_path, mode="lakehouse", cache=""):
    """A graph under graph/, a lake directory lake/ with t.csv and
    t.parquet, and a configuration naming the lake and an S3 bucket."""
    lake = tmp_path / "lake"
    lake.mkdir()
    (lake / "t.csv").write_text("a,b\n1,2\n", encoding="utf-8")
    (lake / "t.parquet").write_bytes(b"PAR1" + b"p" * 296)
    (tmp_path / "outside.csv").write_text("secret\n", encoding="utf-8")
    graph = tmp_path / "graph"
    write_node(graph, "alpha.md", "alpha", body="Alpha body\n")
    write_node(graph, "csv.md", "csv", body="Csv body\n", extra="source: t.csv")
    write_node(graph, "parquet.md", "parquet", extra=f"source_uri: file://{lake}/t.parquet")
    write_node(graph, "http.md", "http", extra="source: https://datahost/t.csv")
    write_node(graph, "s3.md", "s3", extra="source: s3://bucket/dir/t.parquet")
    write_node(graph, "outside.md", "outside", extra=f"source: file://{tmp_path}/outside.csv")
    config = tmp_path / "nimbrook.toml"
    config.write_text(
        f'[storage]\nmode = "{mode}"\nroot_path = "graph"\n\n'
        f'[[lakehouse.remote_sources]]\nuri = "file://{lake}/"\nformat = "csv"\n\n'
        '[[lakehouse.remote_sources]]\nuri = "s3://bucket/"\nformat = "parquet"\n' + cache,
        encoding="utf-8",
    )
    loaded = nb.load_config(str(config))
    return loaded, loaded.open_index()


@pytest.fixture
def lake(tmp_path):
    return make_setup(tmp_path)


CONTENT_ATTRS = ["kind", "body", "uri", "format", "size_bytes", "parquet_magic_valid", "snippet"]


def attrs(content):
    return {name: getattr(content, name) for name in CONTENT_ATTRS}


def test_local_mode_gives_the_body_for_every_node(tmp_path):
    config, index = make_setup(tmp_path, mode="local")
    reader = config.open_lakehouse_reader()
    result = reader.read_node(index, "alpha")
    assert type(result) is nb.NodeWithContent
    assert repr(result) == 'NodeWithContent(id="alpha", kind="local")'
    assert attrs(result.content) == {"kind": "local", "body": result.node.body, "uri": None, "format": None,
                                     "size_bytes": None, "parquet_magic_valid": None, "snippet": None}
    assert result.node.body == "Alpha body\n"
    for node_id in ["csv", "http", "outside"]:
        assert reader.read_node(index, node_id).content.kind == "local"
    assert reader.cache_len() == 0 and reader.cache_bytes() == 0


def test_lakehouse_contents_of_each_kind(lake):
    config, index = lake
    reader = config.open_lakehouse_reader()
    lake_dir = pathlib.Path(config.root_path).parent / "lake"

    alpha = reader.read_node(index, "alpha").content
    assert (alpha.kind, alpha.body) == ("local", "Alpha body\n")

    text = reader.read_node(index, "csv")
    assert text.node.body == "Csv body\n"
    uri = f"file://{lake_dir}/t.csv"
    assert attrs(text.content) == {"kind": "text", "body": "a,b\n1,2\n", "uri": uri, "format": None,
                                   "size_bytes": None, "parquet_magic_valid": None, "snippet": None}
    assert repr(text.content) == f'ResolvedContent(kind=\'text\', uri="{uri}", body_len=8)'
    assert text.content.to_markdown() == f"## Resolved content\n\n**URI:** `{uri}`\n\na,b\n1,2\n"

    parquet = reader.read_node(index, "parquet").content
    assert attrs(parquet) == {"kind": "external_asset", "body": None, "uri": f"file://{lake_dir}/t.parquet",
                              "format": "parquet", "size_bytes": 300, "parquet_magic_valid": True,
                              "snippet": "PAR1" + "p" * 252}
    assert "**Size:** 300 bytes\n\n**Parquet magic valid:** true\n\n### Snippet" in parquet.to_markdown()

    http = reader.read_node(index, "http").content
    assert attrs(http) == {"kind": "external_asset", "body": None, "uri": "https://datahost/t.csv", "format": "csv",
                           "size_bytes": None, "parquet_magic_valid": None, "snippet": HTTP_SNIPPET}
    assert repr(http) == 'ResolvedContent(kind=\'external_asset\', uri="https://datahost/t.csv", format="csv")'
    assert http.to_markdown() == ("## External asset\n\n**URI:** `https://datahost/t.csv`\n\n**Format:** `csv`"
                                  f"\n\n### Snippet\n\n{HTTP_SNIPPET}")

    s3 = reader.read_node(index, "s3").content
    assert (s3.format, s3.parquet_magic_valid, s3.size_bytes) == ("parquet", False, None)
    assert s3.snippet == "s3://bucket/dir/t.parquet (stub resolver \u2014 metadata only)"

    assert reader.cache_len() == 4
    assert reader.cache_bytes() == 8 + (256 + 300) + (67 + 128) + (len(s3.snippet.encode()) + 128)


def test_both_entries_share_the_reader_and_its_cache(lake):
    config, index = lake
    reader = config.open_lakehouse_reader()
    other = config.open_lakehouse_reader()
    via_index = index.read_node_with_content(reader, "csv")
    assert reader.cache_len() == 1
    via_reader = reader.read_node(index, node_id="csv")
    assert reader.cache_len() == 1
    assert (via_index.node.to_dict(), attrs(via_index.content)) == (via_reader.node.to_dict(), attrs(via_reader.content))
    assert index.read_node_with_content(reader=reader, node_id="csv").content.body == "a,b\n1,2\n"
    assert other.cache_len() == 0 and other.cache_bytes() == 0


def test_cached_content_is_served_while_the_node_file_is_read_anew(lake, tmp_path):
    config, index = lake
    reader = config.open_lakehouse_reader()
    reader.read_node(index, "csv")
    (tmp_path / "lake" / "t.csv").write_text("changed\n", encoding="utf-8")
    write_node(tmp_path / "graph", "csv.md", "csv", body="New body\n", extra="source: t.csv")
    again = reader.read_node(index, "csv")
    assert again.node.body == "New body\n"
    assert again.content.body == "a,b\n1,2\n"
    # A new reader has its own, empty cache.
    assert config.open_lakehouse_reader().read_node(index, "csv").content.body == "changed\n"


def test_failed_reads_raise_and_cache_nothing(lake, tmp_path):
    config, index = lake
    reader = config.open_lakehouse_reader()
    reader.read_node(index, "csv")
    before = (reader.cache_len(), reader.cache_bytes())
    with pytest.raises(nb.NimBrookError) as caught:
        reader.read_node(index, "nobody")
    assert str(caught.value) == "node nobody not found"
    with pytest.raises(nb.NimBrookError) as caught:
        index.read_node_with_content(reader, "outside")
    outside = (tmp_path / "outside.csv").resolve()
    assert str(caught.value) == (f"content resolve failed for file://{tmp_path}/outside.csv: "
                                 f"path {outside} is outside configured file allowlist")
    assert (reader.cache_len(), reader.cache_bytes()) == before


def test_byte_budget_bounds_the_cache(tmp_path):
    config, index = make_setup(tmp_path, cache="\n[lakehouse.cache]\nmax_bytes = 200\n")
    reader = config.open_lakehouse_reader()
    reader.read_node(index, "csv")
    reader.read_node(index, "http")  # 195: the csv text (8) is evicted
    assert (reader.cache_len(), reader.cache_bytes()) == (1, 195)
    reader.read_node(index, "parquet")  # 556: heavier than the budget
    assert (reader.cache_len(), reader.cache_bytes()) == (0, 0)


def test_getters_make_new_objects(lake):
    config, index = lake
    result = config.open_lakehouse_reader().read_node(index, "csv")
    first, second = result.node, result.node
    assert type(first) is nb.Node and first is not second
    assert first.id == "csv"
    assert result.content is not result.content
    assert result.content.to_markdown().startswith("## Resolved content")
    with pytest.raises(AttributeError):
        result.content.kind = "local"
    with pytest.raises(AttributeError):
        result.extra = 1


def test_arguments_of_the_wrong_class_are_refused(lake):
    config, index = lake
    reader = config.open_lakehouse_reader()
    with pytest.raises(TypeError) as caught:
        reader.read_node("graph", "csv")
    assert str(caught.value) == "argument 'index': 'str' object cannot be cast as 'GraphIndex'"
    with pytest.raises(TypeError) as caught:
        index.read_node_with_content(index, "csv")
    assert str(caught.value) == "argument 'reader': 'GraphIndex' object cannot be cast as 'LakehouseReader'"
    with pytest.raises(TypeError) as caught:
        reader.read_node(index, b"csv")
    assert str(caught.value) == "argument 'node_id': 'bytes' object cannot be cast as 'str'"
    with pytest.raises(TypeError) as caught:
        reader.read_node(index)
    assert str(caught.value) == "LakehouseReader.read_node() missing 1 required positional argument: 'node_id'"
    with pytest.raises(TypeError) as caught:
        reader.cache_len(1)
    assert str(caught.value) == "LakehouseReader.cache_len() takes 0 positional arguments but 1 was given"


def test_classes_cannot_be_made_from_python():
    for name in ["LakehouseReader", "ResolvedContent", "NodeWithContent"]:
        with pytest.raises(TypeError) as caught:
            getattr(nb, name)()
        assert str(caught.value) == f"cannot create 'builtins.{name}' instances"


READER_DOC = '''Reads node content according to the configured storage mode.

In ``"local"`` mode, returns the markdown body from disk.
In ``"lakehouse"`` mode, resolves the ``source`` / ``source_uri`` field
against the configured remote sources and returns the external content.

Construct via :meth:`ResolvedConfig.open_lakehouse_reader`.

Example::

    config = nimbrook.load_config("nimbrook.toml")
    index  = config.open_index()
    reader = config.open_lakehouse_reader()

    result = reader.read_node(index, "my_asset")
    print(result.content.to_markdown())'''


def test_docstrings_signatures_and_member_order():
    assert nb.LakehouseReader.__doc__ == READER_DOC
    assert nb.ResolvedContent.__doc__ == (
        'Content returned when reading a node in Python.\n\n'
        '`kind` is one of ``"local"``, ``"text"``, or ``"external_asset"``.\n'
        'Use `.to_markdown()` to get a human/agent-friendly string regardless of kind.')
    assert nb.NodeWithContent.__doc__ == (
        'A graph node paired with its resolved external content.\n\n'
        'Access the raw node via `.node` and the resolved content via `.content`.')
    methods = {
        nb.LakehouseReader.read_node: ("($self, index, node_id)",
                                       "Read a node and resolve its external content synchronously.\n\n"
                                       "Returns a :class:`NodeWithContent` with both the node metadata/body\n"
                                       "and the resolved content (local or external)."),
        nb.LakehouseReader.cache_len: ("($self)", "Number of entries currently in the in-memory content cache."),
        nb.LakehouseReader.cache_bytes: ("($self)", "Total bytes currently held in the in-memory content cache."),
        nb.ResolvedContent.to_markdown: ("($self)", "Markdown-friendly summary suitable for agent consumption."),
        nb.ResolvedConfig.open_lakehouse_reader: (
            "($self)",
            "Open a :class:`LakehouseReader` configured from this config.\n\n"
            'In ``"local"`` mode the reader simply returns markdown bodies.\n'
            'In ``"lakehouse"`` mode it resolves ``source`` URIs against remote sources.'),
        nb.GraphIndex.read_node_with_content: (
            "($self, reader, node_id)",
            "Read a node with external content resolution via a :class:`LakehouseReader`.\n\n"
            "Equivalent to ``reader.read_node(index, node_id)`` but callable directly\n"
            "on the index. Useful when you already have a reader open."),
    }
    for function, (signature, doc) in methods.items():
        assert function.__text_signature__ == signature, function.__name__
        assert function.__doc__ == doc, function.__name__
    attribute_docs = {
        "kind": 'One of ``"local"``, ``"text"``, or ``"external_asset"``.',
        "body": 'The markdown body for ``"local"`` and ``"text"`` content; ``None`` for external assets.',
        "uri": 'The external URI for ``"text"`` and ``"external_asset"`` content; ``None`` for local.',
        "format": 'The detected format for ``"external_asset"`` content (e.g. ``"parquet"``); ``None`` otherwise.',
        "size_bytes": "Size in bytes of the external asset, if known.",
        "parquet_magic_valid": "Whether the Parquet magic header is valid (external Parquet assets only).",
        "snippet": "Optional text snippet for external assets.",
    }
    for name, doc in attribute_docs.items():
        assert vars(nb.ResolvedContent)[name].__doc__ == doc, name
    assert vars(nb.NodeWithContent)["node"].__doc__ == "The graph node (metadata + markdown body)."
    assert vars(nb.NodeWithContent)["content"].__doc__ == "The resolved content (local markdown or external asset)."

    def members(cls):
        return [n for n in vars(cls) if not n.startswith("__")]
    # The host puts a class's methods before its attributes.
    assert members(nb.ResolvedContent) == ["to_markdown"] + CONTENT_ATTRS
    assert members(nb.NodeWithContent) == ["node", "content"]
    assert members(nb.LakehouseReader) == [
        n for n in ["read_node", "read_node_async", "cache_len", "cache_bytes"] if hasattr(nb.LakehouseReader, n)]
    config_methods = [n for n in members(nb.ResolvedConfig) if callable(getattr(nb.ResolvedConfig, n))]
    assert config_methods == ["open_index", "open_lakehouse_reader"]


def test_reader_repr_is_fixed(lake):
    config, _ = lake
    assert repr(config.open_lakehouse_reader()) == "LakehouseReader()"


def test_a_content_file_too_large_for_memory_is_an_error_and_the_reader_stays_usable(tmp_path, sparse):
    config, _ = make_setup(tmp_path)
    huge = tmp_path / "lake" / "huge.csv"
    sparse(huge, 1 << 40)
    write_node(tmp_path / "graph", "huge.md", "huge", extra="source: huge.csv")
    index, reader = config.open_index(), config.open_lakehouse_reader()
    too_large = (f"^content resolve failed for file://{re.escape(str(tmp_path))}/lake/huge.csv: read: "
                 r"file of 1099511627776 bytes is too large to read into memory \(at most \d+ bytes\)$")

    async def read_async(node_id):
        return await reader.read_node_async(index, node_id)

    for call in [lambda: reader.read_node(index, "huge"), lambda: index.read_node_with_content(reader, "huge"),
                 lambda: asyncio.run(read_async("huge"))]:
        with pytest.raises(nb.NimBrookError, match=too_large):
            call()
    assert (reader.cache_len(), reader.cache_bytes()) == (0, 0)
    assert reader.read_node(index, "csv").content.body == "a,b\n1,2\n"
    assert asyncio.run(read_async("alpha")).content.kind == "local"
    assert index.read_node_with_content(reader, "csv").content.body == "a,b\n1,2\n"
    assert reader.cache_len() == 1
