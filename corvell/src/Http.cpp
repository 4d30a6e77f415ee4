/*
 * Sends one HTTP(S) POST per call through a libcurl handle that each HttpConnection creates once
 * and reuses. Post sets every option anew on each call: the callbacks fill an HttpResponse with
 * the status, lower-cased headers and at most 16 KiB of body, an optional atomic flag can abort
 * the transfer, and the proxy settings decide the route. A failed transfer leaves status 0 with an
 * error text and marks certificate or TLS errors. The ProxySettings destructor wipes the proxy
 * password.
 */
#include "private/Http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace corvell {

namespace {

// Body bytes past this cap are accepted but dropped, so a large error page cannot grow the
// response without limit.
constexpr std::size_t kMaxBodyKept = 16 * 1024;

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<HttpResponse*>(user);
    const size_t bytes = size * count;
    // Example: with 16380 bytes kept and a 100-byte chunk, room is 4. Only 4 bytes are appended,
    // but all 100 are reported as taken so libcurl does not abort the transfer.
    const size_t room = kMaxBodyKept - std::min(kMaxBodyKept, response->body.size());
    response->body.append(data, std::min(room, bytes));
    return bytes;
}

// Each call gets one header line. A later header with the same name replaces the earlier one.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<HttpResponse*>(user);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        response->headers.clear();  // a new answer (after 100 Continue or a proxy's 407)
        return bytes;
    }
    // Lines without a colon, such as the blank line ending the headers, are skipped.
    const auto colon = line.find(':');
    if (colon == std::string::npos) return bytes;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    response->headers[name] = value;
    return bytes;
}

// These are the libcurl codes reported as tlsFailure, so callers can tell certificate and
// handshake problems from other network errors.
bool IsTlsFailure(CURLcode code) {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
           code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER || code == CURLE_SSL_ISSUER_ERROR ||
           code == CURLE_SSL_PINNEDPUBKEYNOTMATCH || code == CURLE_SSL_INVALIDCERTSTATUS ||
           code == CURLE_SSL_CONNECT_ERROR;
}

// Frees the list when Post returns, after the handle's pointer to it has been cleared.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

// Overwrites the password bytes in place before the string releases its memory.
ProxySettings::~ProxySettings() {
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

// If init fails, m_curl stays null and each Post returns a transport error without sending
// anything.
HttpConnection::HttpConnection(TransportSettings settings) : m_settings(std::move(settings)) {
    m_curl = curl_easy_init();
}

HttpConnection::~HttpConnection() {
    if (m_curl) curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

namespace {

// Ends a transfer once its cancel flag is set.
int OnProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

}  // namespace

// Options persist on the reused handle, so each one this call depends on is set again here.
HttpResponse HttpConnection::Post(const std::string& url, const std::vector<std::string>& headers,
                                  const std::string& body, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds connectTimeout) {
    HttpResponse response;
    auto* curl = static_cast<CURL*>(m_curl);
    if (!curl) {
        response.transportError = "libcurl could not create a handle";
        return response;
    }
    HeaderList list;
    for (const auto& header : headers) list.list = curl_slist_append(list.list, header.c_str());
    list.list = curl_slist_append(list.list, "Expect:");  // send the body at once, no 100-continue round trip

    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only https is allowed unless plainHttp is set.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, m_settings.plainHttp ? "http" : "https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed; its 3xx status comes back to the caller.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list);
    // A timeout of 0 would mean no limit in libcurl. It is raised to 1 ms, so a zero value times
    // out almost at once instead of waiting forever.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout.count())));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, connectTimeout.count())));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // Certificates are always checked; nothing here can turn that off.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!m_settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_settings.caFile.c_str());

    const ProxySettings* proxy = m_settings.proxy;
    if (proxy && !proxy->address.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy->address.c_str());
        // An empty list also overrides any no_proxy setting from the environment.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");  // the configured proxy serves every host
        if (!proxy->user.empty()) {
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
            // libcurl picks whichever method the proxy offers. AllowBasicProxy elsewhere changes
            // allowBasic in these settings.
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        }
    } else if (m_settings.plainHttp) {
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // a loopback emulator is never reached through a proxy
    }

    if (m_settings.cancel) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, m_settings.cancel);
    }
    const CURLcode code = curl_easy_perform(curl);
    response.curlCode = static_cast<int>(code);
    if (code == CURLE_OK) {
        // The HTTP status is read only after a completed transfer. Any status, even 500, counts as
        // transport success.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    } else {
        response.status = 0;
        response.tlsFailure = IsTlsFailure(code);
        // The handle's own error text is preferred because it is more specific than the generic
        // message for the code.
        response.transportError = errorText[0] ? errorText : curl_easy_strerror(code);
    }
    // The handle must not keep pointers into this call's header list and body.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    return response;
}

}  // namespace corvell
