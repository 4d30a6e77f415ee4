#pragma once
// Debian's pymodbus as a Modbus TCP server on a loopback port, for tests and
// benchmarks: tests/tarvo/modbus_server.py started as a child and driven
// through its standard input (set registers and bits, count the requests it
// served). Killed when the thread that started it ends (child_process.h).

#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef SKYVANE_MODBUS_SERVER_SCRIPT
#error "SKYVANE_MODBUS_SERVER_SCRIPT names tests/tarvo/modbus_server.py"
#endif

class ModbusServer {
public:
    ModbusServer() = default;
    ~ModbusServer() { Stop(); }
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Starts on this port (0: a free one) with these refused addresses ("5,9"),
    // and addresses whose reads fail with a device failure, and waits up to
    // 20 s until it listens. False (with what it said) otherwise.
    bool Start(int port = 0, const std::string& holes = {}, const std::string& failing = {}) {
        Stop();
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        std::vector<std::string> args{"/usr/bin/python3", SKYVANE_MODBUS_SERVER_SCRIPT, "--port", std::to_string(port)};
        if (!holes.empty()) args.insert(args.end(), {"--holes", holes});
        if (!failing.empty()) args.insert(args.end(), {"--failing", failing});
        m_pid = StartChild(args, {in[0], out[1], -1});
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        m_buffer.clear();
        m_ended = false;
        const std::string line = ReadLine(20000);
        if (m_pid < 0 || line.rfind("port ", 0) != 0) {
            m_said = line;
            Stop();
            return false;
        }
        m_port = std::stoi(line.substr(5));
        return true;
    }

    // Closes its input (it ends) and waits for it; killed after 5 s.
    void Stop() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
        if (m_pid > 0) {
            // Its output closes as it ends; killed when that takes over 5 s.
            while (m_out >= 0 && !ReadLine(5000).empty()) {}
            if (!m_ended) ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
    }

    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    const std::string& Said() const { return m_said; }

    // table: "hr", "ir", "co" or "di"; values are 16-bit words or 0/1.
    bool Set(const std::string& table, int address, const std::vector<unsigned>& values) {
        std::string line = table + " " + std::to_string(address);
        for (unsigned v : values) line += " " + std::to_string(v);
        return Command(line) == "ok";
    }
    // Read requests served or refused since the start or the last ResetCount; -1 on failure.
    long Requests() {
        const std::string answer = Command("requests");
        return answer.rfind("requests ", 0) == 0 ? std::stol(answer.substr(9)) : -1;
    }
    bool ResetCount() { return Command("reset") == "ok"; }

private:
    std::string Command(const std::string& line) {
        if (m_in < 0) return {};
        const std::string text = line + "\n";
        if (::write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        return ReadLine(20000);
    }

    std::string ReadLine(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait{m_out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[512];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            m_ended = n <= 0;
            if (n <= 0) return {};
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    int m_port = 0;
    std::string m_buffer;
    std::string m_said;
    bool m_ended = false;  // its output closed
};
