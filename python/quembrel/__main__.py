"""The `quembrel` command: `python -m quembrel ...` or the installed script."""

import signal
import sys

from ._core import _console


STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def main() -> int:
    try:
        # The command is the whole process here: Ctrl-C ends it as it would
        # end any command (its files removed, status 130), rather than
        # raising in a program that has nothing left to do. Inside a program,
        # _cli leaves the program's own handler in charge.
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, signal.SIG_DFL)
        # Blocked on this thread, the signals reach the command's watch on its
        # own thread while the command runs (_console takes them, where _cli
        # would leave them to the program), and nothing after it: once the
        # command is over, what is left is the interpreter's exit, which a
        # signal must not turn into a stop after the target was written.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
        status = _console(sys.argv[1:])
        for s in STOPS:
            signal.signal(s, signal.SIG_IGN)
        return status
    except KeyboardInterrupt:
        # Ctrl-C before the command began: nothing was made to remove.
        return 128 + signal.SIGINT
    except Exception as e:
        # A signal that came before the command began ends the process now.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
        # What escapes the command is the user's input or the machine's limits
        # (an argument that is not UTF-8, memory that ran out): one line, as
        # the command reports its own failures. An internal failure is not an
        # Exception and keeps its traceback: it is a fault to report.
        message = "out of memory" if isinstance(e, MemoryError) else str(e) or type(e).__name__
        try:
            print(f"quembrel: {message}", file=sys.stderr)
        except (OSError, ValueError):
            pass
        return 1


if __name__ == "__main__":
    sys.exit(main())
