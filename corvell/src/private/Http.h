#pragma once
// One libcurl handle per target: its connection is kept alive between requests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvell {

// Set once, from any thread, to end a client's sends: pauses between retries
// end at once, and the request in flight is aborted once kRequestGrace has
// passed (a receiver that answers at once still gets its answer read, so
// rows it took are not counted as failed).
class CancelFlag {
public:
    static constexpr std::chrono::milliseconds kRequestGrace{250};

    void Set();
    bool IsSet() const { return m_set.load(std::memory_order_acquire); }
    // Set, and the request in flight has had its grace.
    bool RequestGraceOver() const;
    // Waits for the time to pass or the flag to be set; true when set.
    bool WaitFor(std::chrono::milliseconds wait);

private:
    std::atomic<bool> m_set{false};
    std::atomic<std::chrono::steady_clock::rep> m_setAt{0};  // steady clock when set
    std::mutex m_lock;                                       // guards the hand-over of m_set to a waiter of m_changed
    std::condition_variable m_changed;
};

struct ProxySettings {
    std::string address;  // "host:port" or a URL; empty: libcurl's environment variables apply
    std::string user;     // "DOMAIN\user" for NTLM
    std::string password;
    // Basic authentication to a plain http:// proxy (it shows the password to
    // anyone on the way); to an https:// proxy Basic is always allowed.
    bool allowBasic = false;
    ~ProxySettings();  // wipes the password
};

struct TransportSettings {
    const ProxySettings* proxy = nullptr;  // outlives every connection
    bool plainHttp = false;                // the development emulator on a loopback host
    std::string caFile;                    // trust anchors; empty: the system's store
    const CancelFlag* cancel = nullptr;    // outlives every connection; set: the request is aborted
};

struct HttpResponse {
    long status = 0;  // 0: no HTTP answer (see transportError)
    int curlCode = 0;
    bool tlsFailure = false;                     // certificate or handshake refused
    std::string transportError;                  // libcurl's text when status is 0
    std::string body;                            // at most the first 16 KB
    bool bodyCut = false;                        // more came, and was not read
    std::map<std::string, std::string> headers;  // lower-case names, of the final answer
};

class HttpConnection {
public:
    explicit HttpConnection(TransportSettings settings);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool IsValid() const { return m_curl != nullptr; }
    HttpResponse Post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                      std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout);

private:
    TransportSettings m_settings;
    void* m_curl = nullptr;  // CURL*
};

}  // namespace corvell
