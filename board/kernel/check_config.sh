#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Fails unless every line of a config fragment holds in a merged .config:
# "CONFIG_X=v" must be there as written, "# CONFIG_X is not set" must not be
# set to anything. merge_config.sh drops what it cannot set without a word.
#
#   check_config.sh FRAGMENT CONFIG
set -u
fragment=$1
config=$2
bad=0
while IFS= read -r line; do
    case "$line" in
    CONFIG_*=*)
        if ! grep -qxF -- "$line" "$config"; then
            now=$(grep "^${line%%=*}=" "$config" || echo "unset")
            echo "kernel config: wanted $line, got $now" >&2
            bad=1
        fi
        ;;
    '# CONFIG_'*' is not set')
        opt=${line#\# }
        opt=${opt%% *}
        if grep -q "^$opt=" "$config"; then
            echo "kernel config: wanted $opt off, got $(grep "^$opt=" "$config")" >&2
            bad=1
        fi
        ;;
    esac
done <"$fragment"
if [ "$bad" -ne 0 ]; then
    echo "kernel config: $fragment does not hold in $config" >&2
fi
exit "$bad"
