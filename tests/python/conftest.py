import os

import pytest

# Set by `make test-asan` and `make test-tsan` to the sanitizer's name.
SANITIZED = os.environ.get("ZUV_SANITIZED", "")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason=f"too slow under the {SANITIZED} sanitizer")
    for item in items:
        if item.get_closest_marker("unsanitized"):
            item.add_marker(skip)


def pytest_configure(config):
    if not SANITIZED:
        return
    import _zuv

    folder = os.path.dirname(os.path.abspath(_zuv.__file__))
    if folder not in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        raise pytest.UsageError(f"_zuv comes from {folder}, not from the {SANITIZED} sanitizer's build folder")
