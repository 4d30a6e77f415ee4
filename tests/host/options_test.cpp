// The gateway's command line and the pause between start attempts.
#include "Backoff.h"
#include "GatewayOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

TEST(GatewayOptions, ReadsEveryOptionOfRunInBothSpellings) {
    GatewayOptions options;
    std::string error;
    ASSERT_TRUE(ParseGatewayOptions({"run", "--ini", "a.ini", "--simulate=plant.json", "--simulate-delay", "2.5",
                                     "--duration=20", "--status-interval", "0.5", "--metrics-file", "m.prom",
                                     "--module", "lib/libSkyvane.so"},
                                    options, error))
        << error;
    EXPECT_EQ(options.command, GatewayCommand::Run);
    EXPECT_EQ(options.iniFile, "a.ini");
    EXPECT_EQ(options.projectFile, "plant.json");
    EXPECT_DOUBLE_EQ(options.simulateDelay, 2.5);
    EXPECT_DOUBLE_EQ(options.duration, 20);
    EXPECT_DOUBLE_EQ(options.statusInterval, 0.5);
    EXPECT_EQ(options.metricsFile, "m.prom");
    EXPECT_EQ(options.modulePath, "lib/libSkyvane.so");

    // The same options object is reused here, so the parse has to reset every field rather than
    // merge into what is already there. Duration 0 and an empty project file are checked as
    // defaults too.
    ASSERT_TRUE(ParseGatewayOptions({"run", "--ini", "b.ini"}, options, error));
    EXPECT_DOUBLE_EQ(options.statusInterval, 10);  // the default, not the earlier call's value
    EXPECT_DOUBLE_EQ(options.duration, 0);
    EXPECT_TRUE(options.projectFile.empty());

    ASSERT_TRUE(ParseGatewayOptions({"configure", "--ini", "c.ini", "--simulate", "p.json"}, options, error));
    EXPECT_EQ(options.command, GatewayCommand::Configure);
    ASSERT_TRUE(ParseGatewayOptions({"--version"}, options, error));
    EXPECT_EQ(options.command, GatewayCommand::Version);
    ASSERT_TRUE(ParseGatewayOptions({"--help"}, options, error));
    EXPECT_EQ(options.command, GatewayCommand::Help);
}

// Where the metrics endpoint listens: loopback unless an address is given.
TEST(GatewayOptions, MetricsListenTakesLoopbackUnlessAnAddressIsGiven) {
    const struct {
        const char* given;
        const char* bound;  // "" when refused
    } cases[] = {
        {"9469", "127.0.0.1:9469"},
        {"0.0.0.0:9469", "0.0.0.0:9469"},
        {"[::1]:0", "[::1]:0"},
        {"127.0.0.1:80", "127.0.0.1:80"},
        {"localhost:9469", ""},
        {"::1:9469", ""},
        {"9469s", ""},
        {"127.0.0.1:65536", ""},
        {"127.0.0.1:", ""},
        {"+9469", ""},
    };
    for (const auto& c : cases) {
        GatewayOptions options;
        std::string error;
        const bool parsed = ParseGatewayOptions({"run", "--ini", "a", "--metrics-listen", c.given}, options, error);
        // *c.bound != 0 is true when the expected binding is not empty, so the parse must succeed
        // exactly for those cases.
        EXPECT_EQ(parsed, *c.bound != 0) << c.given << " -> " << error;
        // On refusal the error must quote the text the user gave, so they can see which value was
        // wrong.
        if (parsed) EXPECT_EQ(options.metricsListen, c.bound);
        else EXPECT_NE(error.find(c.given), std::string::npos) << error;
    }
}

// Check takes either the positional word "runtime" or a project through --simulate. The second
// parse shows that checkRuntime goes back to false when "runtime" is absent.
TEST(GatewayOptions, CheckTakesTheProjectOrTheRuntime) {
    GatewayOptions options;
    std::string error;
    ASSERT_TRUE(ParseGatewayOptions({"check", "--ini", "a.ini", "runtime"}, options, error)) << error;
    EXPECT_EQ(options.command, GatewayCommand::Check);
    EXPECT_TRUE(options.checkRuntime);
    ASSERT_TRUE(ParseGatewayOptions({"check", "--ini", "a.ini", "--simulate", "p.json"}, options, error)) << error;
    EXPECT_FALSE(options.checkRuntime);
    EXPECT_EQ(options.projectFile, "p.json");
}

TEST(GatewayOptions, RefusesBadCommandLinesNamingTheCulprit) {
    struct Case {
        Args args;
        std::string named;  // the error names this
    };
    // Each row pairs a bad command line with text its error must contain. Covered are a missing or
    // unknown command, a missing or empty --ini, a repeated option, unknown options and stray
    // words, durations that are zero, negative, suffixed or "3e6", and non-finite intervals. Also
    // covered are --simulate-delay without --simulate, options used with the wrong command, --help
    // followed by more words, "runtime" repeated, combined with --simulate or given outside check,
    // and spool lines other than "inspect DIR".
    const Case cases[] = {
        {{}, "command"},
        {{"start", "--ini", "a"}, "start"},
        {{"run"}, "--ini"},
        {{"run", "--ini"}, "--ini needs a value"},
        {{"run", "--ini="}, "--ini needs a value"},
        {{"run", "--ini", "a", "--ini", "b"}, "twice"},
        {{"run", "--ini", "a", "--verbose"}, "--verbose"},
        {{"run", "--ini", "a", "extra"}, "extra"},
        {{"run", "--ini", "a", "--duration", "0"}, "--duration"},
        {{"run", "--ini", "a", "--duration", "-3"}, "-3"},
        {{"run", "--ini", "a", "--duration", "10s"}, "10s"},
        {{"run", "--ini", "a", "--duration", "3e6"}, "3e6"},
        {{"run", "--ini", "a", "--status-interval", "nan"}, "nan"},
        {{"run", "--ini", "a", "--status-interval", "inf"}, "inf"},
        {{"run", "--ini", "a", "--simulate-delay", "2"}, "--simulate"},
        {{"configure", "--ini", "a", "--duration", "5"}, "does not apply to configure"},
        {{"configure", "--ini", "a", "--metrics-file", "m"}, "does not apply to configure"},
        {{"--help", "run"}, "--help"},
        {{"check", "--ini", "a", "--module", "m"}, "does not apply to check"},
        {{"check", "--ini", "a", "--metrics-listen", "9469"}, "does not apply to check"},
        {{"check", "--ini", "a", "runtime", "runtime"}, "twice"},
        {{"check", "--ini", "a", "runtime", "--simulate", "p"}, "not both"},
        {{"run", "--ini", "a", "runtime"}, "runtime"},
        {{"spool"}, "spool inspect DIR"},
        {{"spool", "list", "d"}, "spool inspect DIR"},
        {{"spool", "inspect", "d", "--ini", "a"}, "spool inspect DIR"},
    };
    for (const Case& c : cases) {
        GatewayOptions options;
        std::string error;
        std::string line;
        // The space-joined line is used only to label a failure, so the failing case can be seen
        // in the test output.
        for (const std::string& arg : c.args) line += arg + " ";
        EXPECT_FALSE(ParseGatewayOptions(c.args, options, error)) << line;
        EXPECT_NE(error.find(c.named), std::string::npos) << line << "-> " << error;
        // The error must be one line, with no newline anywhere in it.
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

// Spool inspect needs no --ini; the folder is the only argument.
TEST(GatewayOptions, SpoolInspectNeedsOnlyTheFolder) {
    GatewayOptions options;
    std::string error;
    ASSERT_TRUE(ParseGatewayOptions({"spool", "inspect", "/var/lib/skyvane"}, options, error)) << error;
    EXPECT_EQ(options.command, GatewayCommand::SpoolInspect);
    EXPECT_EQ(options.spoolFolder, "/var/lib/skyvane");
}

// The pause doubles, 1000, 2000, 4000, 8000, 16000; the next doubling, 32000, is capped to 30000
// and stays there. Eight calls show the cap holding three times. Reset starts the sequence over at
// 1000.
TEST(Backoff, DoublesFromOneSecondUpToThirtyAndStartsAgainAfterReset) {
    CBackoff backoff;
    std::vector<int> pauses;
    for (int i = 0; i < 8; ++i) pauses.push_back(backoff.NextPauseMs());
    EXPECT_EQ(pauses, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    backoff.Reset();
    EXPECT_EQ(backoff.NextPauseMs(), 1000);
}

}  // namespace
