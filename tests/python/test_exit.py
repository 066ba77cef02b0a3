"""A process may exit at any moment, also while kernels compile in the
background: LLVM's lazily made process-wide objects are destroyed at exit,
and a compilation still running then must not meet them."""
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

# Equations of growing size are queued for compilation at several code
# generation levels; the process exits at once, or after the first kernel,
# so that exit meets compilations at different stages.
EXIT_WHILE_COMPILING = """
    import sys
    import _zuv as zuv

    run = int(sys.argv[1])

    def model():
        xs = [zuv.var(f"x{i}") for i in range(4)]
        t = xs[0]
        for k in range(4 + 3 * run):
            t = zuv.sin(t) * xs[k % 4] + zuv.exp(xs[(k + 1) % 4] * 0.1) - zuv.sqrt(t * t + 1) / xs[(k + 2) % 4]
        return [t, t * xs[1]]

    equations = []
    for level in (zuv.Level.O0, zuv.Level.O1, zuv.Level.O2, zuv.Level.O3):
        options = zuv._Options()
        options.backend = zuv.Backend.COMPILE
        options.codegen_level = level
        eq = zuv.equation(model)
        eq._options = options
        eq.jacobian([0.1, 0.2, 0.3, 0.4])
        equations.append(eq)
    if run % 3 == 0:
        equations[0].wait_for_kernel()
    print("exiting")
"""


def run(k):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_WHILE_COMPILING), str(k)],
                          capture_output=True, text=True, timeout=120)


def test_processes_exit_cleanly_with_compilations_in_flight():
    with ThreadPoolExecutor(max_workers=2) as pool:
        for k, done in enumerate(pool.map(run, range(24))):
            assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", ""), f"run {k}"
