// The socket engine behind `socket` and `netutil`: the guarded dial of stream and
// datagram connections, the seconds rule of the socket family, and the script objects
// that wrap connections and listeners.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib::net {

// A script number of seconds as nanoseconds, or false with the message (the member
// name put into it) in *err.
bool socketDeadlineDuration(runtime::Args args, std::string_view member, int64_t* ns,
                            std::string* err);

// Connects `network` ("tcp", "udp" and their "4"/"6" variants, nothing else) to
// `address` through the outbound address guard, each attempt bounded by `timeout` (30 s
// when zero or less) and the whole by `ctx`. Returns the connected socket, or -1 with
// the message in *err. Stream sockets get a 30 s keep-alive.
int dialGuarded(std::string_view network, std::string_view address,
                std::chrono::nanoseconds timeout, const runtime::Context* ctx, std::string* err);

// The connection object of an open socket (which it then owns).
runtime::Value wrapConn(int fd);
// The listener object of a listening socket (which it then owns).
runtime::Value wrapListener(int fd);

// A listening stream socket for network and address; -1 with the message in *err.
int listenOn(std::string_view network, std::string_view address, std::string* err);

// Every IP address of the host named by the first argument, as texts in the resolver's
// order (the hosts file honoured); Err of `kind` with the usage text or resolver's text.
runtime::Outcome resolveList(runtime::Args a, std::string_view usage, std::string_view kind);

}  // namespace vorn::stdlib::net
