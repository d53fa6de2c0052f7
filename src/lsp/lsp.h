// The language server: serves editor requests for vorn scripts over length-prefixed
// JSON-RPC, one message at a time, until "exit" or the end of its input.
#pragma once

#include "jsonrpc/framing.h"

namespace vorn::lsp {

// The message loop. A clean end of input and "exit" end it without an error; any
// other framing failure or a failed write of a reply is returned.
jsonrpc::Error Run(jsonrpc::Reader& in, jsonrpc::Writer& out);

// Run over the process's standard input and output.
jsonrpc::Error StartStdio();

}  // namespace vorn::lsp
