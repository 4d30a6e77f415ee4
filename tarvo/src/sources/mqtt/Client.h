#pragma once
// One connection to an MQTT broker through libmosquitto, run on the calling
// thread (a source's own): connects, subscribes every filter after each
// (re)connection, hands each message to a callback, and after a failure
// waits 1 s, doubling up to 30 s, before it tries again (reset by a
// connection the broker accepted).
//
// Threads: Run on the source's thread; Interrupt from any thread (Run sees it
// within one network wait, 100 ms).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace tarvo::sources::mqtt {

struct BrokerSettings {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string clientId;  // empty: the library makes one (clean sessions only)
    int keepAliveS = 30;
    int qos = 0;
    bool cleanSession = true;
    std::string user;
    std::string password;  // read from the password file; never logged
    std::string caFile;    // TLS: the authorities the broker's certificate must chain to
    std::string certFile;  // TLS: a client certificate and its key, optional
    std::string keyFile;
};

// "mqtt://host[:port]" (1883) or "mqtts://host[:port]" (8883); an IPv6
// address in brackets. False with the reason.
bool ParseBrokerUrl(const std::string& url, BrokerSettings* settings, std::string* reason);

struct ClientEvents {
    std::function<void()> connected;                 // the broker accepted; subscriptions are sent
    std::function<void(const std::string&)> failed;  // a connection failed or was lost
    std::function<void(const std::string& topic, std::string_view payload)> message;
    // After each wait on the broker's socket (at most a second apart): the
    // messages of that wait are all in.
    std::function<void()> idle;
};

class Client {
public:
    Client(BrokerSettings settings, std::vector<std::string> filters, ClientEvents events);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs until stopping() is true. wait(delay) waits before a reconnection
    // and returns false when the source stops. False with a message when the
    // client cannot be made at all (settings the library refuses).
    bool Run(const std::function<bool()>& stopping, const std::function<bool(std::chrono::milliseconds)>& wait,
             std::string* error);
    void Interrupt();

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnLog(mosquitto*, void* self, int level, const char* text);

    BrokerSettings m_settings;
    std::vector<std::string> m_filters;
    ClientEvents m_events;
    mosquitto* m_handle = nullptr;  // made by the constructor, destroyed by the destructor; null: refused
    std::string m_makeError;        // why m_handle is null
    // Written by the library's callbacks on Run's thread, read by Run.
    bool m_accepted = false;  // the broker accepted this connection
    std::string m_refusal;    // why the broker refused it, or a TLS error the library logged
    std::atomic<bool> m_interrupted{false};
};

}  // namespace tarvo::sources::mqtt
