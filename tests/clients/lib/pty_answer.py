# pty_answer.py PROMPT ANSWERS PROGRAM [ARG...]: runs PROGRAM (a path) on a
# pseudo-terminal and plays the user: whenever the terminal has shown PROMPT
# once more, the next of the comma-separated ANSWERS is typed, with a line
# end. Prints everything the terminal showed and exits with PROGRAM's status;
# 30 seconds without output kill PROGRAM and fail.
import os, pty, select, sys

prompt = sys.argv[1].encode()
answers = sys.argv[2].split(",")
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[3], sys.argv[3:])
shown, given = b"", 0
while True:
    ready, _, _ = select.select([fd], [], [], 30)
    if not ready:
        os.kill(pid, 9)
        sys.exit("no progress; the terminal shows: %r" % shown)
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
    while given < len(answers) and shown.count(prompt) > given:
        os.write(fd, answers[given].encode() + b"\n")
        given += 1
_, status = os.waitpid(pid, 0)
sys.stdout.write(shown.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status))
