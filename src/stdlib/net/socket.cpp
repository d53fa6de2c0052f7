// The `socket` package: guarded outbound connections, listeners and name resolution.
#include <string>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/net/packages.h"
#include "stdlib/net/sock.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

// Builds the map whose dial, listen and resolve members check the argument count, hand the texts
// to the socket engine and turn its answer into a script result. A negative descriptor from the
// engine means failure, and its text becomes an Err of kind socket.
Value packageSocket(runtime::Env* env) {
  Value m = pkg();
  set(
      m, "dial",
      [env](Args a) -> Outcome {
        if (a.size() < 2) return errRes("socket.dial(network, address, timeout?)", "socket");
        // Stands when no timeout is given; a third argument overwrites it through the pointer.
        int64_t ns = int64_t{30} * 1000000000;
        std::string err;
        if (a.size() >= 3 && !net::socketDeadlineDuration(a.subspan(2, 1), "dial", &ns, &err)) {
          return errRes(err, "socket");
        }
        // Held in a local so that the raw pointer passed below stays valid for the whole dial.
        auto ctx = env != nullptr ? env->GetContext() : runtime::Context::Background();
        int fd = net::dialGuarded(a[0].String(), a[1].String(), std::chrono::nanoseconds(ns),
                                  ctx.get(), &err);
        if (fd < 0) return errRes(err, "socket");
        return runtime::Ok(net::wrapConn(fd));
      },
      3);
  set(
      m, "listen",
      [](Args a) -> Outcome {
        if (a.size() < 2) return errRes("socket.listen(network, address)", "socket");
        std::string err;
        int fd = net::listenOn(a[0].String(), a[1].String(), &err);
        if (fd < 0) return errRes(err, "socket");
        return runtime::Ok(net::wrapListener(fd));
      },
      2);
  set(
      m, "resolve", [](Args a) { return net::resolveList(a, "socket.resolve(host)", "socket"); }, 1);
  return m;
}

}  // namespace vorn::stdlib
