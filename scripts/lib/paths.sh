# SPDX-License-Identifier: GPL-2.0-only
# The rule for every folder that a script run as root (beside other local
# users) writes in or deletes, for the shell scripts; source it. lab/paths.py
# and model/safe_path.cpp hold the same rule for Python and C++, and
# docs/testing.md states it.
#
# Every folder of the path, from / down, belongs to root or to the caller
# and no one else may write it (other users, or a group other than root's).
# A sticky folder that others may write (/tmp) is only passed through: the
# next name on the path must be root's or the caller's, which the sticky
# bit keeps others from renaming or removing. A link on the path is
# followed only when it is root's or the caller's, and its target is held
# to the same rule. A folder that passes cannot be swapped by another user,
# so the script may go on using the path by name.
#
#   safe_dir [--make] PATH
#       Checks PATH, itself included, by the rule; PATH must then be a
#       folder (with --make, the missing levels are made one at a time and
#       checked again once made). Sets SAFE_DIR to PATH's real absolute
#       path. Without --make a missing tail is allowed (SAFE_DIR names it):
#       check again with --make right before using it, as the tail's
#       parent may be a sticky folder. A refusal is one line on stderr,
#       after "$SAFE_PROG: ", naming the folder and the fix; status 1.
#   claim_dir [--check] DIR MARKER TEXT
#       DIR (checked, made if missing) is this script's to replace things
#       in: it holds MARKER, a regular file of the caller's with one link,
#       or it is empty and gets MARKER (holding TEXT) now. Else one line, 1.
#       With --check, nothing is made or written: DIR passes when it is
#       missing (its path passing safe_dir) or would be claimed; claim it
#       without --check right before using it.
#   remove_claimed DIR MARKER
#       Removes DIR, checked again and its marker with it, in one step; a
#       DIR without the marker is refused and left as it is.

SAFE_PROG=${SAFE_PROG:-${0##*/}}

_safe_refuse() {
    printf '%s: %s\n' "$SAFE_PROG" "$1" >&2
    return 1
}

# _safe_folder FOLDER FINAL: FOLDER is root's or the caller's and no one
# else may write it, but that a folder on the way (FINAL 0) may be sticky.
_safe_folder() {
    local info owner group mode
    info=$(stat -c '%u %g %a' -- "$1" 2>/dev/null) || { _safe_refuse "cannot read '$1'"; return 1; }
    read -r owner group mode <<<"$info"
    if [ "$owner" != 0 ] && [ "$owner" != "$_safe_me" ]; then
        _safe_refuse "'$1' belongs to another user (uid $owner): use a folder of root's or your own"
        return 1
    fi
    mode=$((8#$mode))
    if (( mode & 8#002 )) || { (( mode & 8#020 )) && [ "$group" != 0 ]; }; then
        [ "$2" = 0 ] && (( mode & 8#1000 )) && return 0
        if (( mode & 8#1000 )); then
            _safe_refuse "'$1' is a sticky folder other users may write: make a folder of your own in it (mktemp -d)"
        else
            _safe_refuse "'$1' is writable by other users (chmod go-w '$1', or use another folder)"
        fi
        return 1
    fi
}

safe_dir() {
    local make=0
    if [ "${1:-}" = --make ]; then make=1; shift; fi
    local path=${1-} walked=/ rest next part target owner links=0
    _safe_me=$(id -u)
    SAFE_DIR=
    case $path in
    '') _safe_refuse "an empty path names no folder"; return 1 ;;
    *$'\n'*) _safe_refuse "a path with a newline in it is not used"; return 1 ;;
    /*) rest=$path ;;
    *) rest=$(pwd -P)/$path ;;
    esac
    _safe_folder / 0 || return 1
    while :; do
        rest=${rest#"${rest%%[!/]*}"}
        [ -n "$rest" ] || break
        part=${rest%%/*}
        rest=${rest#"$part"}
        case $part in
        .) continue ;;
        ..) walked=$(dirname -- "$walked"); continue ;;
        esac
        next=${walked%/}/$part
        if [ -L "$next" ]; then
            owner=$(stat -c %u -- "$next")
            if [ "$owner" != 0 ] && [ "$owner" != "$_safe_me" ]; then
                _safe_refuse "'$next' on the path of '$path' is a link of another user's (uid $owner): not followed"
                return 1
            fi
            links=$((links + 1))
            [ $links -le 40 ] || { _safe_refuse "'$path': too many links on the way"; return 1; }
            target=$(readlink -- "$next")
            case $target in /*) walked=/ ;; esac
            rest=$target/$rest
            continue
        fi
        if [ ! -e "$next" ]; then
            if [ $make = 0 ]; then
                case /$rest/ in */../*)
                    _safe_refuse "'$path': '..' after the missing folder '$next'"; return 1 ;;
                esac
                SAFE_DIR=$next$rest
                SAFE_DIR=${SAFE_DIR%/}
                return 0
            fi
            # A mode no wider than 0755; a name made meanwhile by someone
            # else is found by the check below.
            (umask "$(printf '%03o' $((8#$(umask) | 8#022)))" && mkdir -- "$next" 2>/dev/null) ||
                [ -d "$next" ] || { _safe_refuse "cannot make the folder '$next'"; return 1; }
        fi
        if [ ! -d "$next" ]; then
            _safe_refuse "'$next' on the path of '$path' is not a folder"
            return 1
        fi
        walked=$next
        if [ -n "${rest//\//}" ]; then
            _safe_folder "$walked" 0 || return 1
        fi
    done
    _safe_folder "$walked" 1 || return 1
    SAFE_DIR=$walked
}

# _safe_marker FILE: FILE is a regular file of the caller's with one link.
_safe_marker() {
    [ ! -L "$1" ] && [ -f "$1" ] && [ -O "$1" ] && [ "$(stat -c %h -- "$1")" = 1 ]
}

claim_dir() {
    local check=0 dir names
    if [ "${1:-}" = --check ]; then check=1; shift; fi
    local marker=$2 text=${3-}
    if [ $check = 1 ]; then
        safe_dir "$1" || return 1
        dir=$SAFE_DIR
        [ -e "$dir" ] || return 0
    else
        safe_dir --make "$1" || return 1
        dir=$SAFE_DIR
    fi
    if [ -e "$dir/$marker" ] || [ -L "$dir/$marker" ]; then
        _safe_marker "$dir/$marker" && return 0
        _safe_refuse "'$dir/$marker' is not this script's marker (a regular file of yours with one link)"
        return 1
    fi
    if ! names=$(ls -A -- "$dir" 2>/dev/null); then
        _safe_refuse "cannot list '$dir': a folder that cannot be read is not taken as empty"
        return 1
    fi
    if [ -n "$names" ]; then
        # A run of the same user may have claimed it since the look above.
        _safe_marker "$dir/$marker" && return 0
        _safe_refuse "'$dir' is not empty and holds no $marker, so this script did not make it: use another folder"
        return 1
    fi
    [ $check = 0 ] || return 0
    (set -C && printf '%s\n' "$text" >"$dir/$marker") 2>/dev/null
    _safe_marker "$dir/$marker" ||
        { _safe_refuse "cannot write the marker '$dir/$marker'"; return 1; }
}

remove_claimed() {
    local dir
    safe_dir "$1" || return 1
    dir=$SAFE_DIR
    [ -e "$dir" ] || return 0
    if ! _safe_marker "$dir/$2"; then
        _safe_refuse "'$dir' holds no marker $2 of this script's: not removed"
        return 1
    fi
    rm -rf -- "$dir"
}
