// azure-local: receives Service Bus / Event Hubs messages on loopback, for
// tests, benchmarks and the demo. Prints "PORT <n>" on its first line.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <iostream>
#include <thread>

#include "Server.h"
#include "skyvane_version.h"

// Turns the command line into a ServerConfig, starts the server and runs the event loop. It
// returns 2 for a bad option value, 1 when the server cannot start, and otherwise the loop's exit
// code.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("azure-local");
    QCoreApplication::setApplicationVersion(QString("%1 (revision %2)").arg(SKYVANE_VERSION, SKYVANE_REVISION));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Loopback receiver for the Azure Service Bus and Event Hubs send endpoints.\n"
        "Control: GET /_control/stats, GET /_control/rows, GET /_control/wait?rows=N&timeout-ms=T,\n"
        "POST /_control/reset,\n"
        "POST /_control/limit?bytes=N[&kind=service-bus|event-hub],\n"
        "POST /_control/fault?kind=status|stall|close|echo-auth|echo-signature"
        "&status=N&count=N&at=N&match=TEXT&detail=TEXT&retry-after=S&retry-after-ms=MS");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {"port", "Port to listen on (0: a free one).", "n", "0"},
        {"host", "Loopback address to listen on (127.0.0.1 or ::1).", "address", "127.0.0.1"},
        {"key-name", "Shared access key name accepted.", "name", "RootManageSharedAccessKey"},
        {"key", "Shared access key accepted.", "key", "azure-local-key"},
        {"entity", "An existing queue or Event Hub (repeatable; none: all exist).", "name"},
        {"max-message-bytes", "Largest body accepted for both kinds of target.", "n"},
        {"event-hub-max-message-bytes", "Largest body accepted by Event Hubs (after --max-message-bytes).", "n"},
        {"record", "Append received rows as JSON lines to this file ('-': standard output).", "file"},
        {"keep-rows", "Rows kept for GET /_control/rows.", "n", "100000"},
        {"tls-cert", "Serve HTTPS with this PEM certificate.", "file"},
        {"tls-key", "PEM RSA key of the certificate.", "file"},
        {"proxy-auth", "Require these proxy credentials (user:password) on proxy-form requests.", "credentials"},
        {"quit-on-eof", "End when standard input closes (the parent has gone)."},
        {"count-only", "Check and count rows without decoding or recording them (for benchmarks)."},
    });
    // QCommandLineParser::process handles --help and --version and rejects unknown options,
    // exiting the process itself in those cases.
    parser.process(app);

    azurelocal::ServerConfig config;
    bool ok = true;
    // A non-numeric value fails here. Port 0 asks the system for a free port, whose real number
    // Port() gives after Start.
    config.port = static_cast<quint16>(parser.value("port").toUInt(&ok));
    if (!ok) {
        std::cerr << "azure-local: --port must be a number\n";
        return 2;
    }
    config.address = QHostAddress(parser.value("host"));
    config.keyName = parser.value("key-name");
    config.key = parser.value("key");
    // Each --entity occurrence is added. Giving none leaves the set empty, which the option help
    // describes as every entity existing.
    for (const QString& entity : parser.values("entity")) config.entities.insert(entity);
    // Sets both limits. The Event Hubs option is read afterwards so it can override just that
    // kind: "--max-message-bytes 1000 --event-hub-max-message-bytes 500" gives Service Bus 1000
    // and Event Hubs 500.
    if (parser.isSet("max-message-bytes")) {
        const qint64 limit = parser.value("max-message-bytes").toLongLong(&ok);
        // Zero and negative limits are refused along with text that is not a number.
        if (!ok || limit <= 0) {
            std::cerr << "azure-local: --max-message-bytes must be a positive number\n";
            return 2;
        }
        config.serviceBusLimit = config.eventHubLimit = limit;
    }
    if (parser.isSet("event-hub-max-message-bytes")) {
        const qint64 limit = parser.value("event-hub-max-message-bytes").toLongLong(&ok);
        if (!ok || limit <= 0) {
            std::cerr << "azure-local: --event-hub-max-message-bytes must be a positive number\n";
            return 2;
        }
        config.eventHubLimit = limit;
    }
    config.recordPath = parser.value("record");
    config.keepRows = parser.value("keep-rows").toULongLong(&ok);
    if (!ok) {
        std::cerr << "azure-local: --keep-rows must be a number\n";
        return 2;
    }
    config.tlsCertificate = parser.value("tls-cert");
    config.tlsKey = parser.value("tls-key");
    config.proxyCredentials = parser.value("proxy-auth");
    config.countOnly = parser.isSet("count-only");
    // Count-only mode decodes no rows, so there would be nothing to record.
    if (config.countOnly && !config.recordPath.isEmpty()) {
        std::cerr << "azure-local: --count-only records nothing; leave out --record\n";
        return 2;
    }
    // Both TLS files or neither: exactly one empty path is an error.
    if (config.tlsCertificate.isEmpty() != config.tlsKey.isEmpty()) {
        std::cerr << "azure-local: --tls-cert and --tls-key go together\n";
        return 2;
    }

    azurelocal::Server server(config);
    QString error;
    // Start fills error on failure. Exit code 1 keeps start-up failures apart from usage errors
    // (2).
    if (!server.Start(error)) {
        std::cerr << "azure-local: " << error.toStdString() << "\n";
        return 1;
    }
    // Printed only after Start so that it carries the bound port. The flush matters because a
    // piped standard output is buffered, and the parent waits for this line.
    std::printf("PORT %u\n", static_cast<unsigned>(server.Port()));
    std::fflush(stdout);

    if (parser.isSet("quit-on-eof")) {
        // Reads and discards standard input until EOF or a read error. It then queues quit onto
        // the application's thread, since the event loop runs there and this thread only signals.
        std::thread([&app] {
            char buffer[256];
            while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {}
            QMetaObject::invokeMethod(
                &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        }).detach();
    }
    // Returns the code passed to quit, which is 0 when standard input closes.
    return app.exec();
}
