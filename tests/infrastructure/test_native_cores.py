"""Runs the unit checks of the plain C++ cores (cosine kernel, vector buffer, top-k, threaded
search, filter walk, chunk windows) when the build directory that holds the extension has them;
a development build (cmake + ninja) and a test build (`make install`, `make test`) make them, a
wheel does not."""

import os
import subprocess

import pytest

import korvex


def test_native_cores():
    binary = os.path.join(os.path.dirname(os.path.abspath(korvex.__file__)), "korvex_core_tests")
    if not os.path.exists(binary):
        pytest.skip("korvex_core_tests is built by development and test builds only")
    out = subprocess.run([binary], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip().endswith("0 failed")
