// The sink: current-sink pointer, configuration, queue, writer and destinations.
#include "log_test_support.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace {

// The number of the last "n<number>" of a line (texts are made by Numbered).
int TrailingNumber(const std::string& line) {
    // Searches from the end, so the padding in front of the number (as in "pppp…n42") does not
    // matter. It returns -1 when the line has no 'n' at all, and std::stoi throws when the text
    // after the last 'n' does not start with a number, so callers apply it only to lines written
    // from Numbered.
    const auto pos = line.rfind('n');
    return pos == std::string::npos ? -1 : std::stoi(line.substr(pos + 1));
}

// Numbered(42) gives "n42", which TrailingNumber reads back as 42; order checks rely on this round
// trip.
CString Numbered(int n) { return CString::Formatted(u"n%d", n); }

}  // namespace

TEST(LogSinkCurrentTest, NewestSinkIsCurrentUntilItGoes) {
    // Needs every sink from earlier tests to be destroyed already, else the static pointer is not
    // null here.
    EXPECT_EQ(CLogSink::m_pLogSinkSelf.load(), nullptr);
    auto first = std::make_unique<CLogSink>();
    // Constructing a sink makes it the current one, whether or not another already exists.
    EXPECT_EQ(CLogSink::m_pLogSinkSelf.load(), first.get());
    auto second = std::make_unique<CLogSink>();
    EXPECT_EQ(CLogSink::m_pLogSinkSelf.load(), second.get());
    first.reset();  // not the current one: the pointer stays
    EXPECT_EQ(CLogSink::m_pLogSinkSelf.load(), second.get());
    second.reset();
    EXPECT_EQ(CLogSink::m_pLogSinkSelf.load(), nullptr);
}

using LogSinkTest = LogFolderTest;

// Checks that bad lines are reported with their line number and skipped, while the good lines of
// the same file still take effect.
TEST_F(LogSinkTest, ConfigurationSetsLevelsDestinationsAndReportsBadLines) {
    CLogSink sink;
    // Defaults before any configuration: errors and information of index 19 and of the log itself.
    EXPECT_EQ(sink.GetLevelMask(19), LOG_LEVEL_ERROR | LOG_LEVEL_INFO);
    EXPECT_EQ(sink.GetLevelMask(5), 0);

    UseConfig(sink,
              "; comment\n[levels]\ndefault = 2\n19 = 0x80\n63=1\n64 = 1\n7 = 300\n"
              "[file]\npath = /some/where.log\nkeep = lots\nbogus = 1\n[queue]\ncapacity = 0\nno equals sign\n");
    testing::internal::CaptureStderr();
    // Reading still succeeds although six lines are bad; they only go to stderr.
    EXPECT_TRUE(sink.ReadCfg());
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sink.GetLevelMask(19), LOG_LEVEL_INFO);
    EXPECT_EQ(sink.GetLevelMask(63), LOG_LEVEL_ERROR);
    EXPECT_EQ(sink.GetLevelMask(7), LOG_LEVEL_WARNING);  // bad value: the default line stays
    // The start path is the folder part of the configured file path: "/some/where.log" gives
    // "/some".
    EXPECT_EQ(sink.GetServerStartPath(), u"/some");
    for (const char* expected : {"line 6: a module index", "line 7: a level mask", "line 10: 'keep'",
                                 "line 11: unknown key 'bogus' in [file]", "line 13: 'capacity'", "line 14: expected"})
        EXPECT_NE(reported.find(expected), std::string::npos) << expected << " in:\n" << reported;

    sink.SetConfigPath(CString::FromUtf8(m_folder.Path("missing.ini")));
    testing::internal::CaptureStderr();
    // A file that cannot be read makes ReadCfg return false and keeps the settings of the last
    // good read.
    EXPECT_FALSE(sink.ReadCfg());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot read log configuration"), std::string::npos);
    EXPECT_EQ(sink.GetLevelMask(19), LOG_LEVEL_INFO);  // the last good settings stay
}

TEST_F(LogSinkTest, ParameterAndOnlineLogChangeARunningSink) {
    CLogSink sink;
    UseConfig(sink, Config());
    ASSERT_TRUE(sink.StartLogging());
    BYTE levels[LOG_MODULE_COUNT] = {};
    levels[19] = LOG_LEVEL_ERROR;
    levels[63] = 0x7F;
    // The parameter replaces the whole level table at once, including entries left at 0, which the
    // copy compared below must match.
    sink.CmdSetParameter(CCliParam(levels, LOG_MODULE_COUNT));
    BYTE table[LOG_MODULE_COUNT];
    sink.GetLevelTable(table);
    EXPECT_TRUE(std::equal(std::begin(table), std::end(table), std::begin(levels)));

    // Online logging adds stderr next to the file, so one record reaches both; "field=39" is the
    // field value given to WriteText.
    sink.CmdOnlinelog(true);
    testing::internal::CaptureStderr();
    WriteText(sink, 19, LOG_LEVEL_ERROR, 39, u"to both");
    ASSERT_TRUE(sink.Flush());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("field=39: to both"), std::string::npos);
    EXPECT_EQ(LinesWith("to both").size(), 1u);
}

TEST_F(LogSinkTest, RecordsInQueueAreWrittenWhenTheSinkGoes) {
    {
        CLogSink sink;
        UseConfig(sink, Config());
        ASSERT_TRUE(sink.StartLogging());
        // The sink is destroyed at the closing brace with records possibly still queued; all 2000
        // must appear in order, then one "Log stopped" line.
        for (int i = 0; i < 2000; ++i) WriteText(sink, 19, LOG_LEVEL_INFO, 49, Numbered(i));
    }
    const auto lines = LinesWith("field=49: n");
    ASSERT_EQ(lines.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(TrailingNumber(lines[static_cast<size_t>(i)]), i);
    EXPECT_EQ(LinesWith("Log stopped").size(), 1u);
}

TEST_F(LogSinkTest, FullQueueDropsTheOldestAndLogsHowMany) {
    CLogSink sink;
    // Capacity 5 and no running writer: of 12 records the oldest 7 are dropped and the newest 5
    // (n7 to n11) stay.
    UseConfig(sink, Config("[queue]\ncapacity = 5\n[levels]\n0 = 0\n"));
    // ReadCfg applies the capacity without starting the writer, which StartLogging would do.
    ASSERT_TRUE(sink.ReadCfg());
    // The writer does not run yet, so the queue fills up for certain.
    for (int i = 0; i < 12; ++i) WriteText(sink, 19, LOG_LEVEL_ERROR, 39, Numbered(i));
    EXPECT_EQ(sink.GetDroppedCount(), 7u);
    // Flush fails here because no writer exists to empty the queue.
    EXPECT_FALSE(sink.Flush(0));  // nothing writes yet

    ASSERT_TRUE(sink.StartLogging());
    ASSERT_TRUE(sink.Flush());
    const auto lines = LogLines();
    // The drop warning comes first, followed by the five kept records, which makes six lines.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("Log WARNING kind=1 field=1: 7 log records were dropped: the log queue was full"),
              std::string::npos)
        << lines[0];
    for (int i = 0; i < 5; ++i) EXPECT_EQ(TrailingNumber(lines[static_cast<size_t>(i) + 1]), 7 + i);

    sink.StopLogging();
    // After StopLogging a record is neither queued nor written, yet Flush still succeeds and the
    // file keeps its six lines.
    WriteText(sink, 19, LOG_LEVEL_ERROR, 39, u"after stop");
    EXPECT_TRUE(sink.Flush());
    EXPECT_EQ(LogLines().size(), 6u);
}

TEST_F(LogSinkTest, ManyThreadsWriteAtOnceWithoutLossOrReordering) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2500;
    CLogSink sink;
    // The capacity is far above 4 × 2500 records, so any loss would be a real fault and not a
    // planned drop.
    UseConfig(sink, Config("[queue]\ncapacity = 100000\n"));
    ASSERT_TRUE(sink.StartLogging());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&sink, t] {
            for (int i = 0; i < kEach; ++i)
                WriteText(sink, 19, LOG_LEVEL_INFO, static_cast<WORD>(100 + t), Numbered(i));
        });
    for (auto& writer : writers) writer.join();
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(sink.GetDroppedCount(), 0u);
    for (int t = 0; t < kThreads; ++t) {
        const auto lines = LinesWith("field=" + std::to_string(100 + t) + ": n");
        ASSERT_EQ(lines.size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(TrailingNumber(lines[static_cast<size_t>(i)]), i);
    }
}

TEST_F(LogSinkTest, FileRotatesAtTheConfiguredSizeKeepingTheNewest) {
    CLogSink sink;
    // Files are at most 1024 bytes; keep = 2 leaves the live file plus ".1" and ".2", and older
    // records are discarded.
    UseConfig(sink, Config("[file]\nmax_size = 1K\nkeep = 2\n[levels]\n0 = 0\n"));
    ASSERT_TRUE(sink.StartLogging());
    const CString padding(u'p', 40);
    for (int i = 0; i < 100; ++i) {
        WriteText(sink, 19, LOG_LEVEL_ERROR, 39, padding + Numbered(i));
        if (i % 10 == 9) {
            // Flushing every ten records makes the size build up across separate batches, not only
            // within one.
            ASSERT_TRUE(sink.Flush());  // rotation also across batches
        }
    }
    ASSERT_TRUE(sink.Flush());

    // Listed from oldest to newest, so record numbers must rise without a gap across the three
    // files and end at 99.
    const std::string files[] = {LogPath() + ".2", LogPath() + ".1", LogPath()};
    EXPECT_FALSE(std::filesystem::exists(LogPath() + ".3"));
    // -1 marks the first line read, whose number is not compared, because records older than ".2"
    // are gone.
    int expected = -1;
    for (const std::string& file : files) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_LE(std::filesystem::file_size(file), 1024u) << file;
        // Each line is under 110 bytes, so a file at or below this size would have been rotated
        // while the next line still fit.
        EXPECT_GT(std::filesystem::file_size(file), 1024u - 110u) << file;  // filled, not rotated early
        for (const std::string& line : TempFolder::ReadLines(file)) {
            const int n = TrailingNumber(line);
            if (expected >= 0) {
                EXPECT_EQ(n, expected + 1) << file;  // no gap across files
            }
            expected = n;
        }
    }
    EXPECT_EQ(expected, 99);
}

TEST_F(LogSinkTest, UnopenableFileLeavesOtherDestinationsAndIsReportedOnce) {
    CLogSink sink;
    // The folder "missing" does not exist, so opening the file fails; the stderr destination must
    // keep working anyway.
    UseConfig(sink, "[file]\npath = " + m_folder.Path("missing/test.log") + "\n[stderr]\nenabled = yes\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(sink.StartLogging());
    for (int batch = 0; batch < 3; ++batch) {
        WriteText(sink, 19, LOG_LEVEL_ERROR, 39, Numbered(batch));
        ASSERT_TRUE(sink.Flush());
    }
    sink.StopLogging();
    const std::string reported = testing::internal::GetCapturedStderr();
    const auto first = reported.find("cannot open log file");
    ASSERT_NE(first, std::string::npos) << reported;
    // Three batches could each retry the open, but the failure is reported only once.
    EXPECT_EQ(reported.find("cannot open log file", first + 1), std::string::npos) << reported;
    for (int batch = 0; batch < 3; ++batch)
        EXPECT_NE(reported.find("field=39: n" + std::to_string(batch)), std::string::npos) << reported;
}

TEST_F(LogSinkTest, ReconnectedReopensAFileMovedAway) {
    CLogSink sink;
    UseConfig(sink, Config());
    ASSERT_TRUE(sink.StartLogging());
    WriteText(sink, 19, LOG_LEVEL_ERROR, 39, u"before");
    ASSERT_TRUE(sink.Flush());
    // The sink keeps writing to the moved file until ReConnected reopens the path, so "before"
    // stays in ".old".
    std::filesystem::rename(LogPath(), LogPath() + ".old");
    sink.ReConnected();
    WriteText(sink, 19, LOG_LEVEL_ERROR, 39, u"after");
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(LinesWith("before").size(), 0u);
    EXPECT_EQ(LinesWith("Log destinations reopened").size(), 1u);
    EXPECT_EQ(LinesWith("after").size(), 1u);
}

// Whoever may put something in the log file's place must not make the writer
// append to a file of their choice (through a link), hang on a FIFO, or use a
// folder everyone writes. Each is refused with its reason; nothing is written
// through it.
TEST_F(LogSinkTest, TheLogFileIsNeverOpenedThroughWhatOthersCouldPlace) {
    const std::string victim = m_folder.Path("victim.txt");
    // The victim's single line must survive every case below, which proves nothing was written
    // through the link.
    m_folder.Write("victim.txt", "untouched\n");
    const std::string shared = m_folder.Path("shared");
    std::filesystem::create_directory(shared);
    // perms::all is 0777: every user may write, and there is no sticky bit.
    std::filesystem::permissions(shared, std::filesystem::perms::all);  // 0777, as /tmp without the sticky bit
    const struct {
        const char* what;
        std::function<std::string()> prepare;  // gives the log path
        const char* reported;
    } cases[] = {
        {"a link to another file",
         [&] {
             std::filesystem::create_symlink(victim, m_folder.Path("link.log"));
             return m_folder.Path("link.log");
         },
         "it is a symbolic link"},
        {"a FIFO",
         [&] {
             mkfifo(m_folder.Path("fifo.log").c_str(), 0600);
             return m_folder.Path("fifo.log");
         },
         "cannot open log file"},  // no reader: the open fails at once instead of waiting for one
        {"a folder all users write", [&] { return shared + "/test.log"; }, "may be written by every user (mode 777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case prepares its own path just before its own sink starts, so one case's file
        // never affects another.
        const std::string path = c.prepare();
        CLogSink sink;
        // Enabling stderr gives the record a destination and captures the refusal reason.
        UseConfig(sink, "[file]\npath = " + path + "\n[stderr]\nenabled = yes\n");
        testing::internal::CaptureStderr();
        ASSERT_TRUE(sink.StartLogging());
        WriteText(sink, 19, LOG_LEVEL_ERROR, 39, u"secret-looking line");
        ASSERT_TRUE(sink.Flush());
        sink.StopLogging();
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_NE(reported.find(c.reported), std::string::npos) << reported;
    }
    EXPECT_EQ(TempFolder::ReadLines(victim), std::vector<std::string>{"untouched"});
    // Nothing is created in the shared folder either, so the refusal came before any open.
    EXPECT_FALSE(std::filesystem::exists(shared + "/test.log"));
}
