"""A process may exit at any moment, also while kernels compile in the
background: LLVM's lazily made process-wide objects are destroyed at exit,
and a compilation still running then must not meet them."""
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

# Equations of growing size are queued for compilation at several code
# generation levels; the process exits at once, or after the first kernel,
# so that exit meets compilations at different stages. The second argument
# says which thread imports the module, queues the work and how it ends.
EXIT_WHILE_COMPILING = """
    import os
    import sys
    import threading

    run, where = int(sys.argv[1]), sys.argv[2]
    kept = []

    def queue_compilations():
        import _zuv as zuv

        def model():
            xs = [zuv.var(f"x{i}") for i in range(4)]
            t = xs[0]
            for k in range(4 + 3 * run):
                t = zuv.sin(t) * xs[k % 4] + zuv.exp(xs[(k + 1) % 4] * 0.1) - zuv.sqrt(t * t + 1) / xs[(k + 2) % 4]
            return [t, t * xs[1]]

        for level in (zuv.Level.O0, zuv.Level.O1, zuv.Level.O2, zuv.Level.O3):
            options = zuv._Options()
            options.backend = zuv.Backend.COMPILE
            options.codegen_level = level
            eq = zuv.equation(model)
            eq._options = options
            eq.jacobian([0.1, 0.2, 0.3, 0.4])
            kept.append(eq)
        if run % 3 == 0:
            kept[0].wait_for_kernel()
        if where == "thread, os._exit":
            print("exiting", flush=True)
            os._exit(0)
        queued.set()
        if where == "thread, sys.exit":
            sys.exit(0)

    queued = threading.Event()
    if where == "main thread":
        queue_compilations()
    else:
        # A daemon thread is still alive while the interpreter finalises.
        threading.Thread(target=queue_compilations, daemon=where == "daemon thread").start()
        queued.wait()
    print("exiting")
"""


def exit_while_compiling(run, where):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_WHILE_COMPILING), str(run), where],
                          capture_output=True, text=True, timeout=120)


def runs_exit_cleanly(where, count):
    with ThreadPoolExecutor(max_workers=2) as pool:
        for k, done in enumerate(pool.map(exit_while_compiling, range(count), [where] * count)):
            assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", ""), f"run {k}"


def test_processes_exit_cleanly_with_compilations_in_flight():
    runs_exit_cleanly("main thread", 24)


# The module imported and the compilations queued off the main thread; the
# main thread still finalises the interpreter and exits.
@pytest.mark.unsanitized
@pytest.mark.parametrize("where", ["thread", "daemon thread", "thread, sys.exit", "thread, os._exit"])
def test_exit_with_compilations_queued_off_the_main_thread(where):
    runs_exit_cleanly(where, 20)


# A daemon thread waiting for a kernel with the GIL let go asks for it back
# while the interpreter finalises; the process must still exit cleanly.
EXIT_WHILE_WAITING = """
    import threading
    import _zuv as zuv

    waiting = threading.Event()

    def model():
        xs = [zuv.var(f"x{i}") for i in range(20)]
        t = xs[0]
        for k in range(3000):
            t = zuv.sin(t) * xs[k % 20] + xs[(k + 1) % 20]
        return [t]

    def wait_for_kernels():
        while True:
            options = zuv._Options()
            options.backend = zuv.Backend.COMPILE
            eq = zuv.equation(model)
            eq._options = options
            eq.jacobian([0.1] * 20)
            waiting.set()
            eq.wait_for_kernel()

    threading.Thread(target=wait_for_kernels, daemon=True).start()
    waiting.wait()
    print("exiting")
"""


@pytest.mark.unsanitized
def test_exit_while_a_daemon_thread_waits_for_a_kernel():
    for k in range(6):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_WHILE_WAITING)], capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", ""), f"run {k}"
