/*
 * Wraps one libmosquitto handle: parses broker URLs, builds and configures the handle in the
 * constructor, and drives connection, reconnection and the network loop in Run on the caller's
 * thread. The static callbacks get the Client back through the handle's user pointer and write
 * m_accepted and m_refusal, which Run reads after each connection attempt to word the failure it
 * reports. A handle that could not be made or configured is left null with m_makeError, and Run
 * then returns false at once. Interrupt only sets an atomic flag that Run's loop checks between
 * network waits.
 */
#include "sources/mqtt/Client.h"

#include "sources/Source.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace tarvo::sources::mqtt {

namespace {

// The longest a network wait lasts before Run looks at its stop flags again.
constexpr int kNetworkWaitMs = 100;

// mosquitto_lib_init is called once per process, however many clients are built, and from
// whichever thread builds the first one.
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ErrorText(int rc) {
    // MOSQ_ERR_ERRNO means the library's failure is a system error held in errno.
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

bool ParseBrokerUrl(const std::string& url, BrokerSettings* settings, std::string* reason) {
    std::string rest;
    // rfind with position 0 only matches at the start, so it tests the prefix.
    if (url.rfind("mqtt://", 0) == 0) {
        settings->tls = false;
        settings->port = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        settings->tls = true;
        settings->port = 8883;
        rest = url.substr(8);
    } else {
        *reason = "must start with mqtt:// or mqtts://";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            *reason = "an IPv6 address needs its closing ']'";
            return false;
        }
        settings->host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                *reason = "only a port may follow the host";
                return false;
            }
            port = rest.substr(close + 2);
            if (port.empty()) {
                *reason = "an empty port";
                return false;
            }
        }
    } else {
        const size_t colon = rest.find(':');
        settings->host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                *reason = "an empty port";
                return false;
            }
        }
    }
    if (settings->host.empty() || settings->host.find_first_of("/?#@ ") != std::string::npos) {
        *reason = "needs a host name or address (no path, user or query)";
        return false;
    }
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
            std::stoi(port) > 65535) {
            *reason = "the port must be 1 to 65535";
            return false;
        }
        settings->port = std::stoi(port);
    }
    return true;
}

Client::Client(BrokerSettings settings, std::vector<std::string> filters, ClientEvents events)
    : m_settings(std::move(settings)), m_filters(std::move(filters)), m_events(std::move(events)) {
    InitLibrary();
    // An empty client id passes null, so the library makes one; the library refuses that with a
    // persistent session, which the error below explains.
    m_handle = mosquitto_new(m_settings.clientId.empty() ? nullptr : m_settings.clientId.c_str(),
                             m_settings.cleanSession, this);
    if (!m_handle) {
        m_makeError = m_settings.clientId.empty() && !m_settings.cleanSession
                          ? "a persistent session (clean_session false) needs a client_id"
                          : "the MQTT client could not be made: " + std::string(std::strerror(errno));
        return;
    }
    // Protocol 3.1.1 is set before any connection is attempted.
    mosquitto_int_option(m_handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_handle, &Client::OnConnect);
    mosquitto_message_callback_set(m_handle, &Client::OnMessage);
    mosquitto_log_callback_set(m_handle, &Client::OnLog);
    int rc = MOSQ_ERR_SUCCESS;
    if (!m_settings.user.empty())
        rc = mosquitto_username_pw_set(m_handle, m_settings.user.c_str(),
                                       m_settings.password.empty() ? nullptr : m_settings.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && m_settings.tls) {
        // With no CA file, the authorities are taken from the directory /etc/ssl/certs instead.
        rc = mosquitto_tls_set(m_handle, m_settings.caFile.empty() ? nullptr : m_settings.caFile.c_str(),
                               m_settings.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                               m_settings.certFile.empty() ? nullptr : m_settings.certFile.c_str(),
                               m_settings.keyFile.empty() ? nullptr : m_settings.keyFile.c_str(), nullptr);
        // The broker's certificate is checked, its host name included.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m_handle, 1, nullptr, nullptr);
        // Not insecure: the host name in the broker's certificate must match.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m_handle, false);
    }
    // On any refused setting the handle is destroyed and nulled, so Run reports m_makeError
    // instead of connecting.
    if (rc != MOSQ_ERR_SUCCESS) {
        m_makeError = "the MQTT client refused its settings: " + ErrorText(rc);
        mosquitto_destroy(m_handle);
        m_handle = nullptr;
    }
}

Client::~Client() {
    if (m_handle) mosquitto_destroy(m_handle);
}

// Only a flag: the library's calls on a connection that Run's thread is
// serving are not safe from another thread (a disconnect may close the socket
// under Run's read), so Run looks at the flag after every network wait.
void Client::Interrupt() { m_interrupted = true; }

bool Client::Run(const std::function<bool()>& stopping, const std::function<bool(std::chrono::milliseconds)>& wait,
                 std::string* error) {
    if (!m_handle) {
        *error = m_makeError;
        return false;
    }
    // One backoff serves the whole run; it is reset only after the broker accepted a connection.
    Backoff backoff;
    bool first = true;
    while (!stopping()) {
        m_accepted = false;
        m_refusal.clear();
        int rc =
            first ? mosquitto_connect_async(m_handle, m_settings.host.c_str(), m_settings.port, m_settings.keepAliveS)
                  : mosquitto_reconnect_async(m_handle);
        // Stays true until connect_async succeeds once; later attempts use
        // mosquitto_reconnect_async, which reuses the host, port and keep-alive given then.
        first = rc != MOSQ_ERR_SUCCESS && first;
        if (rc == MOSQ_ERR_SUCCESS) {
            // The library waits on the socket for at most the time-out, short
            // enough that a stop or an interrupt is seen at once.
            while (!stopping() && !m_interrupted &&
                   (rc = mosquitto_loop(m_handle, kNetworkWaitMs, 1)) == MOSQ_ERR_SUCCESS) {
                if (m_events.idle) m_events.idle();
            }
        }
        // Called again after the loop ends, so messages of the last network wait are handed on
        // before a failure or stop is reported.
        if (m_events.idle) m_events.idle();
        // A stop or an interrupt ends Run without reporting a failure.
        if (stopping() || m_interrupted) break;
        if (m_accepted) backoff.Reset();
        // A broker refusal or logged TLS error wins over the library's return code; a connection
        // that was accepted and then dropped reads "connection lost: ..." instead.
        std::string reason = !m_refusal.empty() ? m_refusal : ErrorText(rc);
        if (m_accepted && m_refusal.empty()) reason = "connection lost: " + reason;
        m_events.failed(reason);
        // A false from wait means the source stops during the delay.
        if (!wait(backoff.Next())) break;
    }
    mosquitto_disconnect(m_handle);
    return true;
}

void Client::OnConnect(mosquitto* handle, void* self, int rc) {
    auto* client = static_cast<Client*>(self);
    // A nonzero rc is the broker's refusal; disconnecting makes mosquitto_loop return an error, so
    // Run's inner loop ends and reports m_refusal.
    if (rc != 0) {
        client->m_refusal = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
        mosquitto_disconnect(handle);
        return;
    }
    client->m_accepted = true;
    // Subscribing here, on every accepted connection, renews the subscriptions after each
    // reconnection.
    for (const std::string& filter : client->m_filters)
        mosquitto_subscribe(handle, nullptr, filter.c_str(), client->m_settings.qos);
    client->m_events.connected();
}

void Client::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<Client*>(self);
    // A negative length is treated as 0, so the view never gets a huge size from the conversion to
    // size_t.
    client->m_events.message(message->topic, std::string_view(static_cast<const char*>(message->payload),
                                                              static_cast<size_t>(std::max(message->payloadlen, 0))));
}

void Client::OnLog(mosquitto*, void* self, int level, const char* text) {
    // The library names TLS failures (an untrusted certificate, a wrong host)
    // only in its log.
    auto* client = static_cast<Client*>(self);
    // Only the first logged error is kept, and only while no refusal is recorded yet.
    if (level == MOSQ_LOG_ERR && client->m_refusal.empty() && text) client->m_refusal = text;
}

}  // namespace tarvo::sources::mqtt
