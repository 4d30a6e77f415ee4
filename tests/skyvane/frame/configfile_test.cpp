#include "frame/ConfigData.h"
#include "frame/ConfigFile.h"
#include "frame/MainAccess.h"

#include "CStringPrint.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<CString> Names(const CAzureConfig& config) {
    std::vector<CString> names;
    for (const auto& [key, item] : config.m_mapVariables) names.push_back(item->m_strName);
    return names;
}

std::vector<const CConnection*> Connections(const CAzureConfig& config) {
    return {config.m_lstConnections.begin(), config.m_lstConnections.end()};
}

// The module's error records while a test reads: a log sink writing to a file of the test.
class ModuleRecords {
public:
    ModuleRecords() {
        const std::string config = "[file]\npath = " + m_folder.Path("module.log") +
                                   "\n[stderr]\nenabled = no\n[levels]\n19 = 1\n";
        setenv("BRENNIC_CONFIG", m_folder.Write("brennic.ini", config).c_str(), 1);
        m_module.Init(&m_context);
    }
    ~ModuleRecords() { unsetenv("BRENNIC_CONFIG"); }
    // Stops the sink and gives the records' texts.
    std::vector<std::string> Take() {
        m_module.DllExit(0);
        std::vector<std::string> texts;
        for (const std::string& line : TempFolder::ReadLines(m_folder.Path("module.log")))
            if (const auto at = line.find("field=39: "); at != std::string::npos) texts.push_back(line.substr(at + 10));
        return texts;
    }

private:
    class Module : public CMainAccess {
    public:
        void OnFillLogFields(CLogRec*) override {}
        void OnFillLogModules(CStringArray&) override {}
        CString GetLogSinkName() override { return u"configfile_test"; }
        bool OnLogLevels(const BYTE*, int) override { return true; }
    };
    TempFolder m_folder;
    Module m_module;
    CConfigData m_context;
};

class ConfigFileTest : public ::testing::Test {
protected:
    CAzureConfig Read(const std::string& content) {
        WriteBytes(file, content);
        CAzureConfig config;
        ReadConfig(path, config);
        return config;
    }

    TempFolder dir;
    std::filesystem::path file = dir / "skyvane.ini";
    CString path = CString::FromUtf8(file.string());
};

TEST_F(ConfigFileTest, WindowsWrittenSampleReadsAndSurvivesAWrite) {
    std::filesystem::copy_file(SamplePath("windows-settings-utf16le.ini"), file);
    CAzureConfig config;
    ReadConfig(path, config);
    EXPECT_EQ(config.m_nIntegrityPeriod, 10);
    const std::vector<CString> names = {u"Counter", u"Line1#Speed", u"Line1#Temper\u00e4ture", u"Line2#Tank#Level"};
    EXPECT_EQ(Names(config), names);
    auto connections = Connections(config);
    ASSERT_EQ(connections.size(), 2u);  // CONN_2 lies beyond COUNT
    EXPECT_EQ(connections[0]->m_strQueue, u"telemetry");
    EXPECT_FALSE(connections[0]->m_bEventHub);
    EXPECT_EQ(connections[0]->m_nFormat, 0);
    EXPECT_EQ(connections[1]->m_strQueue, u"values");
    EXPECT_TRUE(connections[1]->m_bEventHub);
    EXPECT_EQ(connections[1]->m_nFormat, 1);

    ASSERT_TRUE(WriteConfig(path, config));
    CAzureConfig back;
    ReadConfig(path, back);
    EXPECT_EQ(Names(back), names);
    EXPECT_EQ(back.m_lstConnections.GetTail()->m_strConnection, connections[1]->m_strConnection);
    const std::string bytes = ReadBytes(file);
    const std::u16string text(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
    EXPECT_EQ(text[0], 0xFEFF);  // still UTF-16LE with its mark
    EXPECT_NE(text.find(u"; entries beyond COUNT stay in the file and are ignored\r\nCONN_2="), std::u16string::npos);
}

TEST_F(ConfigFileTest, DefaultsGapsDuplicatesAndCounts) {
    CAzureConfig config = Read("[VARIABLES]\nCOUNT=3\nNAME_0=A#x\nNAME_2=B#y\n[CONNECTIONS]\nCOUNT=-2\nCONN_0=x\n");
    EXPECT_EQ(config.m_nIntegrityPeriod, 5);  // no section "Azure"
    EXPECT_TRUE(config.m_strProxyUser.IsEmpty());
    EXPECT_EQ(Names(config), (std::vector<CString>{u"", u"A#x", u"B#y"}));  // the gap is an empty name
    EXPECT_TRUE(config.m_lstConnections.IsEmpty());                         // negative COUNT

    config = Read("[VARIABLES]\nCOUNT=3\nNAME_0=A#x\nNAME_1=A#x\nNAME_2=a#X\n[Azure]\nPROXY_PWD=00AAFF\n");
    EXPECT_EQ(Names(config), (std::vector<CString>{u"A#x", u"a#X"}));
    EXPECT_EQ(config.m_strProxyPassword, u"00AAFF");  // moved as stored, never deciphered

    // A COUNT of two billion reads up to the highest numbered key present, gaps included.
    config = Read(
        "[VARIABLES]\nCOUNT=2000000000\nNAME_0=A\nNAME_5=B\nNAME_007=no entry number\n"
        "[CONNECTIONS]\ncount=2000000000\nQUEUE_3=q\n");
    EXPECT_EQ(Names(config), (std::vector<CString>{u"", u"A", u"B"}));
    ASSERT_EQ(config.m_lstConnections.GetCount(), 4);
    EXPECT_EQ(config.m_lstConnections.GetTail()->m_strQueue, u"q");

    // Reading replaces everything; a path that is no file gives the defaults.
    ReadConfig(CString::FromUtf8(dir.Path()), config);
    EXPECT_TRUE(config.m_mapVariables.IsEmpty());
    EXPECT_TRUE(config.m_lstConnections.IsEmpty());
}

TEST_F(ConfigFileTest, ModeFormatAndAShrinkingConnectionList) {
    CAzureConfig config = Read("[CONNECTIONS]\nCOUNT=3\nMODE_0=7\nFORMAT_0=7\nQUEUE_1=b\nQUEUE_2=c\n");
    ASSERT_EQ(config.m_lstConnections.GetCount(), 3);
    EXPECT_TRUE(config.m_lstConnections.GetHead()->m_bEventHub);
    EXPECT_EQ(config.m_lstConnections.GetHead()->m_nFormat, 7);
    delete config.m_lstConnections.RemoveHead();
    delete config.m_lstConnections.RemoveHead();
    config.m_lstConnections.GetHead()->m_bEventHub = true;
    config.m_lstConnections.GetHead()->m_nFormat = 7;
    ASSERT_TRUE(WriteConfig(path, config));
    EXPECT_EQ(ReadBytes(file),
              "[CONNECTIONS]\nCOUNT=1\nMODE_0=1\nFORMAT_0=7\nQUEUE_1=b\nQUEUE_2=c\nCONN_0=\nQUEUE_0=c\n\n"
              "[Azure]\nINTEGRITYPERIOD=5\nPROXY_DOMAIN=\nPROXY_USER=\nPROXY_PWD=\n\n[VARIABLES]\nCOUNT=0\n");
    EXPECT_EQ(Read(ReadBytes(file)).m_lstConnections.GetCount(), 1);
}

TEST_F(ConfigFileTest, RoundTripKeepsCommentsAndUnknownKeys) {
    const std::string original =
        "; written by hand\r\n[Azure]\r\nINTEGRITYPERIOD=15\r\nPROXY_DOMAIN=proxy.example\r\nPROXY_USER=alice\r\n"
        "PROXY_PWD=0123ABCD\r\nUnknown=kept\r\n\r\n; the exported variables\r\n[VARIABLES]\r\nCOUNT=2\r\n"
        "NAME_0=Line1#Speed\r\nNAME_1=Line2#Tank#Level\r\nNAME_7=beyond COUNT\r\n\r\n[Extra]\r\nwhatever = 1\r\n\r\n"
        "[CONNECTIONS]\r\nCOUNT=1\r\nCONN_0=Endpoint=sb://ns/;SharedAccessKey=abc=\r\nQUEUE_0=values\r\nMODE_0=1\r\n"
        "FORMAT_0=2\r\n";
    CAzureConfig config = Read(original);
    EXPECT_EQ(Connections(config)[0]->m_strConnection, u"Endpoint=sb://ns/;SharedAccessKey=abc=");
    ASSERT_TRUE(WriteConfig(path, config));
    EXPECT_EQ(ReadBytes(file), original);  // the same settings write the same bytes

    config.m_nIntegrityPeriod = 20;
    ASSERT_TRUE(WriteConfig(path, config));
    std::string expected = original;
    expected.replace(expected.find("INTEGRITYPERIOD=15"), 18, "INTEGRITYPERIOD=20");
    EXPECT_EQ(ReadBytes(file), expected);  // a change touches only its own line

    // A value that cannot be stored fails the whole write and changes nothing.
    config.m_lstConnections.GetHead()->m_strConnection = u"Endpoint=x\n[Azure]\nINTEGRITYPERIOD=1";
    config.m_nIntegrityPeriod = 60;
    EXPECT_FALSE(WriteConfig(path, config));
    EXPECT_EQ(ReadBytes(file), expected);
}

// Basic to a plain proxy is off unless the file asks for it; a file without
// the key gets none on a write while it stays off, and one with it keeps it.
TEST_F(ConfigFileTest, ProxyBasicIsAnOptionalKeyKeptByAWrite) {
    const std::string head = "[Azure]\nINTEGRITYPERIOD=5\nPROXY_DOMAIN=\nPROXY_USER=\nPROXY_PWD=\n";
    const struct {
        std::string file;
        bool read;
        bool written;
        std::string after;
    } cases[] = {
        {head, false, false, head},
        {head + "PROXY_ALLOW_BASIC=0\n", false, false, head + "PROXY_ALLOW_BASIC=0\n"},
        {head + "proxy_allow_basic=1\n", true, true, head + "proxy_allow_basic=1\n"},
        {head + "PROXY_ALLOW_BASIC=1\n", true, false, head + "PROXY_ALLOW_BASIC=0\n"},
        {head, false, true, head + "PROXY_ALLOW_BASIC=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + (c.written ? " written on" : " written off"));
        std::filesystem::remove(file);
        CAzureConfig config = Read(c.file);
        EXPECT_EQ(config.m_bProxyAllowBasic, c.read);
        config.m_bProxyAllowBasic = c.written;
        EXPECT_EQ(CAzureConfig(config).m_bProxyAllowBasic, c.written);  // the dialog edits a copy
        ASSERT_TRUE(WriteConfig(path, config));
        const std::string bytes = ReadBytes(file);
        EXPECT_EQ(bytes.substr(0, bytes.find("\n\n") + 1), c.after);
        EXPECT_EQ(Read(bytes).m_bProxyAllowBasic, c.written);
    }
}

// Stray high entry numbers cost what the keys present cost: variables give
// what reading every entry would give, and a connection list longer than any
// installation needs is refused with a record. Each case would otherwise make
// two billion items.
TEST_F(ConfigFileTest, AHugeCountWithOneStrayKeyMakesNoHugeList) {
    ModuleRecords records;
    CAzureConfig config = Read("[VARIABLES]\nCOUNT=2147483647\nNAME_1=A\nNAME_2147483646=B\n");
    EXPECT_EQ(Names(config), (std::vector<CString>{u"", u"A", u"B"}));
    config = Read("[VARIABLES]\nCOUNT=2\nNAME_0=A\nNAME_1=B\n");
    EXPECT_EQ(Names(config), (std::vector<CString>{u"A", u"B"})) << "no gap, so no empty name";

    config = Read("[CONNECTIONS]\nCOUNT=2147483647\nQUEUE_0=q\nMODE_2147483646=0\n[VARIABLES]\nCOUNT=1\nNAME_0=A\n");
    EXPECT_TRUE(config.m_lstConnections.IsEmpty());
    EXPECT_EQ(Names(config), (std::vector<CString>{u"A"}));
    config = Read("[CONNECTIONS]\nCOUNT=9999\nQUEUE_4095=q\n");
    ASSERT_EQ(config.m_lstConnections.GetCount(), 4096);
    EXPECT_EQ(config.m_lstConnections.GetTail()->m_strQueue, u"q");
    const std::vector<std::string> texts = records.Take();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "Settings: section CONNECTIONS names 2147483647 connections, more than the 4096 allowed; no "
              "connection is used");
}

// A value is read into the designed buffer of 1024 characters; one that does
// not fit is cut there, and a record names its key.
TEST_F(ConfigFileTest, AValueTooLongForTheBufferIsNamedInARecord) {
    ModuleRecords records;
    const std::string fits(1023, 'x');
    const std::string tooLong = "Line#" + std::string(1100, 'y');
    CAzureConfig config = Read("[Azure]\nPROXY_USER=" + fits + "\n[VARIABLES]\nCOUNT=1\nNAME_0=" + tooLong + "\n");
    EXPECT_EQ(config.m_strProxyUser.GetLength(), 1023);
    EXPECT_EQ(Names(config), (std::vector<CString>{CString::FromUtf8(tooLong.substr(0, 1023))}));
    const std::vector<std::string> texts = records.Take();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "Settings: the value of NAME_0 in section VARIABLES is longer than 1023 characters; only its "
              "first 1023 are used");
}

// The spool's section: absent means off and is never written; present, it is
// read with bounds, a relative folder counts from the settings file's, and it
// is written back as it was.
TEST_F(ConfigFileTest, TheSpoolSectionIsOptionalAndKept) {
    const std::string base = "[Azure]\nINTEGRITYPERIOD=5\n";
    const CString folder = CString::FromUtf8(dir.Path());
    struct Case {
        const char* name;
        std::string section;
        CString path;
        int budgetMB, syncMs;
    };
    const std::vector<Case> cases = {
        {"absent", "", u"", 1024, 250},
        {"relative", "[Spool]\nFOLDER=spool\n", folder + u"/spool", 1024, 250},
        {"absolute, bounds", "[Spool]\nFOLDER=/var/lib/skyvane\nBUDGET_MB=0\nSYNC_MS=5\n", u"/var/lib/skyvane", 1, 10},
        {"upper bound", "[Spool]\nFOLDER= data \nBUDGET_MB=4096\nSYNC_MS=999999\n", folder + u"/data", 4096, 10000},
        {"empty folder: off", "[Spool]\nFOLDER=\nBUDGET_MB=5\n", u"", 5, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CAzureConfig config = Read(base + c.section);
        EXPECT_EQ(config.m_strSpoolPath, c.path);
        EXPECT_EQ(config.m_nSpoolBudgetMB, c.budgetMB);
        EXPECT_EQ(config.m_nSpoolSyncMs, c.syncMs);
        ASSERT_TRUE(WriteConfig(path, config));
        const std::string written = ReadBytes(file);
        EXPECT_EQ(written.find("[Spool]") != std::string::npos, !c.section.empty()) << written;
        const CAzureConfig back = Read(written);
        EXPECT_EQ(back.m_strSpoolPath, c.path);
        EXPECT_EQ(back.m_nSpoolBudgetMB, c.budgetMB);
        EXPECT_EQ(back.m_nSpoolSyncMs, c.syncMs);
    }
    // Written as read, byte for byte.
    const std::string original =
        "[Azure]\r\nINTEGRITYPERIOD=5\r\nPROXY_DOMAIN=\r\nPROXY_USER=\r\nPROXY_PWD=\r\n\r\n[Spool]\r\n"
        "FOLDER=spool\r\nBUDGET_MB=64\r\nSYNC_MS=500\r\n\r\n[VARIABLES]\r\nCOUNT=0\r\n\r\n[CONNECTIONS]\r\nCOUNT=0\r\n";
    ASSERT_TRUE(WriteConfig(path, Read(original)));
    EXPECT_EQ(ReadBytes(file), original);
}

}  // namespace
