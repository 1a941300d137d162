#!/bin/sh
# Runs the SDK client test; exits 77 (skipped) when the SDK has not been installed.
set -eu
node=$1
txq=$2
if [ ! -d "$TXQ_MCP_DIR/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "the MCP SDK is not installed; run scripts/setup.sh (npm ci in tests/mcp)" >&2
  exit 77
fi
cd "$TXQ_MCP_DIR"
exec "$node" sdk_client_test.mjs "$txq"
