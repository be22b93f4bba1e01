"""nimbrook: an in-memory index over a directory of Markdown notes with YAML
frontmatter. Every name of the extension module nimbrook._nimbrook is
available here too; see docs/api.md."""

from . import _nimbrook
from ._nimbrook import *  # noqa: F401,F403 (the names of _nimbrook.__all__)

__all__ = list(_nimbrook.__all__)

# Read on first use, so that importing the package reads no metadata file.
_version = None


def __getattr__(name):
    global _version
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    if _version is None:
        _version = _installed_version()
    return _version


def _installed_version():
    """The version of the installed distribution that holds this package; "0+unknown"
    when none does, as in a build tree, even if another copy of nimbrook is
    installed elsewhere on sys.path."""
    import os
    from importlib import metadata
    try:
        distribution = metadata.distribution("nimbrook")
    except metadata.PackageNotFoundError:
        return "0+unknown"
    installed = os.path.realpath(str(distribution.locate_file("nimbrook/__init__.py")))
    if installed != os.path.realpath(__file__):
        return "0+unknown"
    return distribution.version
