// Sources in general: the project file's keys for sources and bindings, the
// back-off, and how readings become changes (only real changes, source bits
// merged into the status, fired at the next tick).
#include "Engine.h"
#include "sources/Source.h"

#include <gtest/gtest.h>

namespace {

using tarvo::sources::Reading;

// Wraps the given sources and one variable into a whole project text: a "sources" array and a
// single project "P" holding just that variable. Both pieces are pasted in unchanged, so each must
// already be valid JSON for its place.
std::string ProjectWith(const std::string& sources, const std::string& variable) {
    return R"({"sources": [)" + sources + R"(], "projects": [{"name": "P", "variables": [)" + variable + "]}]}";
}

// A complete modbus source named PLC1, the name that Bound's variables refer to; cases about
// source keys pass their own sources instead.
const std::string kPlc = R"({"name": "PLC1", "kind": "modbus", "host": "127.0.0.1"})";

// Variable "V" bound to PLC1 with the given "bind" object; extra is pasted after that object
// inside the variable, so it must start with a comma, as in , "type": "text".
std::string Bound(const std::string& bind, const std::string& extra = "") {
    return R"({"name": "V", "source": "PLC1", "bind": )" + bind + extra + "}";
}

TEST(SourceConfig, BadKeysAreRefusedWithOneLineNamingTheVariableAndKey) {
    struct Case {
        const char* what;
        std::string sources, variable;
        const char* message;
    };
    // Each message is matched as a substring of the error, so a case can pin only the part that
    // matters. The repeat case shows the copies stepping the address: from 65534, the third copy
    // V3 lands on 65536, one past the range. In the float32 case the two registers starting at
    // 65535 would end at 65536.
    const Case cases[] = {
        {"unknown table", kPlc, Bound(R"({"table": "holding", "address": 1})"),
         "project 'P', variable 'V', \"bind\": \"table\" must be one of coil, discrete_input"},
        {"unknown type", kPlc, Bound(R"({"table": "holding_register", "address": 1, "type": "float16"})"),
         "variable 'V', \"bind\": \"type\" must be one of bool"},
        {"unknown order", kPlc,
         Bound(R"({"table": "holding_register", "address": 1, "type": "int32", "order": "ACBD"})"),
         "variable 'V', \"bind\": \"order\" must be one of ABCD, CDAB, BADC, DCBA"},
        {"address past the last register", kPlc,
         Bound(R"({"table": "holding_register", "address": 65535, "type": "float32"})"),
         "variable 'V', \"bind\": \"address\" 65535 with its 2 registers goes past 65535"},
        {"address out of range", kPlc, Bound(R"({"table": "coil", "address": 65536})"),
         "\"address\" must be a whole number from 0 to 65535"},
        {"repeat running past the end", kPlc,
         R"({"name": "V{n}", "repeat": 3, "source": "PLC1", "bind": {"table": "coil", "address": 65534}})",
         "variable 'V3', \"bind\": \"address\" 65536"},
        {"bit of a coil", kPlc, Bound(R"({"table": "coil", "address": 1, "bit": 3})"), "\"bit\" is for registers"},
        {"number type on a coil", kPlc, Bound(R"({"table": "coil", "address": 1, "type": "int16"})"),
         "\"type\" must be bool for coils"},
        {"text variable", kPlc, Bound(R"({"table": "coil", "address": 1})", R"(, "type": "text")"),
         "must be a number variable"},
        {"unknown binding key", kPlc, Bound(R"({"table": "coil", "address": 1, "adress": 2})"),
         "unknown key \"adress\""},
        {"no such source", kPlc, R"({"name": "V", "source": "PLC2", "bind": {"table": "coil", "address": 1}})",
         "variable 'V': \"source\": no source named 'PLC2'"},
        {"source and generator", kPlc,
         Bound(R"({"table": "coil", "address": 1})", R"(, "generator": {"kind": "counter"})"),
         "variable 'V': give a \"generator\" or a \"source\", not both"},
        {"bind without source", kPlc, R"({"name": "V", "bind": {"table": "coil", "address": 1}})",
         "\"source\" and \"bind\" go together"},
        {"unknown kind", R"({"name": "PLC1", "kind": "profibus"})", R"({"name": "V"})",
         "source 'PLC1': unknown \"kind\" \"profibus\""},
        {"source named twice", kPlc + "," + kPlc, R"({"name": "V"})", "source 'PLC1': the name is used twice"},
        {"no host", R"({"name": "PLC1", "kind": "modbus"})", R"({"name": "V"})", "source 'PLC1': \"host\" is missing"},
        {"register count over the protocol's limit", R"({"name": "PLC1", "kind": "modbus", "host": "h",
          "max_registers": 126})",
         R"({"name": "V"})", "source 'PLC1': \"max_registers\" must be a whole number from 1 to 125"},
        {"coil count over the protocol's limit", R"({"name": "PLC1", "kind": "modbus", "host": "h",
          "max_bits": 2001})",
         R"({"name": "V"})", "\"max_bits\" must be a whole number from 1 to 2000"},
    };
    // Each case parses into its own fresh config and error, so one case's leftovers cannot satisfy
    // the next.
    for (const Case& c : cases) {
        tarvo::RuntimeConfig config;
        std::string error;
        EXPECT_FALSE(tarvo::ParseProjectJson(ProjectWith(c.sources, c.variable), &config, &error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": one line";
    }
}

// The project here has PLC1 and a variable bound to coil 7; the binding is kept as the variable's
// "source", and since no generator is given the variable keeps the Constant generator kind.
TEST(SourceConfig, AProjectWithoutSourcesReadsAsBefore) {
    tarvo::RuntimeConfig config;
    std::string error;
    ASSERT_TRUE(
        tarvo::ParseProjectJson(ProjectWith(kPlc, Bound(R"({"table": "coil", "address": 7})")), &config, &error))
        << error;
    ASSERT_EQ(config.sources.size(), 1u);
    EXPECT_EQ(config.sources[0].kind, "modbus");
    EXPECT_EQ(config.projects[0].variables[0].source, u"PLC1");
    EXPECT_EQ(tarvo::GeneratorKind::Constant, config.projects[0].variables[0].generator.kind);
}

// Delays are in milliseconds: each call doubles the last, 1000, 2000, 4000, 8000, 16000, and the
// next doubling, 32000, is cut to the 30000 ceiling, where it stays. Reset goes back to the first
// step.
TEST(SourceBackoff, StartsAtOneSecondAndDoublesUpToThirty) {
    tarvo::sources::Backoff backoff;
    std::vector<long long> delays;
    for (int i = 0; i < 8; ++i) delays.push_back(backoff.Next().count());
    EXPECT_EQ(delays, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    backoff.Reset();
    EXPECT_EQ(backoff.Next().count(), 1000);
}

// An engine with variables A (status 0x5 set by the project) and B, both in one started container.
class SourceReadings : public ::testing::Test {
protected:
    // A sits at index 0 with id 1 and B at index 1 with id 2; the container lists them by those
    // indices, with isMember as a flag per index, and needs started plus an event connection point
    // for a tick to fire anything at it.
    void SetUp() override {
        tarvo::RuntimeConfig config;
        tarvo::ProjectConfig project;
        project.name = u"P";
        tarvo::VariableConfig a, b;
        a.name = u"A";
        a.id = 1;
        a.status = 0x5;
        b.name = u"B";
        b.id = 2;
        project.variables = {a, b};
        config.projects = {project};
        engine = tarvo::Engine::Create(config);
        auto container = std::make_shared<tarvo::ContainerState>();
        container->members = {0, 1};
        container->isMember = {true, true};
        container->started = true;
        container->events = engine->NewConnectionPoint(DIID_IOnlineVariableEvents);
        engine->Projects()[0]->containers[u"C"] = container;
    }
    void TearDown() override { engine->Shutdown(); }

    // The ids and statuses of the one bulk event the next tick fires; empty for none.
    std::vector<std::pair<double, ULONGLONG>> NextTick(bool simulate = false) {
        const auto events = engine->Tick(100, simulate);
        std::vector<std::pair<double, ULONGLONG>> changes;
        // The fixture's single container allows at most one bulk event per tick.
        EXPECT_LE(events.size(), 1u);
        if (events.empty()) return changes;
        const auto& args = events[0].args;
        // The event's arguments: args[0] holds the count, args[1] the ids as doubles, and args[3]
        // and args[4] the low and high 32 bits of each status, joined here into one 64-bit value;
        // a low of 5 with a high of 0 gives 0x5.
        for (LONG k = 0; k < args[0].lVal; ++k) {
            const double low = static_cast<const double*>(args[3].parray->pvData)[k];
            const double high = static_cast<const double*>(args[4].parray->pvData)[k];
            changes.emplace_back(static_cast<const double*>(args[1].parray->pvData)[k],
                                 static_cast<ULONGLONG>(low) | (static_cast<ULONGLONG>(high) << 32));
        }
        return changes;
    }

    std::shared_ptr<tarvo::Engine> engine;
};

// The second field of a Reading names the variable by index, so {0, 1, ...} reaches B, whose id 2
// appears in the events; then come an optional value, the source's status bits and a time stamp. A
// value of nullopt leaves the stored value alone.
TEST_F(SourceReadings, OnlyChangesFireAndSourceBitsJoinTheProjectsStatus) {
    using Changes = std::vector<std::pair<double, ULONGLONG>>;
    // A reading of the value both already hold (0) changes nothing.
    engine->ApplyReadings({Reading{0, 0, CComVariant(0.0), 0, 0}, Reading{0, 1, CComVariant(0.0), 0, 0}});
    EXPECT_EQ(NextTick(), Changes{});
    engine->ApplyReadings({Reading{0, 1, CComVariant(3.0), 0, 0}});
    // B goes from 0 to 3: one entry, id 2, with status 0.
    EXPECT_EQ(NextTick(), (Changes{{2, 0}}));
    // Two readings before a tick: one change with the last value.
    engine->ApplyReadings({Reading{0, 1, CComVariant(4.0), 0, 0}, Reading{0, 1, CComVariant(5.0), 0, 0}});
    EXPECT_EQ(NextTick(), (Changes{{2, 0}}));
    // Failure: values kept, the bit joins the project's own status bits, and goes again.
    engine->ApplyReadings({Reading{0, 0, std::nullopt, tarvo::StatusNoCommunication, 0},
                           Reading{0, 1, std::nullopt, tarvo::StatusNoCommunication, 0}});
    // A's status keeps the project's 0x5 and gains the failure bit; B, with no project bits, has
    // only the failure bit.
    EXPECT_EQ(NextTick(), (Changes{{1, 0x5 | tarvo::StatusNoCommunication}, {2, tarvo::StatusNoCommunication}}));
    engine->ApplyReadings({Reading{0, 0, std::nullopt, tarvo::StatusNoCommunication, 0}});
    EXPECT_EQ(NextTick(), Changes{}) << "the same failure again is no change";
    engine->ApplyReadings({Reading{0, 0, CComVariant(0.0), 0, 0}});
    // A's value 0 is unchanged, yet clearing the failure bit brings its status back to 0x5, and a
    // change of status alone is enough to fire.
    EXPECT_EQ(NextTick(), (Changes{{1, 0x5}}));
    {
        std::lock_guard lock(engine->m_lock);
        const auto& b = engine->Projects()[0]->variables[1];
        EXPECT_EQ(b.value.dblVal, 5.0) << "the last value is kept through the failure";
    }
    // Bits outside the source's are not the source's to set.
    engine->ApplyReadings({Reading{0, 0, std::nullopt, 0x2, 0}});
    // With the foreign bit dropped and nullopt keeping the value, A matches what it already held,
    // so nothing fires.
    EXPECT_EQ(NextTick(), Changes{});
}

// sendAll is set under the lock; the next tick fires every member with its current status (A with
// 0x5, B with 0) although nothing changed, and the flag does not carry over, so the tick after
// fires nothing.
TEST_F(SourceReadings, ATickWithoutSimulationSendsAStartedContainersValuesOnce) {
    using Changes = std::vector<std::pair<double, ULONGLONG>>;
    {
        std::lock_guard lock(engine->m_lock);
        engine->Projects()[0]->containers[u"C"]->sendAll = true;
    }
    EXPECT_EQ(NextTick(), (Changes{{1, 0x5}, {2, 0}}));
    EXPECT_EQ(NextTick(), Changes{});
    std::lock_guard lock(engine->m_lock);
    EXPECT_EQ(engine->m_simulatedMs, 0u) << "the simulated clock stays";
}

TEST_F(SourceReadings, AnInactiveProjectFiresNothingAndASourceTimeStampIsKept) {
    // The event list for the deactivation is a temporary that lives until the end of this
    // statement, so the pointer is valid for the call and its events are dropped.
    ASSERT_TRUE(engine->SetProjectActive(u"P", false, std::make_unique<std::vector<tarvo::Event>>().get()));
    engine->ApplyReadings({Reading{0, 0, CComVariant(9.0), 0, 12345.5}});
    EXPECT_TRUE(NextTick().empty());
    std::lock_guard lock(engine->m_lock);
    // The reading's time stamp is stored on A although nothing fires, and A is not left pending
    // for a later tick.
    EXPECT_EQ(engine->Projects()[0]->variables[0].time, 12345.5);
    EXPECT_FALSE(engine->Projects()[0]->variables[0].pending);
}

}  // namespace

namespace {

// Finds the project's tree through SKYVANE_SOURCE_DIR and fails, rather than skips, when it is
// unset; the example must parse and yield 8 variables in its first project.
TEST(SourceConfig, TheModbusExampleReads) {
    const char* top = std::getenv("SKYVANE_SOURCE_DIR");
    ASSERT_NE(top, nullptr);
    tarvo::RuntimeConfig config;
    std::string error;
    ASSERT_TRUE(tarvo::LoadProjectFile(std::string(top) + "/tarvo/examples/modbus-plant.json", &config, &error))
        << error;
    EXPECT_EQ(config.projects[0].variables.size(), 8u);
}

}  // namespace
