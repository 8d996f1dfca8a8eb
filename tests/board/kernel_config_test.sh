#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# check_config.sh against small fragments and configs: each row is a
# fragment line, the merged config's line for that option (empty: absent),
# and whether the check must pass.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

row() {
    local want=$1 fragment_line=$2 config_line=$3
    printf '# the fragment\nCONFIG_BASE=y\n%s\n' "$fragment_line" >"$tmp/fragment"
    printf 'CONFIG_BASE=y\nCONFIG_OTHER=y\n%s\n' "$config_line" >"$tmp/config"
    if "$here/../../board/kernel/check_config.sh" "$tmp/fragment" "$tmp/config" 2>/dev/null; then got=pass; else got=fail; fi
    if [ "$got" != "$want" ]; then
        echo "FAIL: fragment '$fragment_line', config '$config_line': $got, expected $want"
        failed=1
    fi
}

# Catches a check that lets merge_config.sh drop an option unnoticed.
row pass 'CONFIG_NET=y'                      'CONFIG_NET=y'
row fail 'CONFIG_NET=y'                      ''
row fail 'CONFIG_NET=y'                      '# CONFIG_NET is not set'
row fail 'CONFIG_NET=y'                      'CONFIG_NET=m'
# Catches a prefix match taking CONFIG_NET_X for CONFIG_NET.
row fail 'CONFIG_NET=y'                      'CONFIG_NET_X=y'
row pass 'CONFIG_LEVEL=3'                    'CONFIG_LEVEL=3'
row fail 'CONFIG_LEVEL=3'                    'CONFIG_LEVEL=30'
# Catches an option that must be off but was switched on.
row pass '# CONFIG_PCNET32 is not set'       ''
row pass '# CONFIG_PCNET32 is not set'       '# CONFIG_PCNET32 is not set'
row fail '# CONFIG_PCNET32 is not set'       'CONFIG_PCNET32=y'
row fail '# CONFIG_PCNET32 is not set'       'CONFIG_PCNET32=m'
row pass '# CONFIG_PCNET32 is not set'       'CONFIG_PCNET32_X=y'

[ "$failed" -eq 0 ] && echo "check_config.sh: all rows as expected"
exit "$failed"
