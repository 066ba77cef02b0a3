import pytest

import _zuv as zuv

DEFAULTS = {
    "backend": zuv.Backend.INTERPRET, "points": 1, "lanes": None, "warm_points": 65536,
    "hot_points": 1048576, "time_passes": False, "retain_object": True, "cache_dir": "",
    "device": "", "opt_level": zuv.Level.O3, "codegen_level": zuv.Level.O1, "slp": False,
    "loop_vectorize": False, "veclib": zuv.VecLib.NONE, "contract": True,
}

# A value different from the default for every field.
CHANGES = {
    "backend": zuv.Backend.ADAPT, "points": 2**64 - 1, "lanes": 4, "warm_points": 0, "hot_points": 7,
    "time_passes": True, "retain_object": False, "cache_dir": "/tmp/zuv", "device": "gpu:0",
    "opt_level": zuv.Level.O0, "codegen_level": zuv.Level.O3, "slp": True, "loop_vectorize": True,
    "veclib": zuv.VecLib.LIBMVEC, "contract": False,
}


def test_defaults():
    options = zuv._Options()
    for name, value in DEFAULTS.items():
        read = getattr(options, name)
        assert read == value and type(read) is type(value), name


def test_member_order():
    names = [n for n in vars(zuv._Options)
             if (not n.startswith("_") or n == "__eq__")]
    assert names == ["backend", "points", "lanes", "warm_points", "hot_points", "time_passes",
                     "retain_object", "cache_dir", "device", "__eq__", "opt_level", "codegen_level",
                     "slp", "loop_vectorize", "veclib", "contract"]


@pytest.mark.parametrize("name", CHANGES)
def test_each_field_reads_back_and_breaks_equality(name):
    options = zuv._Options()
    assert options == zuv._Options()
    setattr(options, name, CHANGES[name])
    assert getattr(options, name) == CHANGES[name]
    assert options != zuv._Options()
    assert not (options == zuv._Options())


@pytest.mark.parametrize("name, value", [
    ("backend", 1), ("opt_level", 3), ("veclib", 0), ("backend", zuv.Level.O1),
    ("points", -1), ("points", 1.0), ("points", 2**64), ("warm_points", -5), ("hot_points", 2.5),
    ("lanes", 2**32), ("lanes", -1), ("lanes", 1.5), ("cache_dir", 3),
])
def test_refused_values_leave_the_field_alone(name, value):
    options = zuv._Options()
    with pytest.raises(TypeError):
        setattr(options, name, value)
    assert getattr(options, name) == DEFAULTS[name]


def test_lanes():
    options = zuv._Options()
    options.lanes = 4
    with pytest.raises(ValueError, match="^lanes: a stated width is at least 1$"):
        options.lanes = 0
    assert options.lanes == 4
    options.lanes = None
    assert options.lanes is None
    options.lanes = 2**32 - 1
    assert options.lanes == 2**32 - 1


def test_equality_with_other_types_and_hash():
    options = zuv._Options()
    assert (options == 3) is False
    assert (options != "x") is True
    with pytest.raises(TypeError):
        hash(options)
    assert repr(options).startswith("<_zuv._Options object at 0x")
    with pytest.raises(TypeError):
        zuv._Options(1)
