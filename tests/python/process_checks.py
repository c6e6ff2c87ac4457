"""Runs a fit in a child process forked after the parent has used the library."""
import multiprocessing


def _run_and_send(queue, work):
    queue.put(work())


def run_in_forked_child(work, timeout=120):
    """Calls `work` (a module-level function) in a forked child and returns its result;
    the child must exit cleanly."""
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_run_and_send, args=(queue, work))
    child.start()
    got = queue.get(timeout=timeout)
    child.join(timeout=60)
    assert child.exitcode == 0
    return got
