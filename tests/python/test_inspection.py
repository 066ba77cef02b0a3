import re
import shutil
import subprocess

import pytest

import _zuv as zuv


def node_lines(dot):
    return dict(re.findall(r'^\s*n(\d+) \[(.*)\];$', dot, flags=re.M))


def test_bare_symbol_is_a_result():
    eq = zuv.equation(lambda: zuv.var("x"))
    nodes = node_lines(eq.to_dot())
    assert 'label="0: x"' in nodes["0"] and 'shape="doubleoctagon"' in nodes["0"]


def test_labels_and_shapes():
    eq = zuv.equation(lambda: zuv.var("x") * 2.0 + zuv.var("y") ** 0.5 - zuv.atan2(zuv.var("x"), 3.0))
    dot = eq.to_dot(all=True)
    labels = re.findall(r'label="\d+: ([^"]*)"', dot)
    assert "2" in labels and "0.5" in labels and "atan2" in labels and "pow" in labels
    assert re.search(r'label="\d+: y", shape="box"', dot)


def test_constants_print_in_shortest_form():
    eq = zuv.equation("x * 100000 + 0.0001 - y * 1e15 + 0.001")
    labels = re.findall(r'label="\d+: ([^"]*)"', eq.to_dot())
    assert {"1e+05", "1e-04", "1e+15", "0.001"} <= set(labels)


def test_other_wants_nodes_are_not_live():
    eq = zuv.equation(lambda: zuv.sin(zuv.var("x")) * zuv.var("y"))
    eq.jvp([1.0, 2.0], [1.0, 0.0])
    live_only, everything = eq.to_dot(), eq.to_dot(all=True)
    assert len(node_lines(everything)) > len(node_lines(live_only))
    assert "v[0]" in everything and "v[0]" not in live_only


def test_nodes_counts_fused_instructions():
    def fused():
        return zuv.var("x") * zuv.var("y") + zuv.var("z")

    eq = zuv.equation(fused)
    assert eq.nodes(want=zuv.Want.VALUE) == 4  # x, y, z and the fused sum
    plain = zuv.equation(fused)
    plain._options.contract = False
    assert plain.nodes(want=zuv.Want.VALUE) == 5
    assert eq.nodes(want=zuv.Want.GRADIENT) < eq.nodes(want=zuv.Want.JACOBIAN)


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz is not installed")
def test_graphviz_renders_it():
    eq = zuv.equation(lambda: zuv.select(zuv.var("a") < 1.0, zuv.var('b"\\'), zuv.var("a") / 2.0))
    for all_nodes in (False, True):
        rendered = subprocess.run(["dot", "-Tsvg"], input=eq.to_dot(all=all_nodes), capture_output=True,
                                  text=True, check=True)
        assert rendered.stderr == "" and "<svg" in rendered.stdout
