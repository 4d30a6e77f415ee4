// Sending to azure-local, grouped by what can go wrong on the way.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <future>
#include <thread>

#include "private/AzureClient.h"
#include "AzureLocalProcess.h"
#include "foreign_server.h"
#include "RecordingLogger.h"
#include "child_process.h"
#include "private/Sas.h"

using namespace corvell;
using azurelocal::AzureLocalProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Time moved by hand: a pause moves the steady clock on at once and is noted,
// and the wall clock stands until a test moves it. Tokens it dates are
// checked by the receiver against the real clock, so it starts at the real time.
class ManualClock : public ClientClock {
public:
    // Returns the stored steady time, which only Sleep moves, so the client's deadlines advance
    // exactly by the pauses it asks for.
    std::chrono::steady_clock::time_point Now() override { return m_steady; }
    std::int64_t UnixSeconds() override { return m_unixSeconds; }
    // Does not wait and ignores the cancel flag: the pause is recorded and the steady time jumps
    // ahead by it, so a retry loop runs at full speed while its budget is still used up as if it
    // had slept. The wall clock is left as it is.
    void Sleep(milliseconds wait, CancelFlag&) override {
        m_pauses.push_back(wait);
        m_steady += wait;
    }
    // Moves only UnixSeconds, never the steady time, so token expiry can be pushed forward without
    // using any of a send's time budget.
    void AdvanceWallClock(std::chrono::seconds by) { m_unixSeconds += by.count(); }
    const std::vector<milliseconds>& Pauses() const { return m_pauses; }

private:
    std::chrono::steady_clock::time_point m_steady = std::chrono::steady_clock::now();
    std::int64_t m_unixSeconds = std::time(nullptr);
    // The pauses in the order Sleep got them. Nothing clears them, so a clock shared by several
    // sends in one test collects the pauses of all of them.
    std::vector<milliseconds> m_pauses;
};

// Short bounds for the loopback receiver: 5 s for a whole send, 2 s for each request, 1 s to
// connect, and a first retry pause of 50 ms. The retry tests work out their expected pauses and
// request counts from these numbers. Every other field keeps the ClientOptions default.
ClientOptions FastOptions() {
    ClientOptions o;
    o.sendBudget = milliseconds(5000);
    o.requestTimeout = milliseconds(2000);
    o.connectTimeout = milliseconds(1000);
    o.firstBackoff = milliseconds(50);
    return o;
}

// For handshakes, which under a sanitizer on a busy machine may take seconds.
ClientOptions PatientOptions() {
    ClientOptions o = FastOptions();
    // A chained assignment sets all three bounds to 20 s. The first backoff stays at the 50 ms
    // that FastOptions gave it.
    o.sendBudget = o.requestTimeout = o.connectTimeout = milliseconds(20000);
    return o;
}

// Uses EXPECT rather than ASSERT, so on failure it records the error and returns null. The caller
// has to check the pointer; the fixture's SetUp does this for the suite's shared server.
std::unique_ptr<AzureLocalProcess> StartServer(const QStringList& arguments = {}) {
    std::string error;
    auto server = AzureLocalProcess::Start(arguments, error);
    EXPECT_TRUE(server) << error;
    return server;
}

// One row as the tests describe it: UTF-16 strings, as the client's Row takes them, and a 64-bit
// status so values above 32 bits can be checked.
struct TestRow {
    std::u16string project, variable, text;
    double value = 0;
    bool isText = false;
    std::uint32_t time = 0;
    std::uint16_t ms = 0;
    std::uint64_t status = 0;
};

// Deterministic rows. Every fourth row (i % 4 == 3) is a text row, and its text holds characters
// that XML and JSON must escape. Every variable name holds a non-ASCII letter. For example, i = 2
// gives project "Line2", value 2 × 1.25 − 7 = −4.5, time 1700000002, ms 2, status (2 << 33) | 2.
// Because 1.25 is exact in binary, the values can be compared with exact equality.
std::vector<TestRow> MakeRows(std::size_t n) {
    std::vector<TestRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
        TestRow r;
        // Projects cycle through three names, so one batch carries several projects.
        r.project = u"Line" + QString::number(i % 3).toStdU16String();
        r.variable = u"Var\u00e9" + QString::number(i).toStdU16String();
        r.isText = i % 4 == 3;
        if (r.isText) r.text = u"text <&> \"" + QString::number(i).toStdU16String();
        // Text rows carry value 0, and ExpectArrived never compares it for them.
        r.value = r.isText ? 0 : static_cast<double>(i) * 1.25 - 7;
        r.time = 1700000000u + static_cast<std::uint32_t>(i);
        r.ms = static_cast<std::uint16_t>(i % 1000);
        // Puts i both above bit 32 and in the low bits. A status that lost its upper word, or got
        // its words swapped, would then differ from what was sent.
        r.status = (static_cast<std::uint64_t>(i) << 33) | i;
        rows.push_back(r);
    }
    return rows;
}

// Copies field by field. The test's ms becomes the client's milliseconds.
Row ToRow(const TestRow& t) {
    Row row;
    row.project = t.project;
    row.variable = t.variable;
    row.text = t.text;
    row.value = t.value;
    row.isText = t.isText;
    row.time = t.time;
    row.milliseconds = t.ms;
    row.status = t.status;
    return row;
}

// Converts the connection string and entity to UTF-16 through QString, then does Begin, one Add
// per row and Send. It returns false at the first refusal: rows after a refused Add are not added,
// and Send is not called, so the batch opened by Begin is left as it was.
bool SendRows(AzureClient& client, const std::string& connection, const std::string& entity, bool eventHub, int format,
              const std::vector<TestRow>& rows) {
    if (!client.Begin(QString::fromStdString(connection).toStdU16String(),
                      QString::fromStdString(entity).toStdU16String(), eventHub, format))
        return false;
    for (const auto& r : rows)
        if (!client.Add(ToRow(r))) return false;
    return client.Send();
}

// Compares the rows one by one in order, so it checks order as well as content. The size check is
// an ASSERT, so a size mismatch ends this helper before any indexing. Received strings are UTF-8,
// so each sent UTF-16 string is converted before it is compared.
void ExpectArrived(const std::vector<TestRow>& sent, const std::vector<azurelocal::ReceivedRow>& received,
                   const std::string& entity) {
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& got = received[i].row;
        const auto& want = sent[i];
        EXPECT_EQ(received[i].entity, entity);
        // Each received row must belong to a message that carries a nonempty message id.
        EXPECT_FALSE(received[i].messageId.empty());
        EXPECT_EQ(got.project, QString::fromStdU16String(want.project).toStdString());
        EXPECT_EQ(got.variable, QString::fromStdU16String(want.variable).toStdString());
        EXPECT_EQ(got.isText, want.isText);
        // The value is compared only for numeric rows and the text only for text rows, as each
        // row's type decides.
        if (want.isText) {
            EXPECT_EQ(got.text, QString::fromStdU16String(want.text).toStdString());
        } else {
            EXPECT_EQ(got.value, want.value);
        }
        EXPECT_EQ(got.time, want.time);
        EXPECT_EQ(got.milliseconds, want.ms);
        EXPECT_EQ(got.status, want.status);
    }
}

// Binding to port 0 on loopback makes the kernel pick a free port, and getsockname reads which one
// it picked. The socket is closed before the port is returned, so nothing listens there and a
// connect to it is refused.
int FreePortWithNothingListening() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A peer that takes the connection and the request and never answers: a
// listening socket of the kernel, with no server code behind it.
class SilentPeer {
public:
    // Binds port 0 and listens with a backlog of 4. If any step fails, m_port stays 0, and the
    // test checks Port() against 0 before it uses the peer.
    SilentPeer() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(m_listener, 4) == 0 && getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    // Closes the accepted connection, if one was taken, and then the listener.
    ~SilentPeer() {
        if (m_connection >= 0) close(m_connection);
        close(m_listener);
    }
    int Port() const { return m_port; }
    // Waits until a request's first bytes have arrived.
    bool WaitForRequest(int timeoutMs) {
        // Waits for a connection to be ready to accept. Without one before the timeout, it returns
        // false and nothing is accepted.
        pollfd listening{m_listener, POLLIN, 0};
        if (poll(&listening, 1, timeoutMs) != 1) return false;
        // Takes only one connection. After that the peer never reads from it and never writes to
        // it, so the client's request stays in flight.
        m_connection = accept(m_listener, nullptr, nullptr);
        pollfd reading{m_connection, POLLIN, 0};
        // The && skips the poll when accept failed. Otherwise it waits for the first bytes of the
        // request, so the caller knows the client is waiting for an answer.
        return m_connection >= 0 && poll(&reading, 1, timeoutMs) == 1;
    }

private:
    // -1 means not open. The destructor closes the connection only when it is open.
    int m_listener = -1;
    int m_connection = -1;
    int m_port = 0;
};

// The counts of a send's error record: failed, of total, delivered.
struct SendCounts {
    std::size_t failed = 0, total = 0, delivered = 0;
};
// Parses the summary phrase of a failed send. For example, "failed for 81 of 300 rows (219
// delivered)" gives failed 81, total 300, delivered 219. If the phrase is missing, or fewer than
// three numbers are read, the EXPECT fails and the counts keep whatever sscanf had filled in, the
// rest staying 0.
SendCounts CountsOf(const std::string& record) {
    SendCounts counts;
    const auto at = record.find("failed for ");
    const bool found = at != std::string::npos &&
                       std::sscanf(record.c_str() + at, "failed for %zu of %zu rows (%zu delivered)", &counts.failed,
                                   &counts.total, &counts.delivered) == 3;
    EXPECT_TRUE(found) << record;
    return counts;
}

// Rows with JSON bodies of about 100 bytes each, whose variable names can be
// matched in a body ("Row42," cannot be found inside "Row420,").
std::vector<TestRow> NumberedRows(std::size_t n) {
    std::vector<TestRow> rows = MakeRows(n);
    // The trailing comma ends each name, so a fault that matches one row's name matches only that
    // row. Every field other than the variable stays as MakeRows made it.
    for (std::size_t i = 0; i < n; ++i) rows[i].variable = u"Row" + QString::number(i).toStdU16String() + u",";
    return rows;
}

// A set, so it shows which rows arrived but not how often; a row that arrived twice still appears
// once.
std::set<std::string> ArrivedNames(const std::vector<azurelocal::ReceivedRow>& received) {
    std::set<std::string> names;
    for (const auto& r : received) names.insert(r.row.variable);
    return names;
}

// One receiver process serves the whole suite and is reset before each test. The logger is a
// member, so each test object gets an empty one, and TearDown checks every record that test made.
class SendTest : public ::testing::Test {
protected:
    // release moves ownership into the static raw pointer, and TearDownTestSuite deletes it. If
    // StartServer failed, the pointer is null and every SetUp stops at its first assertion.
    static void SetUpTestSuite() { s_server = StartServer().release(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_server);
        // Resets the receiver, so the rows and statistics a test checks come only from that test.
        ASSERT_TRUE(s_server->Reset());
    }
    void TearDown() override {
        // No record of any test may carry the key or a signature.
        const std::string all = logger.All();
        // The key must not appear anywhere in any record.
        EXPECT_EQ(all.find(AzureLocalProcess::kKey), std::string::npos) << all;
        // Searching again from at + 1 visits every "sig=". For example, "sig=***&se=1" passes and
        // "sig=abc" fails. A "sig=" with fewer than three characters after it gives a shorter
        // substring, which also fails.
        for (auto at = all.find("sig="); at != std::string::npos; at = all.find("sig=", at + 1))
            EXPECT_EQ(all.substr(at + 4, 3), "***") << all;
    }

    // Dereferences without a check; SetUp has already asserted that the pointer is set.
    AzureLocalProcess& server() { return *s_server; }

    static AzureLocalProcess* s_server;
    RecordingLogger logger;
};
// The static member's definition; it stays null until SetUpTestSuite runs.
AzureLocalProcess* SendTest::s_server = nullptr;

}  // namespace

// --- Rows arrive intact -------------------------------------------------------

TEST_F(SendTest, RowsArriveIntactInEveryFormatAndMode) {
    // One client is used for all six runs, so state kept from one batch must not spoil the next
    // format or mode.
    AzureClient client(&logger, {}, FastOptions());
    const auto rows = MakeRows(40);
    // Formats 0, 1 and 2 are expected to arrive labelled XML, JSON and BOND, as the array below
    // shows.
    for (const int format : {0, 1, 2}) {
        for (const bool eventHub : {false, true}) {
            // A reset inside the loop makes the message count and rows of each run stand alone.
            ASSERT_TRUE(server().Reset());
            // The queue name holds a dot, so a name with punctuation must reach the receiver
            // unchanged.
            const std::string entity = eventHub ? "hub-1" : "queue.1";
            ASSERT_TRUE(SendRows(client, server().ConnectionString(), entity, eventHub, format, rows)) << logger.All();
            const auto received = server().Rows();
            ExpectArrived(rows, received, entity);
            const char* formats[] = {"XML", "JSON", "BOND"};
            // ExpectArrived's size ASSERT only returns from the helper, so this guard keeps
            // received[0] from being read when nothing arrived.
            if (!received.empty()) {
                EXPECT_EQ(received[0].format, formats[format]);
            }
            // Forty rows are well under the default message size, so the client must put them all
            // in one message.
            EXPECT_EQ(server().Stats().messages, 1u) << "many rows go in one message";
            // LastSend reports the rows delivered by the most recent send.
            EXPECT_EQ(client.LastSend().rows, rows.size());
        }
    }
    EXPECT_TRUE(logger.Errors().empty()) << logger.All();
}

// The queue name can come from the connection string's EntityPath alone, or from both places when
// they agree. "SAME" against "same" is accepted, so the comparison is expected to ignore letter
// case.
TEST_F(SendTest, EntityComesFromEntityPathAndAMismatchIsRefused) {
    AzureClient client(&logger, {}, FastOptions());
    const auto rows = MakeRows(3);
    ASSERT_TRUE(SendRows(client, server().ConnectionString(";EntityPath=from-path"), "", false, 1, rows));
    ASSERT_TRUE(SendRows(client, server().ConnectionString(";EntityPath=same"), "SAME", false, 1, rows));
    const auto received = server().Rows();
    // Three rows from each of the two sends.
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received[0].entity, "from-path");

    // Different names refuse the Begin. The record quotes both names.
    EXPECT_FALSE(SendRows(client, server().ConnectionString(";EntityPath=one"), "other", false, 1, rows));
    ASSERT_EQ(logger.Errors().size(), 1u);
    EXPECT_NE(logger.Errors()[0].find("'other' differs from the connection string's EntityPath 'one'"),
              std::string::npos)
        << logger.Errors()[0];
    // A refused Begin leaves no batch, so Add and Send both fail without sending anything.
    EXPECT_FALSE(client.Add(ToRow(rows[0]))) << "no batch is open after a refused Begin";
    EXPECT_FALSE(client.Send());
    // No EntityPath and an empty entity name: Begin must fail, since there is no target.
    EXPECT_FALSE(SendRows(client, server().ConnectionString(), "", false, 1, rows)) << "no entity at all";
    // Only the two accepted sends made requests; none of the refused ones reached the receiver.
    EXPECT_EQ(server().Stats().requests, 2u);
}

// Loads the built shared library and drives it only through its exported C functions. RTLD_NOW
// resolves every symbol at load time, and RTLD_LOCAL keeps them out of the global namespace, so
// nothing here is served by the test binary's own copy of the client.
TEST_F(SendTest, LibraryExportsDriveTheWholeRoad) {
    const std::string path = azurelocal::BuildBinaryDir() + "/libCorvell.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(library) << dlerror();
    auto create = reinterpret_cast<PFN_CreateAzureInstance>(dlsym(library, "CreateAzureInstance"));
    auto destroy = reinterpret_cast<PFN_DestroyAzureInstance>(dlsym(library, "DestroyAzureInstance"));
    ASSERT_TRUE(create && destroy);
    // The three null arguments are accepted: an instance is created with only the logger.
    IAzureInstance* instance = create(&logger, nullptr, nullptr, nullptr);
    ASSERT_TRUE(instance);
    instance->Reserved1();  // harmless
    const std::u16string connection = QString::fromStdString(server().ConnectionString()).toStdU16String();

    // Both refusals are logged, the unparseable connection string and the unknown format, which
    // gives the two records counted below.
    EXPECT_FALSE(instance->BeginOnlineRows(u"Endpoint=nonsense", u"q", false, 1));
    EXPECT_FALSE(instance->BeginOnlineRows(connection.c_str(), u"q", false, 7)) << "unknown format";
    EXPECT_EQ(logger.Errors().size(), 2u);

    ASSERT_TRUE(instance->BeginOnlineRows(connection.c_str(), u"q", true, FormatBond));
    // Passes a time of 1700000000 with 1500 ms and the status as two 32-bit words, 0xFFFFFFFF and
    // 0x7. The checks at the end expect time 1700000001 with 500 ms, and the status 0x7FFFFFFFF
    // with the first word as its low half.
    EXPECT_TRUE(instance->AddOnlineRow(u"P", u"V", 0, 3.5, nullptr, false, 1700000000u, 1500, 0xFFFFFFFFu, 0x7u));
    // A null project arrives as an empty string. The largest uint32 time, 4294967295, arrives
    // unchanged.
    EXPECT_TRUE(instance->AddOnlineRow(nullptr, u"T", 0, 0, u"txt", true, 4294967295u, 0, 1, 0));
    EXPECT_TRUE(instance->SendOnlineRows());
    // The first Send closed the batch, so a second Send without a Begin fails.
    EXPECT_FALSE(instance->SendOnlineRows()) << "the batch was closed by the first send";

    // The optional exports: the rows a partly refused send delivered, and a
    // cancel after which nothing is sent.
    auto delivered = reinterpret_cast<PFN_CorvellDeliveredRows>(dlsym(library, "CorvellDeliveredRows"));
    auto cancel = reinterpret_cast<PFN_CorvellCancelSends>(dlsym(library, "CorvellCancelSends"));
    ASSERT_TRUE(delivered && cancel);
    // The receiver now refuses messages over 4096 bytes, while the library's instance expects
    // larger ones to fit. The first send below has to find the size by being refused.
    ASSERT_TRUE(server().SetLimit(4096));
    // Opens a JSON batch for queue q and adds every row through the exported function, with both
    // status words 0.
    const auto addAll = [&](const std::vector<TestRow>& rows) {
        ASSERT_TRUE(instance->BeginOnlineRows(connection.c_str(), u"q", false, FormatJson));
        for (const auto& r : rows)
            ASSERT_TRUE(instance->AddOnlineRow(r.project.c_str(), r.variable.c_str(), 0, r.value, r.text.c_str(),
                                               r.isText, r.time, r.ms, 0, 0));
    };
    addAll(NumberedRows(300));
    EXPECT_TRUE(instance->SendOnlineRows());  // the library learns to cut messages of about 40 rows
    EXPECT_EQ(delivered(instance), 300);
    // Fails with 400 the one message whose body holds row 77's name. Every other message is still
    // accepted.
    ASSERT_TRUE(server().Fault("status=400&match=%22Row77,%22"));
    addAll(NumberedRows(300));
    EXPECT_FALSE(instance->SendOnlineRows());
    // The receiver holds 2 rows from the BOND send, 300 from the first JSON send, and whatever
    // this send delivered. For example, a refused message of 40 rows leaves 562 received and 260
    // delivered.
    const std::int64_t accepted = delivered(instance);
    EXPECT_EQ(accepted, static_cast<std::int64_t>(server().Rows().size()) - 302);
    // Between 200 and 300: more than the refused message was kept, and not all 300 rows arrived.
    EXPECT_GT(accepted, 200) << logger.All();
    EXPECT_LT(accepted, 300);
    // After the cancel, a new batch can still be built, but its Send fails, reports 0 delivered,
    // and makes no request at all.
    cancel(instance);
    const std::uint64_t requests = server().Stats().requests;
    addAll(MakeRows(3));
    EXPECT_FALSE(instance->SendOnlineRows());
    EXPECT_EQ(delivered(instance), 0);
    EXPECT_EQ(server().Stats().requests, requests);
    // The instance is destroyed before the library that holds its code is unloaded.
    destroy(instance);
    dlclose(library);

    // received[0] and received[1] are the two BOND rows from the first send of this test.
    const auto received = server().Rows();
    ASSERT_EQ(received.size(), 302u + static_cast<std::size_t>(accepted));
    EXPECT_EQ(received[0].row.project, "P");
    EXPECT_EQ(received[0].row.value, 3.5);
    EXPECT_EQ(received[0].row.time, 1700000001) << "1500 ms carry into the seconds";
    EXPECT_EQ(received[0].row.milliseconds, 500u);
    EXPECT_EQ(received[0].row.status, 0x7'FFFFFFFFull) << "low word first";
    EXPECT_EQ(received[1].row.project, "");
    EXPECT_EQ(received[1].row.text, "txt");
    EXPECT_EQ(received[1].row.time, 4294967295);
}

// --- Size limits ----------------------------------------------------------------

TEST_F(SendTest, ABatchOverTheLimitIsSplitAndArrivesComplete) {
    ClientOptions options = FastOptions();
    // The client's own limit is 8 KB less 512 bytes of headroom, matching the receiver's 8 KB, so
    // the client cuts the messages itself and none should be refused.
    options.serviceBusMessageBytes = 8 * 1024;
    options.headroomBytes = 512;
    AzureClient client(&logger, {}, options);
    ASSERT_TRUE(server().SetLimit(8 * 1024));
    const auto rows = MakeRows(600);
    for (const int format : {0, 1, 2}) {
        ASSERT_TRUE(server().Reset());
        // The limit is set again after each reset, so each format runs against the 8 KB limit.
        ASSERT_TRUE(server().SetLimit(8 * 1024));
        ASSERT_TRUE(SendRows(client, server().ConnectionString(), "q", false, format, rows)) << logger.All();
        ExpectArrived(rows, server().Rows(), "q");
        const auto stats = server().Stats();
        // 600 rows need more than three 8 KB messages in every format.
        EXPECT_GT(stats.messages, 3u);
        EXPECT_EQ(stats.tooLarge, 0u) << "cut to the limit before sending";
        // The average message size stays within the limit, as it must if the client cut each
        // message before sending it.
        EXPECT_LE(stats.bytes / stats.messages, 8u * 1024);
    }
}

// The client expects far more than 6000 bytes to fit. Each too-large answer must make it halve the
// message and try again, until every row has arrived with none logged as failed.
TEST_F(SendTest, TooLargeAnswersHalveTheMessageUntilItFits) {
    AzureClient client(&logger, {}, FastOptions());  // believes 256 KB fit
    ASSERT_TRUE(server().SetLimit(6000));
    const auto rows = MakeRows(500);
    ASSERT_TRUE(SendRows(client, server().ConnectionString(), "q", false, 1, rows)) << logger.All();
    ExpectArrived(rows, server().Rows(), "q");
    const auto stats = server().Stats();
    EXPECT_GT(stats.tooLarge, 0u);
    EXPECT_EQ(stats.rows, rows.size()) << "nothing sent twice";
    EXPECT_TRUE(logger.Errors().empty()) << logger.All();
}

// With 4096 bytes less 256 of headroom, a row of 5000 characters cannot fit in any message. Add
// refuses it alone, and the batch stays open for the rows that follow.
TEST_F(SendTest, ARowLargerThanAnyMessageIsRefusedAlone) {
    ClientOptions options = FastOptions();
    options.serviceBusMessageBytes = 4096;
    options.headroomBytes = 256;
    AzureClient client(&logger, {}, options);
    ASSERT_TRUE(client.Begin(QString::fromStdString(server().ConnectionString()).toStdU16String(), u"q", false, 1));
    const auto rows = MakeRows(2);
    EXPECT_TRUE(client.Add(ToRow(rows[0])));
    TestRow huge = rows[1];
    huge.isText = true;
    huge.text = std::u16string(5000, u'x');
    EXPECT_FALSE(client.Add(ToRow(huge)));
    EXPECT_TRUE(client.Add(ToRow(rows[1])));
    EXPECT_TRUE(client.Send());
    // Both small rows arrive, and the refused row leaves one record.
    EXPECT_EQ(server().Rows().size(), 2u);
    ASSERT_EQ(logger.Errors().size(), 1u);
    EXPECT_NE(logger.Errors()[0].find("more than a message may hold"), std::string::npos);

    // A service that refuses even one row fails the send instead of looping.
    ASSERT_TRUE(server().SetLimit(10));
    EXPECT_FALSE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(4)));
    EXPECT_LE(server().Stats().requests, 10u);
}

// Messages of about 40 rows. The two faults below refuse two different messages, and the send goes
// on past both.
TEST_F(SendTest, ARefusedMessageIsDroppedAloneAndTheRestArrive) {
    ClientOptions options = FastOptions();
    options.serviceBusMessageBytes = 4096;  // about 40 rows a message
    options.headroomBytes = 256;
    AzureClient client(&logger, {}, options);
    const auto rows = NumberedRows(300);

    // A 400 for the message holding one row, and one for the third message: both are dropped alone.
    ASSERT_TRUE(server().Fault("status=400&match=%22Row77,%22"));
    ASSERT_TRUE(server().Fault("status=400&at=3"));
    // The send reports failure because rows were lost, but every other message is still sent.
    EXPECT_FALSE(SendRows(client, server().ConnectionString(), "q", false, 1, rows));
    const auto received = server().Rows();
    const auto names = ArrivedNames(received);
    EXPECT_EQ(names.count("Row77,"), 0u);
    EXPECT_EQ(names.count("Row299,"), 1u) << "the rows after the refused messages arrive";
    // Both refusals go into one summary record, whose counts must agree with what the receiver
    // holds.
    ASSERT_EQ(logger.Errors().size(), 1u) << logger.All();
    const SendCounts counts = CountsOf(logger.Errors()[0]);
    EXPECT_EQ(counts.total, rows.size());
    EXPECT_EQ(counts.delivered, received.size());
    EXPECT_EQ(counts.failed + counts.delivered, rows.size());
    // Two whole messages of about 40 rows each were lost.
    EXPECT_GT(counts.failed, 40u);  // two whole messages
    EXPECT_NE(logger.Errors()[0].find("in 2 messages refused (HTTP 400 (injected fault))"), std::string::npos)
        << logger.Errors()[0];
    // LastSend counts only the rows that arrived.
    EXPECT_EQ(client.LastSend().rows, received.size());

    // A single row too large for the service even alone is dropped; the others arrive.
    ASSERT_TRUE(server().Reset());
    logger.Clear();
    // This client's default size is above the receiver's 3000 bytes. Halving reaches row 30 alone,
    // which at about 4000 characters is still too large, so that row is dropped and the other 59
    // arrive.
    AzureClient believing(&logger, {}, FastOptions());  // believes 256 KB fit
    ASSERT_TRUE(server().SetLimit(3000));
    std::vector<TestRow> withHuge = NumberedRows(60);
    withHuge[30].isText = true;
    withHuge[30].text = std::u16string(4000, u'x');
    EXPECT_FALSE(SendRows(believing, server().ConnectionString(), "q", false, 1, withHuge));
    EXPECT_EQ(server().Rows().size(), 59u);
    ASSERT_EQ(logger.Errors().size(), 1u) << logger.All();
    const SendCounts single = CountsOf(logger.Errors()[0]);
    EXPECT_EQ(single.failed, 1u);
    EXPECT_EQ(single.delivered, 59u);
    EXPECT_NE(logger.Errors()[0].find("a single row is too large"), std::string::npos) << logger.Errors()[0];
}

// Each fault hits the second request, so the first message arrives and the send ends with no more
// requests. With 401 twice, the first 401 renews the token and sends again, and the second 401
// ends the send: 3 requests instead of 2.
TEST_F(SendTest, ARefusalOfTheTargetEndsTheSendAtOnce) {
    ClientOptions options = FastOptions();
    options.serviceBusMessageBytes = 4096;
    options.headroomBytes = 256;
    AzureClient client(&logger, {}, options);
    const auto rows = NumberedRows(300);
    for (const char* fault : {"status=404&at=2", "status=410&at=2", "status=403&at=2", "status=401&at=2&count=2"}) {
        ASSERT_TRUE(server().Reset());
        logger.Clear();
        ASSERT_TRUE(server().Fault(fault));
        EXPECT_FALSE(SendRows(client, server().ConnectionString(), "q", false, 1, rows));
        const auto stats = server().Stats();
        EXPECT_EQ(stats.requests, std::string(fault).find("401") != std::string::npos ? 3u : 2u) << fault;
        ASSERT_EQ(logger.Errors().size(), 1u) << logger.All();
        const SendCounts counts = CountsOf(logger.Errors()[0]);
        // The record's counts split the 300 rows into those the receiver took and all the rest.
        EXPECT_EQ(counts.delivered, stats.rows) << fault;
        EXPECT_EQ(counts.failed, rows.size() - stats.rows) << fault;
        EXPECT_NE(logger.Errors()[0].find(" rows not sent: HTTP "), std::string::npos) << logger.Errors()[0];
    }
}

TEST_F(SendTest, ARefusedSizeIsRememberedPerTarget) {
    // The receiver limits Event Hubs to 256 KB, while this client starts from 1 MB. About 1.2 MB
    // of rows makes the first batch find the limit through at most two refusals.
    AzureClient client(&logger, {}, FastOptions());  // believes 1 MB fit an Event Hub
    ASSERT_TRUE(server().SetLimit(256 * 1024, "event-hub"));
    const auto rows = MakeRows(12000);  // about 1.2 MB of JSON
    ASSERT_TRUE(SendRows(client, server().ConnectionString(), "hub", true, 1, rows)) << logger.All();
    auto stats = server().Stats();
    EXPECT_EQ(stats.rows, rows.size());
    EXPECT_GT(stats.tooLarge, 0u);
    EXPECT_LE(stats.tooLarge, 2u) << "later messages of the first batch are cut below the refused size";
    // Three more batches to the same hub must reuse the size that was learnt: no refusals, and an
    // average message above 200 KB, so the size is not cut far below the limit.
    for (int batch = 0; batch < 3; ++batch) {
        const auto before = server().Stats();
        ASSERT_TRUE(SendRows(client, server().ConnectionString(), "hub", true, 1, rows)) << logger.All();
        stats = server().Stats();
        EXPECT_EQ(stats.tooLarge, before.tooLarge) << "batch " << batch + 2 << " needs no refused request";
        EXPECT_EQ(stats.rows - before.rows, rows.size());
        EXPECT_GT((stats.bytes - before.bytes) / (stats.messages - before.messages), 200u * 1024)
            << "messages stay close to the limit";
    }
    // Another target of the same client keeps its own limit: a Service Bus queue takes 256 KB as configured.
    const auto before = server().Stats();
    // A queue on the same client must not take on the hub's learnt size. Its own configured 256 KB
    // passes without any refusal.
    ASSERT_TRUE(SendRows(client, server().ConnectionString(), "queue", false, 1, rows)) << logger.All();
    EXPECT_EQ(server().Stats().tooLarge, before.tooLarge);
    EXPECT_TRUE(logger.Errors().empty()) << logger.All();
}

// Four records, each holding an oversized text: a 300000-character variable refused by Add, a
// 300000-character entity and a 300000-character endpoint refused by Begin, and a receiver 404
// that quotes a 260-character entity.
TEST_F(SendTest, RecordsQuoteNamesAndServiceTextsWithinABound) {
    AzureClient client(&logger, {}, FastOptions());
    const std::u16string connection = QString::fromStdString(server().ConnectionString()).toStdU16String();
    ASSERT_TRUE(client.Begin(connection, u"q", false, 1));
    TestRow huge = MakeRows(1)[0];
    huge.variable = std::u16string(300000, u'v');
    EXPECT_FALSE(client.Add(ToRow(huge)));
    EXPECT_FALSE(client.Begin(connection, std::u16string(300000, u'e'), false, 1));
    EXPECT_FALSE(client.Begin(u"Endpoint=" + std::u16string(300000, u's') +
                                  u"://x/;SharedAccessKeyName=k;"
                                  u"SharedAccessKey=k-text",
                              u"q", false, 1));

    // The receiver's 404 quotes the entity name of 260 characters.
    auto limited = StartServer({"--entity", "known"});
    ASSERT_TRUE(limited);
    const std::string entity(260, 'n');
    EXPECT_FALSE(SendRows(client, limited->ConnectionString(), entity, false, 1, MakeRows(2)));

    const auto errors = logger.Errors();
    ASSERT_EQ(errors.size(), 4u) << logger.All();
    for (const std::string& record : errors) {
        // At most two quoted texts (a target name and a service text) beside the fixed text.
        EXPECT_LT(record.size(), 2 * 256u + 300u) << record.substr(0, 1000);
        EXPECT_NE(record.find("more characters)"), std::string::npos) << record.substr(0, 400);
    }
}

// --- Tokens ---------------------------------------------------------------------

TEST_F(SendTest, A401RenewsTheTokenOnceAndThenSucceeds) {
    // One 401, then success: the client must renew the token once and send again, which makes 2
    // requests and delivers all 5 rows.
    AzureClient client(&logger, {}, FastOptions());
    ASSERT_TRUE(server().Fault("status=401&count=1"));
    ASSERT_TRUE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(5))) << logger.All();
    EXPECT_EQ(server().Stats().requests, 2u);
    EXPECT_EQ(server().Rows().size(), 5u);
}

TEST_F(SendTest, AWrongKeyFailsAfterOneRenewal) {
    AzureClient client(&logger, {}, FastOptions());
    // The key name is right and the key is wrong, so every token is refused. The client renews
    // once and then stops: 2 requests, both unauthorized.
    const std::string connection = "Endpoint=sb://127.0.0.1:" + std::to_string(server().Port()) +
                                   "/;SharedAccessKeyName=RootManageSharedAccessKey;SharedAccessKey=wrong-key-text;"
                                   "UseDevelopmentEmulator=true";
    EXPECT_FALSE(SendRows(client, connection, "q", false, 1, MakeRows(5)));
    EXPECT_EQ(server().Stats().requests, 2u);
    EXPECT_EQ(server().Stats().unauthorized, 2u);
    ASSERT_EQ(logger.Errors().size(), 1u);
    EXPECT_NE(logger.Errors()[0].find("HTTP 401"), std::string::npos) << logger.Errors()[0];
    // The record names host, port and entity, so the failing target can be identified.
    EXPECT_NE(logger.Errors()[0].find("127.0.0.1:" + std::to_string(server().Port()) + "/q"), std::string::npos)
        << "names namespace and entity: " << logger.Errors()[0];
    EXPECT_EQ(logger.All().find("wrong-key-text"), std::string::npos);
}

// The manual clock starts at the real time, so its tokens pass the receiver's check. Suppose the
// first token is made at t0 and lasts an hour. It is kept until t0 + 3600 − 300 = t0 + 3300. So
// +3299 s still reuses it, and one more second brings a new one.
TEST_F(SendTest, ATokenIsRenewedFiveMinutesBeforeItExpires) {
    ClientOptions options = FastOptions();
    const auto clock = std::make_shared<ManualClock>();
    options.clock = clock;
    AzureClient client(&logger, {}, options);  // tokens for an hour, renewed 300 s before
    const auto send = [&] {
        EXPECT_TRUE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(1))) << logger.All();
        // LastSend().tokens is the number of tokens made during that send.
        return client.LastSend().tokens;
    };
    EXPECT_EQ(send(), 1u);
    EXPECT_EQ(send(), 0u) << "the first token is kept";
    clock->AdvanceWallClock(std::chrono::seconds(3299));
    EXPECT_EQ(send(), 0u);
    clock->AdvanceWallClock(std::chrono::seconds(1));
    EXPECT_EQ(send(), 1u) << "renewed at its expiry less 300 s";
    EXPECT_EQ(send(), 0u);
    EXPECT_EQ(server().Stats().unauthorized, 0u);
    // Five sends of one row each, all accepted with none unauthorized.
    EXPECT_EQ(server().Rows().size(), 5u);
}

TEST_F(SendTest, AReadySignatureIsUsedAsGiven) {
    AzureClient client(&logger, {}, FastOptions());
    // The token is signed for the http form of the resource, namespace and entity, and lasts 600
    // s. The connection string then gives it in place of a key.
    const std::string resource = "http://127.0.0.1:" + std::to_string(server().Port()) + "/q";
    const SasToken token =
        MakeSasToken(resource, AzureLocalProcess::kKeyName, AzureLocalProcess::kKey, std::time(nullptr) + 600);
    const std::string connection = "Endpoint=sb://127.0.0.1:" + std::to_string(server().Port()) +
                                   "/;SharedAccessSignature=" + token.token + ";UseDevelopmentEmulator=true";
    ASSERT_TRUE(SendRows(client, connection, "q", false, 2, MakeRows(3))) << logger.All();
    EXPECT_EQ(server().Rows().size(), 3u);

    ASSERT_TRUE(server().Fault("status=401&count=1"));
    // A 401 on a given token cannot be answered by renewing it. The send fails after one request,
    // which makes 2 with the first send.
    EXPECT_FALSE(SendRows(client, connection, "q", false, 2, MakeRows(3))) << "a given token cannot be renewed";
    EXPECT_EQ(server().Stats().requests, 2u);
    // The signature of the given token must not appear in any record.
    EXPECT_EQ(logger.All().find(token.signature), std::string::npos);
}

// --- Transient answers and transport errors ---------------------------------------

TEST_F(SendTest, ServerBusyWithRetryAfterIsRetriedAndSucceeds) {
    ClientOptions options = FastOptions();
    const auto clock = std::make_shared<ManualClock>();
    options.clock = clock;
    AzureClient client(&logger, {}, options);
    // Two 503 answers that ask for a 150 ms wait, then success: 3 requests. The manual clock shows
    // the waits were taken as asked.
    ASSERT_TRUE(server().Fault("status=503&count=2&retry-after-ms=150"));
    ASSERT_TRUE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(5))) << logger.All();
    EXPECT_EQ(server().Stats().requests, 3u);
    EXPECT_EQ(server().Rows().size(), 5u);

    ASSERT_TRUE(server().Reset());
    // Here the wait is given in seconds. The clock is not reset, so the pauses of both sends add
    // up to 150, 150 and 1000 ms.
    ASSERT_TRUE(server().Fault("status=503&count=1&retry-after=1"));
    ASSERT_TRUE(SendRows(client, server().ConnectionString(), "q", true, 2, MakeRows(5))) << logger.All();
    EXPECT_EQ(server().Rows().size(), 5u);
    EXPECT_EQ(clock->Pauses(), (std::vector<milliseconds>{milliseconds(150), milliseconds(150), milliseconds(1000)}))
        << "the waits the service asked for";
    EXPECT_TRUE(logger.Errors().empty()) << logger.All();
}

TEST_F(SendTest, ARetriedMessageKeepsItsMessageId) {
    AzureClient client(&logger, {}, FastOptions());
    // The first attempt has its connection closed. The retry must carry the same message id, so
    // the two rows of that message share one id.
    ASSERT_TRUE(server().Fault("kind=close&count=1"));
    ASSERT_TRUE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(2))) << logger.All();
    ASSERT_TRUE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(2)));
    const auto rows = server().Rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].messageId, rows[1].messageId);
    EXPECT_NE(rows[0].messageId, rows[2].messageId) << "a new message gets a new id";
    // Two requests for the first send, counting the retry, and one for the second.
    EXPECT_EQ(server().Stats().requests, 3u) << "the closed connection was retried once";
}

TEST_F(SendTest, RetriesEndAfterTheirNumberOrTheTimeBound) {
    ClientOptions options = FastOptions();
    const auto clock = std::make_shared<ManualClock>();
    options.clock = clock;
    AzureClient client(&logger, {}, options);
    // Every request fails with 500, so the retry count is the limit: 4 requests and 3 pauses.
    ASSERT_TRUE(server().Fault("status=500&count=20"));
    EXPECT_FALSE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(5)));
    EXPECT_EQ(server().Stats().requests, 4u) << "one attempt and three retries";
    ASSERT_EQ(clock->Pauses().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {  // 50 ms doubled per retry, with jitter of -20 % to +30 %
        // Bases 50, 100 and 200 ms give allowed ranges of 40 to 65, 80 to 130 and 160 to 260 ms.
        const auto base = 50 << i;
        EXPECT_GE(clock->Pauses()[i].count(), base * 8 / 10) << i;
        EXPECT_LE(clock->Pauses()[i].count(), base * 13 / 10) << i;
    }
    ASSERT_EQ(logger.Errors().size(), 1u) << logger.All();
    EXPECT_NE(logger.Errors()[0].find("HTTP 500"), std::string::npos);

    // A wait the service asks for beyond the bound fails at once rather than sleeping.
    ASSERT_TRUE(server().Reset());
    logger.Clear();
    // A 60 s Retry-After is beyond the 5 s budget, so the send fails without pausing. The count
    // stays at the 3 pauses left by the first part.
    ASSERT_TRUE(server().Fault("status=429&count=1&retry-after=60"));
    EXPECT_FALSE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(5)));
    EXPECT_EQ(clock->Pauses().size(), 3u) << "no pause";
    ASSERT_EQ(logger.Errors().size(), 1u);
    EXPECT_NE(logger.Errors()[0].find("time bound"), std::string::npos) << logger.Errors()[0];

    // Time spent waiting counts: once the bound has passed, nothing more is tried.
    ASSERT_TRUE(server().Reset());
    logger.Clear();
    // The first 503 costs a 3 s pause, the fourth on this clock. After the second 503, another 3 s
    // would give 6 s, beyond the 5 s budget, so the send stops at 2 requests.
    ASSERT_TRUE(server().Fault("status=503&count=2&retry-after=3"));
    EXPECT_FALSE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(5)));
    EXPECT_EQ(server().Stats().requests, 2u) << "3 s waited of 5 s; 3 s more would pass the bound";
    EXPECT_EQ(clock->Pauses().size(), 4u);
}

TEST_F(SendTest, AStalledServerEndsWithinTheTimeBound) {
    ClientOptions options = FastOptions();
    options.sendBudget = milliseconds(1500);
    options.requestTimeout = milliseconds(600);
    AzureClient client(&logger, {}, options);
    // The receiver holds every request without answering. The real clock is used here, so the
    // elapsed time is measured.
    ASSERT_TRUE(server().Fault("kind=stall&count=50"));
    const auto start = Clock::now();
    EXPECT_FALSE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(5)));
    const auto elapsed = Clock::now() - start;
    // At least one request timeout of 600 ms passes. The upper bound is the 1500 ms budget plus
    // one second of slack for a loaded machine.
    EXPECT_GE(elapsed, milliseconds(600));
    EXPECT_LT(elapsed, milliseconds(1500 + 1000));
    EXPECT_EQ(logger.Errors().size(), 1u) << logger.All();
}

// The real clock, telling when the client first pauses to retry.
class PauseSignallingClock : public ClientClock {
public:
    // exchange lets only the first Sleep fulfil the promise; setting a std::promise a second time
    // would throw. The wait itself is left to the base clock.
    void Sleep(milliseconds wait, CancelFlag& cancel) override {
        if (!m_signalled.exchange(true)) m_paused.set_value();
        ClientClock::Sleep(wait, cancel);
    }
    // std::promise::get_future may be called only once; the test calls it once, before the send
    // starts.
    std::future<void> Paused() { return m_paused.get_future(); }

private:
    std::atomic<bool> m_signalled{false};
    std::promise<void> m_paused;
};

// A cancel ends a send long before its own bounds would, whether a request
// is in flight or the client waits to retry, and later sends fail at once.
TEST_F(SendTest, ACancelEndsTheSendAtOnceAndEveryLaterOne) {
    // Two cases. In the first, the request sits at a SilentPeer that never answers. In the second,
    // the receiver answers 503 with a 25 s Retry-After, so the client sleeps. Bounds of 30 s mean
    // that only the cancel can end either case within the 10 s checked below.
    for (const bool inFlight : {true, false}) {
        ASSERT_TRUE(server().Reset());
        logger.Clear();
        SilentPeer peer;
        ASSERT_NE(peer.Port(), 0);
        auto clock = std::make_shared<PauseSignallingClock>();
        std::future<void> paused = clock->Paused();
        ClientOptions options = FastOptions();
        options.sendBudget = options.requestTimeout = milliseconds(30000);
        options.clock = clock;
        AzureClient client(&logger, {}, options);
        std::string connection = server().ConnectionString();
        if (inFlight) {
            connection = "Endpoint=sb://127.0.0.1:" + std::to_string(peer.Port()) +
                         "/;SharedAccessKeyName=k;SharedAccessKey=some-key;UseDevelopmentEmulator=true";
        } else {
            ASSERT_TRUE(server().Fault("status=503&count=5&retry-after=25"));
        }
        // Starts as true, so a false here can only come from SendRows.
        bool sent = true;
        std::thread sender([&] { sent = SendRows(client, connection, "q", false, 1, MakeRows(5)); });
        // The cancel comes only after the request's bytes have reached the peer, or after the
        // first pause has begun, so it lands in the state each case is meant to test.
        const bool sending = inFlight ? peer.WaitForRequest(20000)
                                      : paused.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        const auto cancelled = Clock::now();
        client.CancelSends();
        // Joined before any ASSERT can return, so the thread never outlives the client and
        // variables it captured by reference.
        sender.join();
        ASSERT_TRUE(sending) << inFlight;
        EXPECT_FALSE(sent) << inFlight;
        EXPECT_LT(Clock::now() - cancelled, milliseconds(10000)) << inFlight << ": not the 25 or 30 s bound";
        ASSERT_EQ(logger.Errors().size(), 1u) << logger.All();
        EXPECT_NE(logger.Errors()[0].find("5 rows not sent: the send was cancelled"), std::string::npos)
            << logger.Errors()[0];

        // The cancel lasts: a later send on the same client makes no request and reports no rows
        // delivered.
        const std::uint64_t requests = server().Stats().requests;
        EXPECT_FALSE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(2))) << inFlight;
        EXPECT_EQ(server().Stats().requests, requests) << inFlight << ": a cancelled client sends nothing more";
        EXPECT_EQ(client.LastSend().rows, 0u);
    }
}

TEST_F(SendTest, ARefusedConnectionFailsWithinTheTimeBound) {
    ClientOptions options = FastOptions();
    // With nothing listening, the connection is refused at once. A 1 s budget must end the send
    // well under 2.5 s, with one record naming a transport error.
    options.sendBudget = milliseconds(1000);
    AzureClient client(&logger, {}, options);
    const std::string connection = "Endpoint=sb://127.0.0.1:" + std::to_string(FreePortWithNothingListening()) +
                                   "/;SharedAccessKeyName=k;SharedAccessKey=some-key;UseDevelopmentEmulator=true";
    const auto start = Clock::now();
    EXPECT_FALSE(SendRows(client, connection, "q", false, 1, MakeRows(5)));
    EXPECT_LT(Clock::now() - start, milliseconds(2500));
    ASSERT_EQ(logger.Errors().size(), 1u) << logger.All();
    EXPECT_NE(logger.Errors()[0].find("transport error"), std::string::npos) << logger.Errors()[0];
}

// --- Permanent answers ------------------------------------------------------------

TEST_F(SendTest, BadRequestAndMissingEntityFailAtOnce) {
    AzureClient client(&logger, {}, FastOptions());
    // Each status is injected five times, but the send must stop after its first request, with no
    // retry. The record carries both the status and the service's text.
    for (const int status : {400, 404, 410, 403}) {
        ASSERT_TRUE(server().Reset());
        logger.Clear();
        ASSERT_TRUE(server().Fault("status=" + std::to_string(status) + "&count=5"));
        EXPECT_FALSE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(3)));
        EXPECT_EQ(server().Stats().requests, 1u) << status;
        ASSERT_EQ(logger.Errors().size(), 1u);
        EXPECT_NE(logger.Errors()[0].find("HTTP " + std::to_string(status)), std::string::npos);
        EXPECT_NE(logger.Errors()[0].find("injected fault"), std::string::npos) << "the service's error text";
    }
}

// Runs outside the fixture, with its own receiver that knows only "known" and its own logger, so
// TearDown's secret checks do not apply here.
TEST(SendToOtherServers, AnUnknownEntityGets404FromTheReceiver) {
    auto server = StartServer({"--entity", "known"});
    ASSERT_TRUE(server);
    RecordingLogger logger;
    AzureClient client(&logger, {}, FastOptions());
    EXPECT_TRUE(SendRows(client, server->ConnectionString(), "known", false, 1, MakeRows(2)));
    EXPECT_FALSE(SendRows(client, server->ConnectionString(), "unknown", false, 1, MakeRows(2)));
    ASSERT_EQ(logger.Errors().size(), 1u);
    // The record quotes the receiver's 404 text, which names the missing entity.
    EXPECT_NE(logger.Errors()[0].find("HTTP 404 (The messaging entity 'unknown' could not be found.)"),
              std::string::npos)
        << logger.Errors()[0];
}

// --- Secrets ----------------------------------------------------------------------

// A service error text that echoes the token, or spells its signature and the
// key, is masked. TearDown checks that neither the key nor any "sig=" value
// reaches a record.
TEST_F(SendTest, ServiceTextsEchoingSecretsAreMasked) {
    // Each case pairs a fault that makes the receiver echo secrets with the masked text its record
    // must contain.
    const struct {
        const char* fault;
        const char* masked;
    } cases[] = {
        {"kind=echo-auth&status=400", "***"},
        {"kind=echo-signature&status=400",
         "the signature *** (***) of SharedAccessSignature *** was checked with the key ***"},
    };
    AzureClient client(&logger, {}, FastOptions());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(server().Reset());
        ASSERT_TRUE(server().Fault(cases[i].fault));
        EXPECT_FALSE(SendRows(client, server().ConnectionString(), "q", false, 1, MakeRows(1))) << cases[i].fault;
        // The logger is never cleared between cases, so after case i there are i + 1 records, and
        // TearDown still checks all of them.
        const auto errors = logger.Errors();  // kept for TearDown's check, so one more per case
        ASSERT_EQ(errors.size(), i + 1) << logger.All();
        EXPECT_NE(errors.back().find(cases[i].masked), std::string::npos) << errors.back();
    }
}

// --- TLS and proxy --------------------------------------------------------------------

TEST(SendToOtherServers, CertificatesAreVerified) {
    // The receiver serves TLS with a certificate made for this test. The connection string leaves
    // out the emulator flag, so the client must check the certificate.
    QTemporaryDir dir;
    std::string cert, key;
    ASSERT_TRUE(azurelocal::MakeSelfSignedCertificate(dir.path().toStdString(), cert, key));
    auto server = StartServer({"--tls-cert", QString::fromStdString(cert), "--tls-key", QString::fromStdString(key)});
    ASSERT_TRUE(server);
    const std::string connection = "Endpoint=sb://127.0.0.1:" + std::to_string(server->Port()) +
                                   "/;SharedAccessKeyName=" + AzureLocalProcess::kKeyName +
                                   ";SharedAccessKey=" + AzureLocalProcess::kKey;

    // Patient bounds, because a handshake may be slow. The manual clock only records pauses, and
    // none are expected.
    ClientOptions untrustingOptions = PatientOptions();
    const auto clock = std::make_shared<ManualClock>();
    untrustingOptions.clock = clock;
    RecordingLogger logger;
    AzureClient untrusting(&logger, {}, untrustingOptions);
    EXPECT_FALSE(SendRows(untrusting, connection, "q", false, 1, MakeRows(2)));
    EXPECT_TRUE(clock->Pauses().empty()) << "a TLS failure is not retried";
    ASSERT_EQ(logger.Errors().size(), 1u);
    EXPECT_NE(logger.Errors()[0].find("TLS failure"), std::string::npos) << logger.Errors()[0];

    ClientOptions options = PatientOptions();
    // The same certificate named as caFile is trusted, and the two rows arrive.
    options.caFile = cert;
    RecordingLogger logger2;
    AzureClient trusting(&logger2, {}, options);
    EXPECT_TRUE(SendRows(trusting, connection, "q", false, 1, MakeRows(2))) << logger2.All();
    EXPECT_EQ(server->Rows().size(), 2u);
}

// Without the emulator flag and without a CA file the client trusts what the
// system's store holds: a CA made now and added to the store (as root) is
// trusted, and nothing else is. The store is restored afterwards.
TEST(SendToOtherServers, TheSystemTrustStoreIsFoundWithoutTheEmulatorFlag) {
    // Skipped unless run as root with the store's update tool in place.
    if (::geteuid() != 0) GTEST_SKIP() << "adding a CA to the system's trust store needs root";
    if (!std::filesystem::exists("/usr/sbin/update-ca-certificates"))
        GTEST_SKIP() << "update-ca-certificates (Debian's ca-certificates) is not installed";
    QTemporaryDir dir;
    std::string cert, key;
    ASSERT_TRUE(azurelocal::MakeSelfSignedCertificate(dir.path().toStdString(), cert, key));
    auto server = StartServer({"--tls-cert", QString::fromStdString(cert), "--tls-key", QString::fromStdString(key)});
    ASSERT_TRUE(server);
    const std::string connection = "Endpoint=sb://127.0.0.1:" + std::to_string(server->Port()) +
                                   "/;SharedAccessKeyName=" + AzureLocalProcess::kKeyName +
                                   ";SharedAccessKey=" + AzureLocalProcess::kKey;

    // The destructor runs however the test ends, ASSERT returns included. It removes the copied
    // certificate and rebuilds the store. The process id in the file name keeps parallel runs
    // apart.
    struct StoreEntry {
        std::string path = "/usr/local/share/ca-certificates/skyvane-test-" + std::to_string(::getpid()) + ".crt";
        ~StoreEntry() {
            std::filesystem::remove(path);
            RunChild({"/usr/sbin/update-ca-certificates"}, true, 120000);
        }
    } entry;
    std::filesystem::copy_file(cert, entry.path);
    const ChildResult update = RunChild({"/usr/sbin/update-ca-certificates"}, true, 120000);
    // The copy counts only once the store has been rebuilt, which must exit with 0.
    ASSERT_EQ(update.exitCode, 0) << update.output;

    RecordingLogger logger;
    // No caFile, so only the system's store can make the certificate trusted.
    AzureClient client(&logger, {}, PatientOptions());  // no caFile: the system's store
    EXPECT_TRUE(SendRows(client, connection, "q", false, 1, MakeRows(2))) << logger.All();
    EXPECT_EQ(server->Rows().size(), 2u);
}

// The proxy is Debian's tinyproxy, offering Basic only, reached over plain
// HTTP: the password goes there only when the settings allow Basic. The
// target is azure-local over TLS, reached through the proxy's tunnel.
TEST(SendToOtherServers, BasicGoesToAPlainProxyOnlyWhenAllowed) {
    QTemporaryDir dir;
    std::string cert, key;
    ASSERT_TRUE(azurelocal::MakeSelfSignedCertificate(dir.path().toStdString(), cert, key));
    auto target = StartServer({"--tls-cert", QString::fromStdString(cert), "--tls-key", QString::fromStdString(key)});
    ASSERT_TRUE(target);
    int proxyPort = 0;
    // The proxy is started with a user and a password, and writes its port to proxyPort.
    const auto proxy = StartTinyproxy(dir.path().toStdString(), "alice", "proxy-pass", &proxyPort);
    ASSERT_TRUE(proxy && proxy->Ready()) << (proxy ? proxy->Output() : "no free port");
    const std::string connection = "Endpoint=sb://127.0.0.1:" + std::to_string(target->Port()) +
                                   "/;SharedAccessKeyName=" + AzureLocalProcess::kKeyName +
                                   ";SharedAccessKey=" + AzureLocalProcess::kKey;
    ClientOptions options = PatientOptions();
    // Trusts the target's certificate, so only the proxy can decide whether the send succeeds.
    options.caFile = cert;

    const struct {
        std::string address;
        bool allowBasic;
        bool delivered;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(proxyPort), false, false},
        {"http://127.0.0.1:" + std::to_string(proxyPort), false, false},
        {"127.0.0.1:" + std::to_string(proxyPort), true, true},
    };
    for (const auto& c : cases) {
        // Labels every failure with the case's address.
        SCOPED_TRACE(c.address + (c.allowBasic ? " with Basic allowed" : ""));
        ASSERT_TRUE(target->Reset());
        RecordingLogger logger;
        ProxySettings settings;
        settings.address = c.address;
        settings.user = "alice";
        settings.password = "proxy-pass";
        settings.allowBasic = c.allowBasic;
        AzureClient client(&logger, settings, options);
        EXPECT_EQ(SendRows(client, connection, "q", false, 1, MakeRows(2)), c.delivered) << logger.All();
        EXPECT_EQ(target->Rows().size(), c.delivered ? 2u : 0u);
        if (!c.delivered) {
            EXPECT_NE(logger.All().find("407"), std::string::npos) << logger.All();
        }
        // The proxy password must not appear in any record, whether the send succeeded or not.
        EXPECT_EQ(logger.All().find("proxy-pass"), std::string::npos);
    }
}

// A loopback emulator is reached directly, also with a proxy configured: its
// plain requests carry the token.
TEST(SendToOtherServers, EmulatorTargetsNeverGoThroughTheProxy) {
    auto target = StartServer();
    // A second receiver that demands proxy credentials stands in as the proxy. It counts requests
    // routed through it.
    auto proxy = StartServer({"--proxy-auth", "CORP\\user:proxy-pass"});
    ASSERT_TRUE(target && proxy);
    RecordingLogger logger;
    ProxySettings settings;
    settings.address = "127.0.0.1:" + std::to_string(proxy->Port());
    settings.user = "CORP\\user";
    settings.password = "proxy-pass";
    settings.allowBasic = true;
    AzureClient client(&logger, settings, FastOptions());
    ASSERT_TRUE(SendRows(client, target->ConnectionString(), "q", false, 1, MakeRows(3))) << logger.All();
    EXPECT_EQ(target->Rows().size(), 3u);
    // Nothing went through the proxy, and the target received the rows directly.
    EXPECT_EQ(proxy->Stats().proxied, 0u);
    EXPECT_TRUE(proxy->Rows().empty());
}

// A success answer whose body never ends is cut after what is kept of it, and
// counts as the success it is; Python's HTTP server sends it.
TEST(SendToOtherServers, AnEndlessBodyIsNotReadToTheEnd) {
    QTemporaryDir dir;
    const std::string script = dir.path().toStdString() + "/endless.py";
    // The script reads the whole request body, answers 201, and then writes 64 KB blocks until the
    // socket fails. Its first output line is "port N".
    std::ofstream(script) << R"(import http.server, sys
class Endless(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', 0)))
        self.send_response(201)
        self.send_header('Content-Type', 'text/plain')
        self.end_headers()
        try:
            while True:
                self.wfile.write(b'x' * 65536)
        except OSError:
            pass
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Endless)
print('port', server.server_port, flush=True)
server.serve_forever()
)";
    ForeignServer server({"/usr/bin/python3", script}, "\n");
    ASSERT_TRUE(server.Ready()) << server.Output();
    // Takes the characters after "port " up to the first newline. For "port 41234\n", that is
    // substr(5, 10 − 5) = "41234".
    const std::string port = server.Output().substr(5, server.Output().find('\n') - 5);
    const std::string connection = "Endpoint=sb://127.0.0.1:" + port +
                                   "/;SharedAccessKeyName=" + AzureLocalProcess::kKeyName +
                                   ";SharedAccessKey=" + AzureLocalProcess::kKey + ";UseDevelopmentEmulator=true";
    RecordingLogger logger;
    ClientOptions options = FastOptions();
    // No retries, so a success counts only if the first request, with its endless body, was taken
    // as a success.
    options.maxRetries = 0;
    AzureClient client(&logger, {}, options);
    EXPECT_TRUE(SendRows(client, connection, "q", false, 1, MakeRows(2))) << logger.All();
    // Exactly one message for the two rows.
    EXPECT_EQ(client.LastSend().messages, 1u);
}
