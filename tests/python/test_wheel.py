"""A wheel that ``./run wheel`` builds, installed in a fresh virtual environment with no build step.

Skipped unless ``TESSARIN_WHEEL`` names the wheel file (``./run wheel`` sets it,
once for each wheel, and runs this file on that wheel's Python: the new
environment is made from the interpreter running the tests). Everything runs in
the new environment's interpreter in isolated mode, from an empty folder, so
that neither the source tree nor the project's own environment can stand in
for what the wheel installed.
"""

import os
import subprocess
import sys
import textwrap
import venv
from pathlib import Path

import pytest

WHEEL = os.environ.get("TESSARIN_WHEEL", "")

pytestmark = pytest.mark.skipif(not WHEEL, reason="TESSARIN_WHEEL names no wheel file (./run wheel builds them)")

# The extension module _adaptive_tessarin_cache_impl is a CPython 3.13 module: only 3.13's wheel has it.
ENGINE_MODULE_BUILT = sys.version_info[:2] == (3, 13)

# What a manylinux wheel may take from the system: the libraries of auditwheel's
# policies that a C++ extension can need.  Anything else must come inside the wheel.
SYSTEM_LIBRARIES = {
    "linux-vdso.so.1",
    "ld-linux-x86-64.so.2",
    "libc.so.6",
    "libm.so.6",
    "libdl.so.2",
    "libpthread.so.0",
    "librt.so.1",
    "libgcc_s.so.1",
    "libstdc++.so.6",
}


@pytest.fixture(scope="module")
def environment(tmp_path_factory):
    """A new virtual environment with the wheel installed, and an empty folder to run in."""
    wheel = Path(WHEEL).resolve()
    assert wheel.is_file() and wheel.suffix == ".whl", f"TESSARIN_WHEEL={WHEEL!r} is not a wheel file"
    root = tmp_path_factory.mktemp("wheel")
    venv.create(root / "venv", with_pip=False, symlinks=True)
    python = root / "venv" / "bin" / "python"
    # --no-index and --only-binary: from the file alone, and nothing built.
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--disable-pip-version-check"]
        + ["--no-index", "--no-deps", "--only-binary", ":all:", str(wheel)],
        check=True,
    )
    workdir = root / "empty"
    workdir.mkdir()
    return python, workdir


def run_in(environment, code):
    python, workdir = environment
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    done = subprocess.run(
        [str(python), "-I", "-c", textwrap.dedent(code)], cwd=workdir, env=env, capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_wheel_is_for_the_python_it_is_tested_on():
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    assert f"-{tag}-{tag}-" in Path(WHEEL).name


def test_the_package_comes_from_the_wheel_with_its_types(environment):
    out = run_in(
        environment,
        f"""
        import importlib.util, os, sys
        from importlib import metadata, resources
        import adaptive_tessarin_cache
        from adaptive_tessarin_cache import _native
        modules = [adaptive_tessarin_cache, _native]
        package = resources.files("adaptive_tessarin_cache")
        if {ENGINE_MODULE_BUILT}:
            import _adaptive_tessarin_cache_impl as engine
            modules.append(engine)
            assert os.path.isfile(os.path.join(os.path.dirname(engine.__file__), "_adaptive_tessarin_cache_impl.pyi"))
            raw = engine.AdaptiveTessarinCacheImpl(str(package.joinpath("default_config.json")))
            raw[7] = (2.5, 3)
            assert raw[7] == (2.5, 3) and 7 in raw and len(raw) == 1
        else:
            assert importlib.util.find_spec("_adaptive_tessarin_cache_impl") is None
        for module in modules:
            assert module.__file__.startswith(sys.prefix), module.__file__
        for name in ("py.typed", "_native.pyi", "default_config.json"):
            assert package.joinpath(name).is_file(), name
        print(sys.version_info[:2], metadata.metadata("adaptive-tessarin-cache")["Requires-Python"])
        print(adaptive_tessarin_cache.__version__ == metadata.version("adaptive-tessarin-cache"))
        """,
    )
    assert out == f"{sys.version_info[:2]} >=3.11\nTrue\n"


def test_the_description_reads_on_its_own(environment):
    """The package index shows the wheel's description outside the repository: no relative link or image."""
    out = run_in(
        environment,
        """
        import re
        from importlib import metadata
        text = metadata.metadata("adaptive-tessarin-cache").get_payload()
        print(text.splitlines()[0], re.findall(r"\\]\\((?!https?://)[^)]*\\)", text))
        """,
    )
    assert out == "# adaptive-tessarin-cache []\n"


def test_the_modules_need_no_library_beyond_the_system_and_the_wheel(environment):
    """A wheel that links Debian's abseil (or any library left out of the repair) passes every
    other test on this machine; ldd tells where each library would be found."""
    python, _ = environment
    assert "manylinux" in Path(WHEEL).name, "not a repaired wheel (auditwheel repair names its platform)"
    prefix = python.parent.parent
    modules = sorted(prefix.glob("lib/python*/site-packages/**/*.so"))
    names = {path.name.split(".")[0] for path in modules}
    assert "_native" in names and ("_adaptive_tessarin_cache_impl" in names) == ENGINE_MODULE_BUILT, names
    strays = []
    for module in modules:
        for line in subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout.splitlines():
            name, _, where = line.strip().partition(" => ")
            location = where.split(" (")[0]
            system = Path(name.split(" ")[0]).name in SYSTEM_LIBRARIES
            if "not found" in where or not (system or location.startswith(str(prefix))):
                strays.append(f"{module.name}: {line.strip()}")
    assert strays == []


def test_the_cache_and_the_memoizers_work_from_the_wheel(environment):
    out = run_in(
        environment,
        """
        import asyncio, pickle, sys
        from adaptive_tessarin_cache import AdaptiveCache, ConfigError, cached, cached_method

        cache = AdaptiveCache(capacity=64)
        cache["a"] = 1
        cache.set("b", [2], cost=3.5, size=2)
        assert cache["a"] == 1 and cache.get("b") == [2] and cache.get("missing") is None
        for i in range(10_000):
            cache.set(i, i, cost=float(i % 7))
        stats = cache.stats()
        assert len(cache) <= 64 and stats.evictions > 0 and stats.hits == 2 and stats.split, stats
        try:
            AdaptiveCache(capacity=0)
        except ConfigError:
            pass
        else:
            sys.exit("capacity 0 was accepted")

        calls = []

        @cached(capacity=16)
        def square(x):
            calls.append(x)
            return x * x

        assert [square(3), square(3), square(4)] == [9, 9, 16] and calls == [3, 4]
        assert square.cache_info()[:2] == (1, 2)
        assert pickle.loads(pickle.dumps(square)) is square

        class Model:
            @cached_method
            def predict(self, x):
                calls.append(x)
                return x + 1

            @cached_method
            async def fetch(self, x):
                return -x

        model = Model()
        assert model.predict(1) == model.predict(1) == 2 and calls == [3, 4, 1]
        assert asyncio.run(model.fetch(5)) == -5
        print("ok")
        """,
    )
    assert out == "ok\n"
