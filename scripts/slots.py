"""Slots that processes of one checkout share: a slot is a file of a
folder, held by a lock on it while the file returned stays open; a
process that ends, however it ends, frees its slots."""
import fcntl
import os


def take_slot(folder, count):
    """One of `count` slots in `folder`, or None while every one is taken."""
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        f = open(os.path.join(folder, str(n)), "w")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return f
        except OSError:
            f.close()
    return None
