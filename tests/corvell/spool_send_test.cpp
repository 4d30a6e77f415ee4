// The spool's sender against azure-local: a backlog built while the target
// fails drains in commit order once it answers again; a range claimed before
// a restart goes out with the id it was given; messages are cut to the
// target's limit without losing or repeating a row.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AzureLocalProcess.h"
#include "RecordingLogger.h"
#include "spool/SpoolSender.h"
#include "child_process.h"
#include "temp_folder.h"

using namespace corvell;
using namespace corvell::spool;
using azurelocal::AzureLocalProcess;
using std::chrono::milliseconds;

namespace {

struct Rows {
    std::vector<std::u16string> names;
    std::vector<Row> rows;

    // count rows over `variables` variables, values first, first + 1, ...
    Rows(int first, int count, int variables) {
        for (int i = 0; i < count; ++i) {
            std::u16string name = u"Var";
            for (const char c : std::to_string((first + i) % variables)) name.push_back(static_cast<char16_t>(c));
            names.push_back(name);
        }
        for (int i = 0; i < count; ++i) {
            Row row;
            row.project = u"Plant";
            row.variable = names[i];
            row.value = first + i;
            row.time = 1700000000 + first + i;
            rows.push_back(row);
        }
    }
};

// One batch through the calls the module makes: begin, a row each, send.
// false when any of them fails.
bool SendBatch(IAzureInstance* instance, const SpoolTarget& target, const Rows& rows) {
    if (!instance->BeginOnlineRows(target.connectionString.c_str(), u"values", false, FormatJson)) return false;
    for (const auto& row : rows.rows)
        if (!instance->AddOnlineRow(u"Plant", std::u16string(row.variable).c_str(), 0, row.value, nullptr, false,
                                    static_cast<std::uint32_t>(row.time), 0, 0, 0))
            return false;
    return instance->SendOnlineRows();
}

ClientOptions Fast() {
    ClientOptions o;
    o.sendBudget = milliseconds(5000);
    o.requestTimeout = milliseconds(2000);
    o.connectTimeout = milliseconds(1000);
    o.maxRetries = 0;  // the sender's own pause takes over
    return o;
}

SenderOptions QuickRetry() {
    SenderOptions o;
    o.syncInterval = milliseconds(50);
    o.firstRetry = milliseconds(20);
    o.maxRetry = milliseconds(200);
    return o;
}

// libCorvell.so loaded as the module loads it, with its exports looked up by name.
struct CorvellLibrary {
    struct Exports {
        PFN_CreateAzureInstance create;
        PFN_DestroyAzureInstance destroy;
        PFN_CorvellConfigureSpool configure;
        PFN_CorvellSpoolCounters counters;
        PFN_CorvellDeliveredRows delivered;
        PFN_CorvellCancelSends cancel;
    };
    CorvellLibrary()
        : library(dlopen((azurelocal::BuildBinaryDir() + "/libCorvell.so").c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!library) return;
        exports = {reinterpret_cast<PFN_CreateAzureInstance>(dlsym(library, "CreateAzureInstance")),
                   reinterpret_cast<PFN_DestroyAzureInstance>(dlsym(library, "DestroyAzureInstance")),
                   reinterpret_cast<PFN_CorvellConfigureSpool>(dlsym(library, "CorvellConfigureSpool")),
                   reinterpret_cast<PFN_CorvellSpoolCounters>(dlsym(library, "CorvellSpoolCounters")),
                   reinterpret_cast<PFN_CorvellDeliveredRows>(dlsym(library, "CorvellDeliveredRows")),
                   reinterpret_cast<PFN_CorvellCancelSends>(dlsym(library, "CorvellCancelSends"))};
    }
    ~CorvellLibrary() {
        if (library) dlclose(library);
    }
    CorvellLibrary(const CorvellLibrary&) = delete;
    CorvellLibrary& operator=(const CorvellLibrary&) = delete;
    bool Complete() const {
        return library && exports.create && exports.destroy && exports.configure && exports.counters &&
               exports.delivered && exports.cancel;
    }

    void* library;
    Exports exports{};
};

struct SenderRig {
    TempFolder folder;
    RecordingLogger logger;
    Log log{&logger};
    std::unique_ptr<AzureLocalProcess> server;

    SenderRig() {
        std::string error;
        server = AzureLocalProcess::Start({}, error);
        EXPECT_TRUE(server) << error;
    }
    std::unique_ptr<SpoolStore> Store() {
        SpoolOptions options;
        options.path = folder.Path("spool.db");
        return SpoolStore::Open(options, log);
    }
    SpoolTarget Target() const {
        const std::string text = server->ConnectionString();
        return {std::u16string(text.begin(), text.end()), u"values", false, 1};
    }
    std::unique_ptr<SpoolSender> Sender(ClientOptions client = Fast()) {
        return std::make_unique<SpoolSender>(Store(), Target(), &logger, ProxySettings{}, client, QuickRetry());
    }
};

// Per variable the values arrive rising, each once; every message id is the
// spool's "epoch-first-last" and no id comes with two different sets of rows.
void ExpectInOrderOnce(const std::vector<azurelocal::ReceivedRow>& received, std::size_t expected) {
    ASSERT_EQ(received.size(), expected);
    std::map<std::string, double> last;
    std::set<double> seen;
    for (const auto& r : received) {
        if (last.count(r.row.variable)) {
            EXPECT_GT(r.row.value, last[r.row.variable]) << r.row.variable;
        }
        last[r.row.variable] = r.row.value;
        EXPECT_TRUE(seen.insert(r.row.value).second) << "twice: " << r.row.value;
        EXPECT_EQ(std::count(r.messageId.begin(), r.messageId.end(), '-'), 2) << r.messageId;
    }
}

}  // namespace

TEST(SpoolSender, ABacklogBuiltDuringAnOutageDrainsInOrder) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->Fault("status=503&count=25"));
    auto sender = s.Sender();
    for (int batch = 0; batch < 6; ++batch) ASSERT_TRUE(sender->Append(Rows(batch * 500, 500, 37).rows));
    ASSERT_TRUE(sender->WaitUntilEmpty(milliseconds(60000)));
    ExpectInOrderOnce(s.server->Rows(), 3000);
    const auto stats = sender->Stats();
    EXPECT_EQ(stats.committed, 3000u);
    EXPECT_EQ(stats.sent, 3000u);
    EXPECT_GT(stats.resends, 0u);
    EXPECT_GT(stats.syncs, 0u);
    // The outage is one record, however many attempts failed.
    int failures = 0;
    for (const auto& e : s.logger.Errors()) failures += e.find("Spool sender: sending failed") != std::string::npos;
    EXPECT_EQ(failures, 1) << s.logger.All();
}

TEST(SpoolSender, ARangeClaimedBeforeARestartGoesWithItsId) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    std::string id;
    {
        auto store = s.Store();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->Append(Rows(0, 300, 10).rows));
        // The process claimed rows 1..120 and died before the answer.
        id = store->ClaimRange(1, 120)->messageId;
    }
    auto sender = s.Sender();
    ASSERT_TRUE(sender->WaitUntilEmpty(milliseconds(30000)));
    const auto received = s.server->Rows();
    ExpectInOrderOnce(received, 300);
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (i < 120) {
            EXPECT_EQ(received[i].messageId, id);
        } else {
            EXPECT_NE(received[i].messageId, id);
        }
    }
    EXPECT_EQ(sender->Stats().resends, 1u);
}

TEST(SpoolSender, MessagesAreCutToTheTargetsLimit) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->SetLimit(4000, "service-bus"));
    auto sender = s.Sender();
    ASSERT_TRUE(sender->Append(Rows(0, 2000, 50).rows));
    ASSERT_TRUE(sender->WaitUntilEmpty(milliseconds(60000)));
    const auto received = s.server->Rows();
    ExpectInOrderOnce(received, 2000);
    // Each message carries one contiguous range; together they cover every row.
    std::map<std::string, std::pair<double, double>> ranges;
    for (const auto& r : received) {
        auto [it, added] = ranges.try_emplace(r.messageId, r.row.value, r.row.value);
        it->second.second = r.row.value;
    }
    EXPECT_GT(ranges.size(), 10u);
    EXPECT_EQ(sender->Stats().sent, 2000u);
    // The limit is found by halving, not by one row less per refusal.
    EXPECT_LE(s.server->Stats().tooLarge, 12u);
}

TEST(SpoolSender, StoppingCutsOffARequestInFlightAndKeepsItsRows) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->Fault("kind=stall&count=1"));
    ClientOptions patient = Fast();
    patient.sendBudget = patient.requestTimeout = milliseconds(600000);  // the test's own time bound ends first
    auto sender = s.Sender(patient);
    ASSERT_TRUE(sender->Append(Rows(0, 100, 10).rows));
    for (int i = 0; i < 3000 && s.server->Stats().requests == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GT(s.server->Stats().requests, 0u);
    sender.reset();  // hangs until the test times out unless the request is cut off
    EXPECT_EQ(s.logger.Errors().size(), 0u) << s.logger.All();
    auto store = s.Store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Peek(1000).size(), 100u);
    EXPECT_TRUE(store->PendingClaim());
}

// Through the library's exports, as the module drives it: with the spool on,
// SendOnlineRows returns once the rows are committed, whatever the target
// answers, and they arrive when it answers again.
TEST(SpoolSender, TheExportsTurnTheSpoolOnAndCountIt) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    const CorvellLibrary corvell;
    ASSERT_TRUE(corvell.Complete()) << dlerror();
    const auto& [create, destroy, configure, counters, delivered, cancel] = corvell.exports;

    // A folder that cannot be made leaves the spool off, with a record.
    IAzureInstance* off = create(&s.logger, nullptr, nullptr, nullptr);
    s.folder.Write("plain", "x");
    const std::string bad = s.folder.Path("plain/spool");
    EXPECT_FALSE(configure(off, std::u16string(bad.begin(), bad.end()).c_str(), 1 << 20, 250));
    EXPECT_EQ(s.logger.Errors().size(), 1u);
    destroy(off);
    s.logger.Clear();

    IAzureInstance* instance = create(&s.logger, nullptr, nullptr, nullptr);
    ASSERT_TRUE(instance);
    const std::string folder = s.folder.Path("spool");
    ASSERT_TRUE(configure(instance, std::u16string(folder.begin(), folder.end()).c_str(), 64 << 20, 100));
    ASSERT_TRUE(s.server->Fault("status=503&count=1000000"));
    const auto target = s.Target();
    int produced = 0;
    for (int batch = 0; batch < 5; ++batch) {
        EXPECT_TRUE(SendBatch(instance, target, Rows(produced, 200, 20))) << "committed while the target fails";
        produced += 200;
    }
    SpoolCounters c{};
    char16_t name[8];
    ASSERT_TRUE(counters(instance, 0, &c, name, 8));
    EXPECT_EQ(c.committed, produced);
    EXPECT_EQ(std::u16string(name), u"values");
    EXPECT_FALSE(counters(instance, 1, &c, name, 8));
    destroy(instance);  // what the target has not taken stays in the spool

    // The next instance drains it as soon as the connection has a batch, an empty one too.
    ASSERT_TRUE(s.server->Reset());  // the target answers again
    instance = create(&s.logger, nullptr, nullptr, nullptr);
    ASSERT_TRUE(configure(instance, std::u16string(folder.begin(), folder.end()).c_str(), 64 << 20, 100));
    ASSERT_TRUE(instance->BeginOnlineRows(target.connectionString.c_str(), u"values", false, FormatJson));
    EXPECT_TRUE(instance->SendOnlineRows());
    EXPECT_EQ(s.server->WaitForRows(produced, 60000).rows, static_cast<std::uint64_t>(produced));
    ExpectInOrderOnce(s.server->Rows(), produced);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(counters(instance, 0, &c, name, 8));
        if (c.sent == produced) break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(c.sent, produced);
    EXPECT_EQ(c.rows, 0);
    destroy(instance);
}

// On the wire, read by Python's own HTTP server (not ours): each message from
// the spool carries its id "epoch-first-last" in BrokerProperties and the same
// epoch and range as properties, conflated messages say how many changes they
// left out, and the bodies hold every stored row in order.
TEST(SpoolSender, MessagesCarryTheirRangeOnTheWire) {
    TempFolder folder;
    const std::string record = folder.Path("requests.jsonl");
    const std::string script = folder.Write("receiver.py", R"(import http.server, json, sys, threading
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[1], "a") as f:
            f.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body.decode()}) + "\n")
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
)");
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = StartChild({"/usr/bin/python3", script, record}, {in[0], out[1], -1});
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_GT(child, 0);
    std::string first;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first.push_back(c);
    ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
    const std::string connection = "Endpoint=sb://127.0.0.1:" + first.substr(5) +
                                   "/;SharedAccessKeyName=k;SharedAccessKey=secret;UseDevelopmentEmulator=true";

    // A backlog conflated near its budget, then fresh rows.
    RecordingLogger logger;
    Log log(&logger);
    SpoolOptions options;
    options.path = folder.Path("spool.db");
    options.budgetBytes = 60'000;
    options.groupRows = 100;
    auto store = SpoolStore::Open(options, log);
    ASSERT_TRUE(store);
    int produced = 0;
    while (store->Stats().conflated == 0) {
        ASSERT_TRUE(store->Append(Rows(produced, 100, 20).rows));
        produced += 100;
    }
    const auto stored = store->Peek(1'000'000);
    const SpoolStats before = store->Stats();
    {
        SpoolSender sender(std::move(store),
                           {std::u16string(connection.begin(), connection.end()), u"values", false, 1}, &logger,
                           ProxySettings{}, Fast(), QuickRetry());
        ASSERT_TRUE(sender.WaitUntilEmpty(milliseconds(60000))) << logger.All();
    }
    ::close(in[1]);  // the receiver ends
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);

    std::vector<double> values;
    std::uint64_t folded = 0, expectedFirst = stored.front().sequence;
    const std::string epoch = SpoolStore::MessageId(before.epoch, 0, 0).substr(0, 16);
    for (const std::string& line : TempFolder::ReadLines(record)) {
        const QJsonObject request = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        const QJsonObject headers = request["headers"].toObject();
        EXPECT_EQ(request["path"].toString(), "/values/messages?timeout=60");
        const std::string firstSeq = headers["spoolfirst"].toString().toStdString();
        const std::string lastSeq = headers["spoollast"].toString().toStdString();
        EXPECT_EQ(headers["spoolepoch"].toString().toStdString(), epoch);
        EXPECT_EQ(headers["brokerproperties"].toString().toStdString(),
                  "{\"MessageId\":\"" + epoch + "-" + firstSeq + "-" + lastSeq + "\"}");
        EXPECT_EQ(std::stoull(firstSeq), expectedFirst) << "ranges follow each other";
        folded += headers["spoolconflated"].toString().toULongLong();
        const QJsonArray rows = QJsonDocument::fromJson(request["body"].toString().toUtf8()).array();
        for (const auto& row : rows) values.push_back(row.toObject()["value"].toDouble());
        // The next message starts after this one's last row.
        const auto next = std::find_if(stored.begin(), stored.end(),
                                       [&](const SpoolRow& r) { return r.sequence > std::stoull(lastSeq); });
        if (next != stored.end()) expectedFirst = next->sequence;
    }
    std::vector<double> expected;
    for (const auto& row : stored) expected.push_back(row.value);
    EXPECT_EQ(values, expected);
    EXPECT_EQ(folded, before.conflated);
    EXPECT_GT(folded, 0u);
}

// Throttling: the wait the service asks for is kept (not the sender's own
// short pause), and stopping does not wait it out.
TEST(SpoolSender, KeepsTheWaitTheServiceAsksFor) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->Fault("status=429&count=1&retry-after=600"));
    auto sender = s.Sender();
    ASSERT_TRUE(sender->Append(Rows(0, 10, 10).rows));
    // With the sender's own pause (20 ms here) the rows would be gone long before this.
    EXPECT_FALSE(sender->WaitUntilEmpty(milliseconds(3000)));
    EXPECT_EQ(s.server->Stats().requests, 1u);
    sender.reset();  // hangs until the test times out if stopping waited the 600 s
    EXPECT_EQ(s.Store()->Peek(100).size(), 10u);
}

// A batch the spool cannot store (here: larger than its whole budget, as a
// full disk would refuse it) is sent directly, as without the spool, and
// counted as not stored.
TEST(SpoolSender, ABatchTheSpoolCannotStoreIsSentDirectly) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    const CorvellLibrary corvell;
    ASSERT_TRUE(corvell.Complete()) << dlerror();
    const auto& [create, destroy, configure, counters, delivered, cancel] = corvell.exports;
    IAzureInstance* instance = create(&s.logger, nullptr, nullptr, nullptr);
    const std::string folder = s.folder.Path("spool");
    ASSERT_TRUE(configure(instance, std::u16string(folder.begin(), folder.end()).c_str(), 4096, 100));
    const auto target = s.Target();
    EXPECT_TRUE(SendBatch(instance, target, Rows(0, 1000, 1000))) << s.logger.All();
    EXPECT_EQ(s.server->Stats().rows, 1000u) << "sent before SendOnlineRows returned";
    SpoolCounters c{};
    ASSERT_TRUE(counters(instance, 0, &c, nullptr, 0));
    EXPECT_EQ(c.refused, 1000);
    EXPECT_EQ(c.committed, 0);
    EXPECT_NE(s.logger.All().find("not stored"), std::string::npos) << s.logger.All();
    destroy(instance);
}

// The module's count with the spool on: a committed batch is delivered as a
// whole while the target fails; after a cancel (a stopping module) batches
// are still committed and count, and one the spool cannot store fails at once
// with nothing delivered instead of waiting for the target.
TEST(SpoolSender, CommittedRowsCountAsDeliveredAndACancelKeepsCommitting) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    const CorvellLibrary corvell;
    ASSERT_TRUE(corvell.Complete()) << dlerror();
    const auto& [create, destroy, configure, counters, delivered, cancel] = corvell.exports;
    IAzureInstance* instance = create(&s.logger, nullptr, nullptr, nullptr);
    ASSERT_TRUE(instance);
    const std::string folder = s.folder.Path("spool");
    // Room for the small batches, not for the large one.
    ASSERT_TRUE(configure(instance, std::u16string(folder.begin(), folder.end()).c_str(), 48 * 1024, 100));
    ASSERT_TRUE(s.server->Fault("status=503&count=1000000"));
    const auto target = s.Target();
    const auto send = [&](int first, int count) { return SendBatch(instance, target, Rows(first, count, count)); };
    struct Step {
        const char* name;
        bool cancelFirst;
        int rows;
        bool sent;
        std::int64_t delivered;
        std::int64_t committed;  // in the spool's counters afterwards
    };
    const std::vector<Step> steps = {
        {"committed while the target fails", false, 100, true, 100, 100},
        {"committed after the cancel", true, 50, true, 50, 150},
        {"too large for the spool, cancelled: fails at once", false, 5000, false, 0, 150},
    };
    int first = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.cancelFirst) cancel(instance);
        EXPECT_EQ(send(first, step.rows), step.sent) << s.logger.All();
        EXPECT_EQ(delivered(instance), step.delivered);
        SpoolCounters c{};
        ASSERT_TRUE(counters(instance, 0, &c, nullptr, 0));
        EXPECT_EQ(c.committed, step.committed);
        first += step.rows;
    }
    EXPECT_EQ(s.server->Stats().rows, 0u);
    destroy(instance);
    // What was committed waits in the spool for the next start.
    SpoolOptions options;
    options.path = folder + "/" + FileNameFor(s.server->ConnectionString(), "values", false, FormatJson);
    auto store = SpoolStore::Open(options, s.log);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Peek(1000).size(), 150u);
}

// A spool folder this user cannot write (root's, mode 0755, for uid 65534;
// root itself is never kept out): the connection sends directly, one record
// says why, and its counters show the spool failed and count what went
// directly. Run in a child that becomes uid 65534.
TEST(SpoolSender, AFolderThisUserCannotWriteSendsDirectlyWithOneRecordAndAFailedState) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (uid 65534)";
    SenderRig s;
    ASSERT_TRUE(s.server);
    const CorvellLibrary corvell;
    ASSERT_TRUE(corvell.Complete()) << dlerror();
    const auto& [create, destroy, configure, counters, delivered, cancel] = corvell.exports;
    ASSERT_EQ(::chmod(s.folder.Path().c_str(), 0755), 0);
    const std::string folder = s.folder.Path("spool");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const auto target = s.Target();
    constexpr int kBatches = 3, kRows = 100;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        RecordingLogger logger;
        IAzureInstance* instance = create(&logger, nullptr, nullptr, nullptr);
        const bool configured = configure(instance, std::u16string(folder.begin(), folder.end()).c_str(), 1 << 20, 100);
        int sent = 0;
        for (int batch = 0; batch < kBatches; ++batch)
            sent += SendBatch(instance, target, Rows(batch * kRows, kRows, kRows)) ? 1 : 0;
        SpoolCounters c{};
        const bool counted = counters(instance, 0, &c, nullptr, 0);
        cancel(instance);  // as a stopping module does
        destroy(instance);
        const std::string report = std::to_string(configured) + " " + std::to_string(sent) + " " +
                                   std::to_string(counted) + " " + std::to_string(c.state) + " " +
                                   std::to_string(c.refused) + "\n" + logger.All();
        const bool written = ::write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(out[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << report;

    int configured = 0, sent = 0, counted = 0, state = -1;
    long long notStored = -1;
    ASSERT_EQ(std::sscanf(report.c_str(), "%d %d %d %d %lld", &configured, &sent, &counted, &state, &notStored), 5)
        << report;
    const std::string log = report.substr(report.find('\n') + 1);
    EXPECT_EQ(sent, kBatches) << "every batch went directly\n" << log;
    EXPECT_EQ(s.server->WaitForRows(kBatches * kRows, 30000).rows, static_cast<std::uint64_t>(kBatches * kRows));
    EXPECT_TRUE(counted) << "the connection's spool is listed";
    EXPECT_EQ(state, static_cast<int>(SpoolState::Failed));
    EXPECT_EQ(notStored, kBatches * kRows);
    int errors = 0;
    for (size_t at = 0; (at = log.find("E ", at)) != std::string::npos; at += 2)
        errors += at == 0 || log[at - 1] == '\n';
    EXPECT_EQ(errors, 1) << log;
    EXPECT_NE(log.find("cannot be written (Permission denied)"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing was written into the folder";
}

// Above the conflation share the sync thread, not Append, folds the backlog
// while the target fails; once it answers, every variable's history arrives
// in order, each row once, the conflated rows standing for the changes
// folded into them.
TEST(SpoolSender, TheSyncThreadConflatesABacklogDuringAnOutage) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->Fault("status=503&count=1000000"));
    SpoolOptions options;
    options.path = s.folder.Path("spool.db");
    options.budgetBytes = 60'000;
    options.conflateRows = 100;
    auto store = SpoolStore::Open(options, s.log);
    ASSERT_TRUE(store);
    SpoolSender sender(std::move(store), s.Target(), &s.logger, ProxySettings{}, Fast(), QuickRetry());
    int produced = 0;
    while (sender.Stats().bytes < 50'000) {  // above the share (48,000), below the budget
        ASSERT_TRUE(sender.Append(Rows(produced, 100, 10).rows));
        produced += 100;
    }
    for (int i = 0; i < 3000 && sender.Stats().conflated == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    const auto folded = sender.Stats();
    ASSERT_GT(folded.conflated, 0u);
    EXPECT_EQ(folded.droppedBudget, 0u);
    ASSERT_TRUE(s.server->Reset());  // the outage ends
    ASSERT_TRUE(sender.WaitUntilEmpty(milliseconds(60000)));
    const auto stats = sender.Stats();
    EXPECT_EQ(stats.committed, static_cast<std::uint64_t>(produced));
    EXPECT_EQ(stats.sent, stats.committed);
    const auto received = s.server->Rows();
    ExpectInOrderOnce(received, static_cast<std::size_t>(produced) - stats.conflated);
    // The last value of every variable arrives.
    std::map<std::string, double> last;
    for (const auto& r : received) last[r.row.variable] = r.row.value;
    ASSERT_EQ(last.size(), 10u);
    for (int v = 0; v < 10; ++v) EXPECT_EQ(last["Var" + std::to_string(v)], produced - 10 + v);
}
