#pragma once
// Debian's mosquitto broker as a child of a test, on a free loopback port,
// with its log collected by a thread of its own; and mosquitto_pub to
// publish to it. Stopped (SIGTERM, then waited for) by Stop or the
// destructor; restartable on the same port with the same persistence file.

#include "child_process.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct BrokerOptions {
    bool persistence = false;
    std::string passwordFile;               // mosquitto_passwd's file: anonymous clients are refused
    std::string caFile, certFile, keyFile;  // set: the listener speaks TLS
};

class MosquittoBroker {
public:
    MosquittoBroker(std::string folder, BrokerOptions options)
        : m_folder(std::move(folder)), m_options(std::move(options)) {
        m_port = FreePort();
    }
    ~MosquittoBroker() { Stop(); }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }

    // Starts the broker and waits up to 20 s for it to listen.
    bool Start() {
        const std::string config = m_folder + "/mosquitto.conf";
        {
            std::ofstream file(config);
            // As root the broker would become the user "mosquitto", who cannot read the test's files.
            if (const passwd* user = ::getpwuid(::getuid())) file << "user " << user->pw_name << "\n";
            file << "listener " << m_port << " 127.0.0.1\n";
            file << "allow_anonymous " << (m_options.passwordFile.empty() ? "true" : "false") << "\n";
            if (!m_options.passwordFile.empty()) file << "password_file " << m_options.passwordFile << "\n";
            if (!m_options.certFile.empty()) {
                file << "cafile " << m_options.caFile << "\ncertfile " << m_options.certFile << "\nkeyfile "
                     << m_options.keyFile << "\n";
            }
            file << "persistence " << (m_options.persistence ? "true" : "false") << "\n";
            file << "persistence_location " << m_folder << "/\n";
            file << "log_dest stderr\nlog_type all\n";
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        {
            std::lock_guard lock(m_lock);
            m_log.clear();
            m_ended = false;
        }
        m_pid = StartChild({"/usr/sbin/mosquitto", "-c", config}, {-1, out[1], out[1]});
        ::close(out[1]);
        if (m_pid < 0) {
            ::close(out[0]);
            return false;
        }
        m_reader = std::thread([this, fd = out[0]] { Read(fd); });
        return WaitForLog(" running", 20000);
    }

    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_reader.joinable()) m_reader.join();
    }

    // Waits until the broker's log holds text count times; false after timeoutMs.
    bool WaitForLog(const std::string& text, int timeoutMs, size_t count = 1) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return Count(text) >= count || m_ended;
        }) && Count(text) >= count;
    }
    size_t LogCount(const std::string& text) {
        std::lock_guard lock(m_lock);
        return Count(text);
    }
    std::string Log() {
        std::lock_guard lock(m_lock);
        return m_log;
    }

    // mosquitto_pub with these extra arguments; true when it succeeded.
    bool Publish(const std::string& topic, const std::string& payload, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{
            "/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(m_port), "-t", topic, "-m", payload};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return RunChild(arguments, true, 20000).exitCode == 0;
    }

    static int FreePort() {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(s, reinterpret_cast<sockaddr*>(&address), size);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
        ::close(s);
        return ntohs(address.sin_port);
    }

private:
    size_t Count(const std::string& text) const {
        size_t count = 0;
        for (size_t at = m_log.find(text); at != std::string::npos; at = m_log.find(text, at + text.size())) ++count;
        return count;
    }
    void Read(int fd) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            std::lock_guard lock(m_lock);
            m_log.append(buffer, static_cast<size_t>(n));
            m_changed.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }

    std::string m_folder;
    BrokerOptions m_options;
    int m_port = 0;
    pid_t m_pid = -1;
    std::thread m_reader;
    std::mutex m_lock;  // guards m_log and m_ended
    std::condition_variable m_changed;
    std::string m_log;
    bool m_ended = false;
};
