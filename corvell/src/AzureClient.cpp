/*
 * Turns the rows of an open batch into HTTP posts to a Service Bus queue or an Event Hub. Begin
 * checks the format, connection string and entity, finds or creates a cached Target for them and
 * opens m_rows. Add appends rows within a per-row message bound and a per-batch byte bound. Send
 * cuts the batch into messages by size and posts them, while SendOne posts the whole batch as one
 * message with the caller's id. Each Target keeps its HTTP connection, its SAS token and the
 * message sizes the service accepted or refused, and later cuts use those sizes. Keys and
 * signatures are handed to m_log as they appear, and the shared m_cancel flag is passed to every
 * transport and to every retry wait.
 */
#include "private/AzureClient.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <deque>

#include "private/Sas.h"
#include "private/Utf.h"

namespace corvell {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Byte-wise comparison after std::tolower, with lengths compared first. The cast to unsigned char
// keeps bytes above 127 inside tolower's allowed range. Begin uses it to match an entity name
// against EntityPath.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The sig value of a ready "SharedAccessSignature sr=..&sig=..&se=.." token.
std::string SignatureOf(const std::string& token) {
    // Takes the text from just after "sig=" up to the next '&' or the end: "sr=x&sig=abc&se=9"
    // gives "abc". It gives an empty string when no "sig=" is present.
    const auto start = token.find("sig=");
    if (start == std::string::npos) return {};
    const auto end = token.find('&', start);
    return token.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4);
}

}  // namespace

std::int64_t ClientClock::UnixSeconds() { return std::time(nullptr); }

// The wait goes through the cancel flag rather than a plain sleep, so SendMessage's retry pauses
// are tied to m_cancel.
void ClientClock::Sleep(milliseconds wait, CancelFlag& cancel) { cancel.WaitFor(wait); }

// One destination, owned by m_targets and shared by every batch that names the same connection
// text, entity and kind.
struct AzureClient::Target {
    ConnectionString connection;
    std::string entity;
    bool eventHub = false;
    std::string name;         // "namespace/entity", for log records
    std::string resourceUri;  // what a token is signed for
    std::string url;          // where messages are posted
    std::unique_ptr<HttpConnection> http;
    std::string token;
    // Token checks this against the clock to decide when to make a new token.
    std::int64_t tokenExpiry = 0;  // seconds since 1970; 0: none made yet
    std::uint64_t id = 0;          // names its signatures in the log's masks
    // What the service said about sizes: the smallest message it refused as
    // too large (0: none yet) and the largest it accepted. Later messages are
    // cut below the refused size, so a target with a lower limit than
    // configured costs refused requests once, not in every batch.
    std::size_t refusedBytes = 0;
    std::size_t acceptedBytes = 0;

    // Keeps the largest accepted size. A pass at or above the refused size means the service's
    // limit went up, so the refusal is forgotten. With refused 1000 and a pass of 1200,
    // MessageLimit returns m_maxMessageBytes again.
    void Accepted(std::size_t bytes) {
        acceptedBytes = std::max(acceptedBytes, bytes);
        if (refusedBytes != 0 && bytes >= refusedBytes) refusedBytes = 0;  // the limit was raised
    }
    // Keeps the smallest refused size. An accepted size at or above it is now stale, so it is
    // dropped. With accepted 900 and a refusal of 800, acceptedBytes becomes 0 and the limit falls
    // to 400.
    void TooLarge(std::size_t bytes) {
        if (refusedBytes == 0 || bytes < refusedBytes) refusedBytes = bytes;
        if (acceptedBytes >= bytes) acceptedBytes = 0;  // the limit was lowered
    }

    // Wipes the token and key bytes with OPENSSL_cleanse before the strings release their memory.
    ~Target() {
        if (!token.empty()) OPENSSL_cleanse(token.data(), token.size());
        if (!connection.key.empty()) OPENSSL_cleanse(connection.key.data(), connection.key.size());
    }
};

// Falls back to the real clock when no clock is given. It registers the proxy password as a secret
// before any request can log it.
AzureClient::AzureClient(ILogger* logger, ProxySettings proxy, ClientOptions options)
    : m_log(logger), m_proxy(std::move(proxy)), m_options(std::move(options)),
      m_backoff(m_options.firstBackoff, m_options.maxBackoff) {
    if (!m_options.clock) m_options.clock = std::make_shared<ClientClock>();
    m_log.AddSecret(m_proxy.password);
}

AzureClient::~AzureClient() = default;

// Returns the cached target for the key, or builds one. Begin clears m_current before calling it,
// so clearing the map never leaves the client holding a removed target.
AzureClient::Target* AzureClient::FindOrAddTarget(const std::string& connectionText, ConnectionString connection,
                                                  const std::string& entity, bool eventHub) {
    // Newlines separate the parts, so "A" + "\nq\nSB" never collides with another
    // connection/entity pair. The suffix keeps a queue and an Event Hub of the same name apart.
    const std::string key = connectionText + '\n' + entity + (eventHub ? "\nEH" : "\nSB");
    if (const auto it = m_targets.find(key); it != m_targets.end()) return it->second.get();
    // Targets come from a fixed list of connections; a bound guards against a caller that varies them.
    if (m_targets.size() >= 64) {
        // Every cached target is dropped at once, and its signatures are removed from the log's
        // masks first.
        for (const auto& [text, old] : m_targets) m_log.DropSignatures(old->id);
        m_targets.clear();
    }

    auto target = std::make_unique<Target>();
    target->connection = std::move(connection);
    target->entity = entity;
    target->eventHub = eventHub;
    target->id = m_nextTargetId++;
    const ConnectionString& c = target->connection;
    target->name = c.NamespaceName() + "/" + Shorten(entity);
    const std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
    target->resourceUri = std::string(c.emulator ? "http://" : "https://") + host +
                          (c.port ? ":" + std::to_string(c.port) : "") + "/" + entity;
    target->url = target->resourceUri + "/messages?timeout=60" + (eventHub ? "&api-version=2014-01" : "");
    // The transport points at the client's own proxy settings and cancel flag, so every target
    // sees the same cancel.
    TransportSettings transport;
    transport.proxy = &m_proxy;
    transport.plainHttp = c.emulator;
    transport.caFile = m_options.caFile;
    transport.cancel = &m_cancel;
    target->http = std::make_unique<HttpConnection>(std::move(transport));
    // The key and any given shared signature are registered for masking, and the signature is also
    // filed under the target's id so DropSignatures can remove it.
    m_log.AddSecret(c.key);
    m_log.AddSecret(c.sharedSignature);
    m_log.AddSignature(target->id, SignatureOf(c.sharedSignature));
    Target* result = target.get();
    m_targets.emplace(key, std::move(target));
    return result;
}

bool AzureClient::Begin(std::u16string_view connectionString, std::u16string_view entityName, bool eventHub,
                        int format) {
    // Any batch still open is thrown away first. A failed Begin therefore leaves no batch, and the
    // next Add reports that none is open.
    if (m_rows) m_log.Info("A batch that was not sent is discarded");
    m_rows.reset();
    m_current = nullptr;

    if (format < 0 || format > 2) {
        m_log.Error("Azure batch not opened: unknown format code " + std::to_string(format) +
                    " (0 XML, 1 JSON, 2 BOND)");
        return false;
    }
    const std::string text = ToUtf8(connectionString);
    std::string error;
    auto connection = ParseConnectionString(text, error);
    if (!connection) {
        m_log.Error("Azure batch not opened: the connection string is not valid: " +
                    Shorten(error, 4 * kMaxQuotedChars));
        return false;
    }
    std::string entity = ToUtf8(entityName);
    const std::string where = "namespace " + connection->NamespaceName();
    // An empty entity means the connection string's EntityPath is used. A given entity must equal
    // EntityPath, ignoring case.
    if (entity.empty()) {
        entity = connection->entityPath;
    } else if (!connection->entityPath.empty() && !EqualIgnoringCase(entity, connection->entityPath)) {
        m_log.Error("Azure batch not opened for " + where + ": the " + (eventHub ? "Event Hub" : "queue") + " name '" +
                    Shorten(entity) + "' differs from the connection string's EntityPath '" +
                    Shorten(connection->entityPath) + "'");
        return false;
    }
    if (entity.empty()) {
        m_log.Error("Azure batch not opened for " + where + ": no " + (eventHub ? "Event Hub" : "queue") +
                    " name, and the connection string has no EntityPath");
        return false;
    }
    if (!IsValidEntityName(entity)) {
        m_log.Error("Azure batch not opened for " + where + ": '" + Shorten(entity) +
                    "' is not a valid entity name (letters, digits, . - _ and /, at most 260)");
        return false;
    }
    Target* target = FindOrAddTarget(text, std::move(*connection), entity, eventHub);
    // The target stays cached even when its handle failed. Only this batch is refused.
    if (!target->http->IsValid()) {
        m_log.Error("Azure batch not opened for " + target->name + ": libcurl could not create a handle");
        return false;
    }
    m_current = target;
    m_rows.emplace(static_cast<Format>(format));
    const std::size_t limit = eventHub ? m_options.eventHubMessageBytes : m_options.serviceBusMessageBytes;
    // Reserves headroom for the rest of the request. A limit of 262144 with headroom 8192 gives
    // 253952. A limit of 10000 with headroom 8000 is not more than 16000, so the cap becomes 5000.
    m_maxMessageBytes = limit > m_options.headroomBytes * 2 ? limit - m_options.headroomBytes : limit / 2;
    return true;
}

// Requires an open batch. The row is copied so its time can be normalized.
bool AzureClient::Add(const Row& input) {
    if (!m_rows) {
        m_log.Error("Azure row not added: no batch is open");
        return false;
    }
    Row row = input;
    // Milliseconds past a whole second carry into the seconds.
    row.time += row.milliseconds / 1000;
    row.milliseconds = static_cast<std::uint16_t>(row.milliseconds % 1000);
    // The cap is checked before adding. At 990 of 1000 bytes, a 50-byte row is still taken (1040),
    // and only the next row is refused.
    if (m_rows->TotalRowBytes() >= m_options.maxBatchBytes) {
        m_log.Error("Azure row not added for " + m_current->name + ": the batch holds " +
                    std::to_string(m_rows->TotalRowBytes()) + " bytes already");
        return false;
    }
    // The row is added, then measured as a message of its own. One that cannot fit even alone is
    // taken back out. This check uses m_maxMessageBytes, not the size learned from the target.
    const std::size_t bytes = m_rows->Add(row);
    if (m_rows->SingleRowMessageSize(bytes) > m_maxMessageBytes) {
        m_rows->RemoveLast();
        m_log.Error("Azure row not added for " + m_current->name + ": variable '" + Shorten(ToUtf8(row.variable)) +
                    "' needs " + std::to_string(bytes) + " bytes, more than a message may hold (" +
                    std::to_string(m_maxMessageBytes) + ")");
        return false;
    }
    return true;
}

// A given shared signature is used as is. Otherwise a new token is made when one is asked for,
// none exists, or expiry is within tokenRenewBefore. With a validity of 3600 and a renewal margin
// of 300, a token made at 1000 expires at 4600 and is replaced from 4300 on. The returned
// reference stays valid until the next renewal.
const std::string& AzureClient::Token(Target& target, bool renew) {
    const ConnectionString& c = target.connection;
    if (!c.sharedSignature.empty()) return c.sharedSignature;  // given whole, cannot be renewed
    const std::int64_t now = m_options.clock->UnixSeconds();
    if (renew || target.token.empty() || now >= target.tokenExpiry - m_options.tokenRenewBefore.count()) {
        const std::int64_t expiry = now + m_options.tokenValidity.count();
        SasToken token = MakeSasToken(target.resourceUri, c.keyName, c.key, expiry);
        ++m_lastSend.tokens;
        m_log.AddSignature(target.id, token.signature);
        // The old token is wiped before its buffer is reused by the move.
        if (!target.token.empty()) OPENSSL_cleanse(target.token.data(), target.token.size());
        target.token = std::move(token.token);
        target.tokenExpiry = expiry;
    }
    return target.token;
}

std::string AzureClient::Describe(const HttpResponse& response) const {
    // Status 0 means no HTTP answer came, so the transport's own error text is reported instead.
    if (response.status == 0) {
        return (response.tlsFailure ? "TLS failure: " : "transport error: ") + m_log.Quote(response.transportError);
    }
    std::string text = "HTTP " + std::to_string(response.status);
    const std::string detail = ServiceErrorText(response);
    if (!detail.empty()) text += " (" + m_log.Quote(detail) + ")";
    return text;
}

std::string AzureClient::TargetName() const {
    return m_current->name + (m_current->eventHub ? " (Event Hub)" : " (queue)");
}

void AzureClient::ReportError(std::string_view text) { m_log.Error(Shorten(text, 4 * kMaxQuotedChars)); }

// Example: refused 1000 and nothing accepted gives min(cap, 500). If 700 has since passed, it
// gives 700. The result is never below 1.
std::size_t AzureClient::MessageLimit(const Target& target) const {
    if (target.refusedBytes == 0) return m_maxMessageBytes;
    // Below the refused size: what is known to pass, or half the refused size
    // while nothing that large has passed yet (as halving the message would).
    const std::size_t learned = std::max(target.acceptedBytes, target.refusedBytes / 2);
    return std::max<std::size_t>(1, std::min(m_maxMessageBytes, learned));
}

// Posts rows [first, last) as one message, retrying until accepted, refused or out of time. Each
// loop checks cancel and the deadline, then rebuilds the headers so a renewed token is used.
AzureClient::MessageOutcome AzureClient::SendMessage(std::size_t first, std::size_t last, Clock::time_point deadline,
                                                     const std::string* givenId,
                                                     const std::vector<std::string>* properties) {
    Target& target = *m_current;
    const std::string body = m_rows->Compose(first, last);
    const std::size_t rows = last - first;
    // A retried message keeps its id, so duplicate detection can drop a copy that did arrive.
    const std::string messageId = givenId ? *givenId : NewUuid();
    bool renewed = false;
    int attempt = 0;
    while (true) {
        if (m_cancel.IsSet()) return {MessageResult::Failed, "the send was cancelled"};
        const auto remaining = duration_cast<milliseconds>(deadline - m_options.clock->Now());
        if (remaining <= milliseconds(0)) {
            return {MessageResult::Failed,
                    "the send time bound of " + std::to_string(m_options.sendBudget.count()) + " ms ran out"};
        }
        std::vector<std::string> headers = {
            "Authorization: " + Token(target, false),
            std::string("Content-Type: ") + m_rows->ContentType(),
            "BrokerProperties: {\"MessageId\":\"" + messageId + "\"}",
            std::string("Format: \"") + m_rows->FormatName() + "\"",
            "RowCount: " + std::to_string(rows),
            "x-ms-retrypolicy: NoRetry",
        };
        if (properties) headers.insert(headers.end(), properties->begin(), properties->end());
        ++m_lastSend.requests;
        // Both timeouts are cut to the time left, so a single request cannot outlast the send
        // bound.
        const HttpResponse response = target.http->Post(target.url, headers, body,
                                                        std::min(m_options.requestTimeout, remaining),
                                                        std::min(m_options.connectTimeout, remaining));
        const Outcome outcome = Classify(response);
        // A cancel during the request turns any answer other than an acceptance into "cancelled".
        // An acceptance still counts.
        if (outcome != Outcome::Accepted && m_cancel.IsSet()) return {MessageResult::Failed, "the send was cancelled"};
        switch (outcome) {
        case Outcome::Accepted:
            ++m_lastSend.messages;
            m_lastSend.bytes += body.size();
            target.Accepted(body.size());
            return {MessageResult::Accepted, {}};
        case Outcome::TooLarge:
            target.TooLarge(body.size());
            m_log.Info("Azure " + target.name + " refused a message of " + std::to_string(body.size()) + " bytes (" +
                       std::to_string(rows) + " rows) as too large (" + Describe(response) +
                       "); messages to it are cut to " + std::to_string(MessageLimit(target)) + " bytes from now on");
            return {MessageResult::TooLarge, Describe(response)};
        case Outcome::Unauthorized:
            // Only one renewal is tried per message, and none when the token came whole from the
            // connection string. The continue does not use up a retry.
            if (renewed || !target.connection.sharedSignature.empty()) {
                return {MessageResult::Failed, Describe(response)};
            }
            renewed = true;
            Token(target, true);
            m_log.Info("Azure " + target.name + " refused the token; retrying once with a new one");
            continue;
        case Outcome::Permanent:
            // A malformed message concerns that message only; every other
            // refusal (403, 404, 410, TLS, ...) concerns the target.
            return {response.status == 400 ? MessageResult::Refused : MessageResult::Failed, Describe(response)};
        case Outcome::Transient: break;
        }
        const auto asked = RetryAfter(response);
        // With maxRetries 3, attempts 0 to 3 make four requests, and the message reads "after 4
        // attempts". The service's Retry-After is kept only when retries run out.
        if (attempt >= m_options.maxRetries) {
            m_lastRetryAfter = asked;
            return {MessageResult::Failed, Describe(response) + " after " + std::to_string(attempt + 1) + " attempts"};
        }
        // The service's Retry-After wins over the backoff. A wait that would reach the deadline
        // ends the send now instead of sleeping.
        const milliseconds wait = asked ? *asked : m_backoff.Delay(attempt);
        if (m_options.clock->Now() + wait >= deadline) {
            return {MessageResult::Failed, Describe(response) + "; waiting " + std::to_string(wait.count()) +
                                               " ms more would pass the send time bound of " +
                                               std::to_string(m_options.sendBudget.count()) + " ms"};
        }
        ++attempt;
        m_log.Info("Azure " + target.name + ": " + Describe(response) + "; retry " + std::to_string(attempt) + " of " +
                   std::to_string(m_options.maxRetries) + " in " + std::to_string(wait.count()) + " ms");
        m_options.clock->Sleep(wait, m_cancel);
    }
}

// The size of the whole open batch as one message, or 0 with no batch or no rows.
std::size_t AzureClient::OpenMessageSize() const {
    return m_rows && m_rows->Count() > 0 ? m_rows->MessageSize(0, m_rows->Count()) : 0;
}

// Sends the whole batch as a single message under the caller's id and extra headers, with no
// cutting. Discard is called on every path after the message and on the empty path. A too-large
// answer is passed back rather than retried smaller.
AzureClient::OneResult AzureClient::SendOne(const std::string& messageId, const std::vector<std::string>& properties,
                                            std::string& reason, std::optional<milliseconds>* retryAfter) {
    m_lastSend = SendStats{};
    reason.clear();
    m_lastRetryAfter.reset();
    if (!m_rows || m_rows->Count() == 0) {
        reason = "no rows to send";
        Discard();
        return OneResult::Refused;
    }
    const std::size_t count = m_rows->Count();
    const auto outcome = SendMessage(0, count, m_options.clock->Now() + m_options.sendBudget, &messageId, &properties);
    Discard();
    reason = outcome.reason;
    if (retryAfter) *retryAfter = m_lastRetryAfter;
    switch (outcome.result) {
    case MessageResult::Accepted: m_lastSend.rows = count; return OneResult::Accepted;
    case MessageResult::TooLarge: return OneResult::TooLarge;
    case MessageResult::Refused: return OneResult::Refused;
    case MessageResult::Failed: break;
    }
    return OneResult::Failed;
}

// Sends the batch as greedy cuts and then closes it, sent or not. Rows in refused messages are
// skipped. A failed message stops the send, and every row from it on counts as unsent.
bool AzureClient::Send() {
    m_lastSend = SendStats{};
    if (!m_rows) {
        m_log.Error("Azure send failed: no batch is open");
        return false;
    }
    const auto start = m_options.clock->Now();
    const auto deadline = start + m_options.sendBudget;
    const std::size_t count = m_rows->Count();

    std::size_t refusedRows = 0, refusedMessages = 0;
    std::string refusal;  // why the first refused message was refused
    std::size_t unsentRows = 0;
    std::string stop;             // why the send ended before the last row
    std::size_t maxRows = count;  // after a too-large answer: fewer rows than that message held
    for (std::size_t first = 0; first < count;) {
        // Greedy cut: as many rows as the target's size limit allows, at least one.
        const std::size_t limit = MessageLimit(*m_current);
        std::size_t last = first + 1;
        while (last < count && last - first < maxRows && m_rows->MessageSize(first, last + 1) <= limit) ++last;
        const std::size_t rows = last - first;
        MessageOutcome outcome = SendMessage(first, last, deadline);
        // One row that is too large cannot be cut further, so it is treated as refused and
        // skipped.
        if (outcome.result == MessageResult::TooLarge && rows == 1) {
            outcome.result = MessageResult::Refused;
            outcome.reason = "a single row is too large for the service: " + outcome.reason;
        }
        // maxRows holds only for the next attempt after a too-large answer. With 10 rows refused
        // as too large, the next cut takes at most 9 rows and also fits the target's lowered
        // MessageLimit.
        maxRows = count;
        switch (outcome.result) {
        case MessageResult::Accepted:
            m_lastSend.rows += rows;
            first = last;
            break;
        case MessageResult::TooLarge:
            maxRows = rows - 1;  // cut again, below the refused size
            break;
        case MessageResult::Refused:
            ++refusedMessages;
            refusedRows += rows;
            if (refusal.empty()) refusal = outcome.reason;
            first = last;
            m_log.Info("Azure " + TargetName() + " refused a message of " + std::to_string(rows) + " rows (" +
                       outcome.reason + "); " + std::to_string(m_lastSend.rows) + " rows delivered so far, " +
                       std::to_string(count - first) + " still to send");
            break;
        case MessageResult::Failed:
            unsentRows = count - first;
            stop = outcome.reason;
            first = count;
            break;
        }
    }
    // Example text: "failed for 3 of 10 rows (7 delivered): 3 rows in 1 message refused (HTTP 400
    // ...)".
    const std::size_t failed = refusedRows + unsentRows;
    if (failed > 0) {
        std::string text = "Azure send to " + TargetName() + " failed for " + std::to_string(failed) + " of " +
                           std::to_string(count) + " rows (" + std::to_string(m_lastSend.rows) + " delivered): ";
        if (refusedRows > 0) {
            text += std::to_string(refusedRows) + " rows in " + std::to_string(refusedMessages) +
                    (refusedMessages == 1 ? " message" : " messages") + " refused (" + refusal + ")";
            if (unsentRows > 0) text += "; ";
        }
        if (unsentRows > 0) text += std::to_string(unsentRows) + " rows not sent: " + stop;
        m_log.Error(text);
    } else if (m_log.InfoEnabled()) {
        m_log.Info("Azure " + m_current->name + ": sent " + std::to_string(m_lastSend.rows) + " rows in " +
                   std::to_string(m_lastSend.messages) + " messages (" + std::to_string(m_lastSend.bytes) + " bytes, " +
                   std::to_string(m_lastSend.requests) + " requests) in " +
                   std::to_string(duration_cast<milliseconds>(m_options.clock->Now() - start).count()) + " ms");
    }
    m_rows.reset();  // the batch is closed, sent or not
    return failed == 0;
}

}  // namespace corvell
