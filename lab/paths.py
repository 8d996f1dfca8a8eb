# SPDX-License-Identifier: GPL-2.0-only
"""The rule for every folder that a runner run as root (beside other local
users) writes in or deletes; scripts/lib/paths.sh and model/safe_path.cpp
hold the same rule for the shell and C++, and docs/testing.md states it.

Every folder of the path, from / down, belongs to root or to the caller and
no one else may write it (other users, or a group other than root's). A
sticky folder that others may write (/tmp) is only passed through: the
next name must be root's or the caller's. A link on the path is followed
only when it is root's or the caller's, its target held to the same rule.
The walk goes folder by folder on descriptors, so what is checked is what
is used.

    safe_dir(path, make=False)  the folder's real absolute path; with make,
                                missing levels are made one at a time and
                                checked once made
    open_dir(path, make=False)  the same, as a descriptor of the folder
    mkdtemp(parent, prefix)     a new folder of the caller's in parent,
                                which may be a sticky folder (/tmp)
    claim(path, marker, text)   path is this run's: it holds marker, or it
                                is empty and gets it now
    remove_claimed(path, marker)  removes a claimed folder, marker checked
    open_file(dir_fd, name, flags, mode)
                                a file in a checked folder, following no
                                link, checked on its descriptor: regular,
                                one link, the caller's
    write_file(dir_fd, name, data, mode)
                                writes such a file, emptied only once
                                checked (it keeps its owner and mode)

Refused (its text is one line naming the folder and the fix) is raised for
anything else, before anything is made.
"""
import os
import shutil
import stat

MAX_LINKS = 40
_DIR = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class Refused(Exception):
    pass


def _me():
    return os.geteuid()


def _check_folder(st, shown, final):
    if st.st_uid not in (0, _me()):
        raise Refused("'%s' belongs to another user (uid %d): use a folder of root's or your own"
                      % (shown, st.st_uid))
    others = st.st_mode & stat.S_IWOTH or (st.st_mode & stat.S_IWGRP and st.st_gid != 0)
    if not others:
        return
    if st.st_mode & stat.S_ISVTX:
        if not final:
            return
        raise Refused("'%s' is a sticky folder other users may write: make a folder of your own "
                      "in it (mkdtemp)" % shown)
    raise Refused("'%s' is writable by other users (chmod go-w '%s', or use another folder)"
                  % (shown, shown))


def _walk(path, make, tail_ok=False, into=False):
    """(descriptor, real path) of the checked folder; with tail_ok, a
    missing tail gives (None, the path it would have). With into, the
    folder is one a new name is made in, so it may be sticky."""
    if not isinstance(path, str) or path == "" or "\0" in path:
        raise Refused("%r names no folder" % (path,))
    todo = path.split("/") if path.startswith("/") else os.getcwd().split("/") + path.split("/")
    todo = [p for p in todo if p]
    todo.reverse()
    fd, walked, links = os.open("/", _DIR), [], 0
    try:
        _check_folder(os.fstat(fd), "/", not todo and not into)
        while todo:
            part = todo.pop()
            if part == ".":
                continue
            shown = "/" + "/".join(walked + [part])
            if part == "..":
                if walked:
                    walked.pop()
                parent = os.open("..", _DIR, dir_fd=fd)
                os.close(fd)
                fd = parent
                continue
            try:
                st = os.stat(part, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                if tail_ok and not make and ".." not in todo:
                    os.close(fd)
                    return None, "/".join([shown] + list(reversed(todo)))
                if not make:
                    raise Refused("'%s' does not exist" % shown) from None
                try:
                    os.mkdir(part, 0o755, dir_fd=fd)
                except FileExistsError:
                    pass  # made meanwhile: checked as any other below
                st = os.stat(part, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISLNK(st.st_mode):
                if st.st_uid not in (0, _me()):
                    raise Refused("'%s' on the path of '%s' is a link of another user's (uid %d): "
                                  "not followed" % (shown, path, st.st_uid))
                links += 1
                if links > MAX_LINKS:
                    raise Refused("'%s': too many links on the way" % path)
                target = os.readlink(part, dir_fd=fd)
                if target.startswith("/"):
                    os.close(fd)
                    fd, walked = os.open("/", _DIR), []
                todo.extend(reversed([p for p in target.split("/") if p]))
                continue
            if not stat.S_ISDIR(st.st_mode):
                raise Refused("'%s' on the path of '%s' is not a folder" % (shown, path))
            nfd = os.open(part, _DIR, dir_fd=fd)
            os.close(fd)
            fd = nfd
            walked.append(part)
            st = os.fstat(fd)
            # Only a folder with a name after it may be sticky.
            _check_folder(st, shown, not into and not any(p not in (".",) for p in todo))
        real = "/" + "/".join(walked)
        _check_folder(os.fstat(fd), real, not into)
        return fd, real
    except Refused:
        os.close(fd)
        raise
    except OSError as e:
        os.close(fd)
        raise Refused("'%s': %s" % (path, e.strerror)) from None


def safe_dir(path, make=False):
    """Without make, a missing tail is allowed (check again with make right
    before using it: its parent may be a sticky folder)."""
    fd, real = _walk(path, make, tail_ok=True)
    if fd is not None:
        os.close(fd)
    return real


def open_dir(path, make=False):
    """A descriptor (O_RDONLY | O_DIRECTORY) of the checked folder."""
    fd, _ = _walk(path, make)
    try:
        return os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=fd)
    finally:
        os.close(fd)


def mkdtemp(parent, prefix="swadm-"):
    """A new folder (mode 0700) made in parent (made if missing) through
    the checked descriptor: its real path."""
    fd, real = _walk(parent, True, into=True)
    try:
        for _ in range(100):
            name = prefix + os.urandom(6).hex()
            try:
                os.mkdir(name, 0o700, dir_fd=fd)
            except FileExistsError:
                continue
            return os.path.join(real, name)
        raise Refused("'%s': no new name could be made in it" % real)
    except OSError as e:
        raise Refused("'%s': %s" % (real, e.strerror)) from None
    finally:
        os.close(fd)


def _is_marker(st):
    return stat.S_ISREG(st.st_mode) and st.st_nlink == 1 and st.st_uid == _me()


def open_file(dir_fd, name, flags=os.O_RDONLY, mode=0o600):
    if "/" in name or name in ("", ".", ".."):
        raise Refused("%r is not a name in a folder" % (name,))
    try:
        fd = os.open(name, flags | os.O_NOFOLLOW | os.O_CLOEXEC, mode, dir_fd=dir_fd)
    except OSError as e:
        raise Refused("%s: %s (a link is not followed)" % (name, e.strerror)) from None
    st = os.fstat(fd)
    if not _is_marker(st):
        os.close(fd)
        raise Refused("%s is not a regular file of yours with one link" % name)
    return fd


def write_file(dir_fd, name, data, mode=0o644):
    fd = open_file(dir_fd, name, os.O_WRONLY | os.O_CREAT, mode)
    with os.fdopen(fd, "wb") as f:
        f.truncate()
        f.write(data.encode() if isinstance(data, str) else data)


def _marker_of(dfd, real, marker):
    """Whether the folder holds marker: True if it is this run's, False if
    there is none; Refused for anything else at its name."""
    try:
        fd = os.open(marker, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dfd)
    except FileNotFoundError:
        return False
    except OSError as e:
        raise Refused("'%s/%s' is not this run's marker: %s" % (real, marker, e.strerror)) from None
    ok = _is_marker(os.fstat(fd))
    os.close(fd)
    if not ok:
        raise Refused("'%s/%s' is not this run's marker (a regular file of yours with one link)"
                      % (real, marker))
    return True


def claim(path, marker, text):
    """path (checked, made if missing) holds marker, or is empty and gets
    it now (O_EXCL); returns its real path. Of two runs of one user that
    claim a new folder at once, both find it theirs."""
    dfd, real = _walk(path, True)
    try:
        if _marker_of(dfd, real, marker):
            return real
        try:
            rfd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=dfd)
            try:
                names = os.listdir(rfd)
            finally:
                os.close(rfd)
        except OSError as e:
            raise Refused("cannot list '%s' (%s): a folder that cannot be read is not taken as empty"
                          % (real, e.strerror)) from None
        if names:
            # The other run's marker may have landed since it was looked for.
            if _marker_of(dfd, real, marker):
                return real
            raise Refused("'%s' is not empty and holds no %s, so this run did not make it: use another "
                          "folder" % (real, marker))
        try:
            fd = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o644, dir_fd=dfd)
        except FileExistsError:
            if _marker_of(dfd, real, marker):
                return real
            raise
        with os.fdopen(fd, "w") as f:
            f.write(text + "\n")
        return real
    finally:
        os.close(dfd)


def remove_claimed(path, marker):
    """Removes the folder if it holds this run's marker; Refused, and
    nothing removed, if not. A folder that is not there is fine."""
    try:
        dfd, real = _walk(path, False)
    except Refused:
        if not os.path.lexists(path):
            return
        raise
    try:
        try:
            fd = os.open(marker, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dfd)
        except OSError:
            fd = None
        ok = fd is not None and _is_marker(os.fstat(fd))
        if fd is not None:
            os.close(fd)
        if not ok:
            raise Refused("'%s' holds no marker %s of this run's: not removed" % (real, marker))
        # shutil.rmtree walks by descriptor and follows no link inside.
        shutil.rmtree(real)
    finally:
        os.close(dfd)
