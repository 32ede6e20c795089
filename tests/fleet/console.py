"""Runs a PowerShell script at a terminal of its own (a pseudo-terminal),
as someone at a console would, and answers its prompt:

    console.py PWSH SCRIPT PROMPT ANSWER [PWSH_OPTION ...]

Once PROMPT appears in what the script writes, ANSWER and Enter are typed
(nothing at all where ANSWER is empty). Writes all that the terminal
showed, and exits with the script's exit status; 124 where it has not
ended within two minutes.
"""
import fcntl
import os
import pty
import select
import struct
import sys
import termios
import time

pwsh, script, prompt, answer = sys.argv[1:5]
options = sys.argv[5:]
pid, fd = pty.fork()
if pid == 0:
    # A wide terminal: no line of the answer is wrapped.
    fcntl.ioctl(sys.stdout.fileno(), termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
    os.execv(pwsh, [pwsh, "-NoLogo", "-NoProfile"] + options + ["-File", script])

shown = b""
typed = False
deadline = time.time() + 120
while time.time() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.1)
    if ready:
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        shown += data
    if not typed and prompt.encode() in shown:
        typed = True
        if answer:
            os.write(fd, answer.encode() + b"\r")
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    sys.stdout.write(shown.decode(errors="replace"))
    sys.exit(124)
_, status = os.waitpid(pid, 0)
sys.stdout.write(shown.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status))
