#!/bin/sh
# Runs Neovim's LSP client script against `vorn lsp` in a fresh directory.
#   run.sh VORN_BIN SCRIPT
set -u
work=$(mktemp -d)
VORN_BIN="$1" WORK_DIR="$work" nvim --headless -u NONE -i NONE -c "luafile $2"
rc=$?
rm -rf "$work"
exit $rc
