"""load_config and the ResolvedConfig class: the loaded values, the root
resolved against the file's directory, opening the graph, and every failure
raised as NimBrookError with the load's message."""

import inspect
import pathlib

import pytest

import nimbrook._nimbrook as nb
from conftest import write_node

LOCAL = '[storage]\nmode = "local"\nroot_path = "graph"\n'
LAKEHOUSE = (
    '[storage]\nmode = "lakehouse"\nroot_path = "graph"\n\n'
    '[[lakehouse.remote_sources]]\nuri = "s3://bucket/key"\nformat = "parquet"\n'
)


def write_config(directory, text, name="main.toml"):
    path = pathlib.Path(directory) / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def test_load_config_exposes_the_resolved_config(tmp_path):
    path = write_config(tmp_path / "conf", LAKEHOUSE)
    config = nb.load_config(str(path))
    assert type(config) is nb.ResolvedConfig
    assert config.config_path == str(path)
    assert config.root_path == f"{tmp_path}/conf/graph"
    assert config.storage_mode == "lakehouse"
    assert repr(config) == f'ResolvedConfig(root_path="{tmp_path}/conf/graph", storage_mode="lakehouse")'
    assert nb.load_config(path=str(write_config(tmp_path, LOCAL))).storage_mode == "local"


def test_relative_paths_stay_as_given(tmp_path, monkeypatch):
    write_config(tmp_path / "conf", LOCAL.replace('"graph"', '"../g/./h"'))
    write_node(tmp_path / "g" / "h", "a.md", "a")
    monkeypatch.chdir(tmp_path)
    config = nb.load_config("./conf/main.toml")
    assert config.config_path == "./conf/main.toml"
    assert config.root_path == "./conf/../g/./h"
    index = config.open_index()
    assert index.root_path == "./conf/../g/./h"
    assert index.list_nodes() == ["a"]
    absolute = write_config(tmp_path, LOCAL.replace('"graph"', f'"{tmp_path}/g/h"'), "abs.toml")
    assert nb.load_config("abs.toml").root_path == f"{tmp_path}/g/h"
    del absolute


def test_open_index_opens_afresh_each_time(tmp_path):
    path = write_config(tmp_path, LOCAL)
    write_node(tmp_path / "graph", "a.md", "a")
    config = nb.load_config(str(path))
    first, second = config.open_index(), config.open_index()
    assert first is not second and type(first) is nb.GraphIndex
    first.create_node("b")
    assert first.list_nodes() == ["a", "b"]
    assert second.list_nodes() == ["a"]
    assert config.open_index().list_nodes() == ["a", "b"]


def test_open_index_failure_is_raised(tmp_path):
    config = nb.load_config(str(write_config(tmp_path, LOCAL)))
    with pytest.raises(nb.NimBrookError) as caught:
        config.open_index()
    assert str(caught.value) == (
        f"graph index error: graph root {tmp_path}/graph does not exist or is not a directory")


def test_load_failures(tmp_path):
    missing = tmp_path / "absent.toml"
    cases = [
        (str(missing), f"failed to read config at {missing}: No such file or directory (os error 2)"),
        (str(tmp_path), f"failed to read config at {tmp_path}: Is a directory (os error 21)"),
        (str(write_config(tmp_path, '[storage]\nmode = "local"\nroot_path = ""\n', "empty.toml")),
         "config validation failed: [storage].root_path must not be empty"),
        (str(write_config(tmp_path, '[storage]\nmode = "lakehouse"\nroot_path = "g"\n', "lake.toml")),
         'config validation failed: [lakehouse] section is required when [storage].mode = "lakehouse"'),
    ]
    for path, message in cases:
        with pytest.raises(nb.NimBrookError) as caught:
            nb.load_config(path)
        assert str(caught.value) == message
        assert caught.value.args == (message,)

    bad_utf8 = tmp_path / "bad.toml"
    bad_utf8.write_bytes(LOCAL.encode() + b"# \xff\n")
    with pytest.raises(nb.NimBrookError, match="stream did not contain valid UTF-8$"):
        nb.load_config(str(bad_utf8))


def test_parse_failure_carries_the_toml_report(tmp_path):
    path = write_config(tmp_path, '[storage]\nmode = "Local"\nroot_path = "g"\n')
    with pytest.raises(nb.NimBrookError) as caught:
        nb.load_config(str(path))
    message = str(caught.value)
    assert message.startswith(f"failed to parse config at {path}: TOML parse error at line 2, column 8\n")
    assert message.endswith("\nunknown variant `Local`, expected `local` or `lakehouse`\n")

    empty = write_config(tmp_path, "", "empty.toml")
    with pytest.raises(nb.NimBrookError, match="missing field `storage`\n$"):
        nb.load_config(str(empty))


def test_path_argument_rules(tmp_path):
    path = write_config(tmp_path, LOCAL)
    with pytest.raises(TypeError) as caught:
        nb.load_config(path)
    assert str(caught.value) == "argument 'path': 'PosixPath' object cannot be cast as 'str'"
    with pytest.raises(TypeError, match="^argument 'path': 'bytes' object cannot be cast as 'str'$"):
        nb.load_config(bytes(path))
    with pytest.raises(TypeError, match=r"^load_config\(\) missing 1 required positional argument: 'path'$"):
        nb.load_config()
    with pytest.raises(TypeError, match=r"^load_config\(\) got an unexpected keyword argument 'x'$"):
        nb.load_config(str(path), x=1)
    with pytest.raises(UnicodeEncodeError):
        nb.load_config("\ud800.toml")
    # A NUL would otherwise end the name early and load main.toml.
    with pytest.raises(nb.NimBrookError, match="^failed to read config at "):
        nb.load_config(str(path) + "\0.bak")


def test_class_rules_and_signatures(tmp_path):
    config = nb.load_config(str(write_config(tmp_path, LOCAL)))
    with pytest.raises(TypeError, match=r"^cannot create 'builtins.ResolvedConfig' instances$"):
        nb.ResolvedConfig()
    for attribute in ("root_path", "config_path", "storage_mode"):
        with pytest.raises(AttributeError):
            setattr(config, attribute, "x")
    with pytest.raises(AttributeError):
        config.extra = 1
    assert nb.ResolvedConfig.__module__ == "builtins"
    assert nb.ResolvedConfig.__doc__ is None
    assert nb.load_config.__text_signature__ == "(path)"
    assert str(inspect.signature(nb.load_config)) == "(path)"
    assert nb.load_config.__doc__ is None
    assert nb.ResolvedConfig.open_index.__text_signature__ == "($self)"
    assert nb.ResolvedConfig.open_index.__doc__ is None
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        config.open_index(1)
    members = [n for n in vars(nb.ResolvedConfig) if not n.startswith("__")]
    methods = [n for n in members if n in ("open_index", "open_lakehouse_reader")]
    assert methods == ["open_index", "open_lakehouse_reader"]
    assert {"root_path", "config_path", "storage_mode"} <= set(members)


def test_repr_quotes_the_root(tmp_path):
    directory = tmp_path / 'a"b\tc'
    config = nb.load_config(str(write_config(directory, LOCAL)))
    assert repr(config) == f'ResolvedConfig(root_path="{tmp_path}/a\\"b\\tc/graph", storage_mode="local")'
    assert config.root_path == f"{directory}/graph"


def test_loading_again_sees_the_changed_file(tmp_path):
    path = write_config(tmp_path, LOCAL)
    first = nb.load_config(str(path))
    path.write_text(LAKEHOUSE, encoding="utf-8")
    assert first.storage_mode == "local"
    assert nb.load_config(str(path)).storage_mode == "lakehouse"
