#pragma once
// A server of Debian's (a proxy, Python's HTTP server) as a child of a test,
// so that a protocol is tried against an implementation no one here wrote.

#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// Started from arguments[0] (a path); ready once its output (standard output
// and error) shows readyText within 20 s; killed with the object.
class ForeignServer {
public:
    ForeignServer(const std::vector<std::string>& arguments, const std::string& readyText) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = StartChild(arguments, {-1, out[1], out[1]});
        ::close(out[1]);
        m_out = out[0];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_pid > 0 && m_output.find(readyText) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            pollfd wait{m_out, POLLIN, 0};
            if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0) break;
            m_output.append(buffer, static_cast<size_t>(n));
        }
        m_ready = m_output.find(readyText) != std::string::npos;
    }
    ~ForeignServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    bool Ready() const { return m_ready; }
    const std::string& Output() const { return m_output; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_ready = false;
    std::string m_output;
};

// tinyproxy on a free loopback port (set in *port), for loopback clients only,
// asking Basic authentication of user and password; its settings file goes
// into folder.
inline std::unique_ptr<ForeignServer> StartTinyproxy(const std::string& folder, const std::string& user,
                                                     const std::string& password, int* port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(probe);
    if (!bound) return nullptr;
    *port = ntohs(address.sin_port);
    const std::string config = folder + "/tinyproxy.conf";
    std::ofstream(config) << "Port " << *port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Info\nBasicAuth "
                          << user << " " << password << "\n";
    return std::make_unique<ForeignServer>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config},
                                           "Accepting connections");
}
