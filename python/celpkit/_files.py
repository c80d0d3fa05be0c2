"""Writing a file so that a reader sees either the old one or the whole new
one, never a part: the data goes to a hidden temporary file beside it, which
is renamed over the name only when it is complete."""
import os
import socket
import uuid

# Part of every temporary file's name, so that one left by a killed process
# can be recognised and removed.
TEMP_MARK = ".celpkit-tmp-"


def temporary_name(path):
    """A name beside path, hidden and unique across hosts and processes."""
    return os.path.join(os.path.dirname(path) or ".",
                        f".{os.path.basename(path)}{TEMP_MARK}{socket.gethostname()}-{os.getpid()}-{uuid.uuid4().hex[:8]}")


def write_atomically(path, data, make_folder=False):
    """Writes bytes (or text, as UTF-8) to path atomically and durably (with
    make_folder, its folder is made if missing); the file gets the usual permissions (0666 less
    the umask). On any failure the temporary file is removed and the old file
    at path, if any, is left as it was."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    directory = os.path.dirname(os.path.abspath(path))
    if make_folder:
        os.makedirs(directory, exist_ok=True)
    tmp = temporary_name(os.path.abspath(path))
    try:
        with open(tmp, "xb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
