"""Packs the CMake-built module as nimbrook/_nimbrook.abi3.so in a wheel tagged cp39-abi3:
one stable-ABI file for CPython 3.9 and later, beside the package's nimbrook/__init__.py
(from src/python/nimbrook), which re-exports the module's names. Run through scripts/wheel."""

import os
import pathlib
import re
import shutil
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# Kept apart from build/ and build-asan/: the wheel gets a module built without sanitizers.
BUILD = ROOT / "build-wheel"


def project_version():
    match = re.search(r"^project\(nimbrook VERSION ([0-9][0-9.]*)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    if not match:
        raise SystemExit("CMakeLists.txt: no `project(nimbrook VERSION x.y.z` line")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = BUILD / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(cmake), "-DCMAKE_BUILD_TYPE=Release",
                        "-DNIMBROOK_SANITIZE=OFF"], check=True, stdout=subprocess.DEVNULL)
        jobs = os.environ.get("NIMBROOK_JOBS") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(cmake), "--target", "_nimbrook", "-j", jobs], check=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(cmake / "nimbrook" / "_nimbrook.abi3.so", target)


BUILD.mkdir(exist_ok=True)
setup(
    version=project_version(),
    packages=["nimbrook"],
    package_dir={"nimbrook": "src/python/nimbrook"},
    ext_modules=[Extension("nimbrook._nimbrook", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "bdist_wheel": {"py_limited_api": "cp39"},
        "build": {"build_base": str(BUILD / "setuptools")},
        "egg_info": {"egg_base": str(BUILD)},
    },
)
