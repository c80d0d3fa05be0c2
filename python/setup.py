"""Builds the celpkit package: the extension module through CMake (the whole
library from the repository around this folder), the rest plain Python.

    /usr/bin/python3 -m pip install --no-build-isolation --break-system-packages ./python

CELPKIT_BUILD_JOBS (default 4) sets the parallel build jobs;
CELPKIT_CMAKE_ARGS adds arguments to the CMake configuration.
"""
import os
import shlex
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (ROOT / "CMakeLists.txt").is_file() or not (ROOT / "api").is_dir():
            raise RuntimeError(
                "celpkit's Python package is built from its place in the celpkit "
                "repository (python/ beside api/ and codec/); install it from a clone")
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        config = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DCELPKIT_BUILD_PYTHON=ON",
            "-DCELPKIT_BUILD_PROGRAMS=OFF",
            "-DCELPKIT_BUILD_BENCHMARKS=OFF",
            "-DBUILD_TESTING=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DCELPKIT_PYTHON_OUTPUT_DIR={build / 'module'}",
        ] + shlex.split(os.environ.get("CELPKIT_CMAKE_ARGS", ""))
        subprocess.run(config, check=True, stdout=subprocess.DEVNULL)
        jobs = os.environ.get("CELPKIT_BUILD_JOBS", "4")
        subprocess.run(["cmake", "--build", str(build), "--target", "_celpkit", "-j", jobs], check=True)
        built = list((build / "module").glob("_celpkit*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one built module in {build / 'module'}, found {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built[0]), str(target))


setup(
    name="celpkit",
    version="2.0.0",
    description="Low-delay CELP speech codec (16 kbit/s at 8 kHz): encode, decode, rate and compare "
                "numpy arrays, and code whole corpora on a Dask cluster",
    packages=["celpkit"],
    package_data={"celpkit": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension("celpkit._celpkit")],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"corpus": ["distributed"], "report": ["matplotlib", "jinja2"]},
    zip_safe=False,
)
