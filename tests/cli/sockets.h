// Raw loopback TCP for the tests that drive servers byte by byte.
#ifndef VORN_TESTS_CLI_SOCKETS_H_
#define VORN_TESTS_CLI_SOCKETS_H_

#include <string>
#include <string_view>

namespace vorn::clitest {

// A port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();
// A connection to 127.0.0.1:port whose reads give up after 20 s; -1 when refused.
int Dial(int port);
void SendAll(int s, std::string_view data);
// Everything received until the peer closes (or 20 s pass without a byte).
std::string ReadAll(int s);

}  // namespace vorn::clitest

#endif  // VORN_TESTS_CLI_SOCKETS_H_
