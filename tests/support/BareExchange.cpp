/*
 * Sends one complete request over a new loopback connection and gathers the answer until the peer
 * closes, so the request must not ask for the connection to be kept open.
 */
#include "support/BareExchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace grumvale::test {

bool bare_exchange(int port, const std::string& request, std::string& response) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A short send counts as failure. MSG_NOSIGNAL makes a closed peer an error here, not a signal
    // that ends the process.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    response.clear();
    char buffer[16384];
    while (ok) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) ok = false;
        if (n <= 0) break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok && response.rfind("HTTP/1.1 200", 0) == 0;
}

}  // namespace grumvale::test
