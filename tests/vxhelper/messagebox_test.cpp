// Message boxes without a widget application, and string tables by id.
#include "vxhelper/messagebox.h"
#include "vxhelper/logwriter.h"

#include "platform/resources.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

namespace {

// Every text the first log writer receives, as UTF-8, in order.
std::vector<std::string> g_logged;
void RecordLogged(const CString& text) { g_logged.push_back(text.ToUtf8()); }

struct Seen {
    std::vector<std::string> texts;
    std::vector<UINT> types;
};

// Matches the observer signature; context is the pointer given at registration, here a Seen.
void Observe(HWND, const CString& text, UINT type, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->texts.push_back(text.ToUtf8());
    seen->types.push_back(type);
}

}  // namespace

// String tables count while their registration objects live, and the latest one wins for an id it
// holds; when it goes, 7001 falls back to the older table. A box with no widget application
// answers the harmless choice of its type: IDOK, IDCANCEL for MB_OKCANCEL, IDNO for MB_YESNO. An
// unknown id shows "(string 7999)" while AfxLoadString still reports failure with an empty string.
TEST(MessageBox, HeadlessBoxesGoToTheLogAndAnswerHarmlessly) {
    const STRINGTABLE_ENTRY older[] = {{7001, u"old text"}, {7002, u"only here"}};
    const STRINGTABLE_ENTRY newer[] = {{7001, u"new text"}};
    CStringTableRegistration first(older, 2);
    Seen seen;
    g_logged.clear();
    VXHelper_SetLogWriters(&RecordLogged, nullptr);
    VXHelper_SetMessageBoxObserver(&Observe, &seen);
    {
        CStringTableRegistration second(newer, 1);
        EXPECT_EQ(VXHelper_MessageBox(nullptr, 7001, MB_ICONERROR), IDOK);  // the newest table wins
    }
    EXPECT_EQ(VXHelper_MessageBox(nullptr, 7001, MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(VXHelper_MessageBox(nullptr, 7002, MB_YESNO), IDNO);
    EXPECT_EQ(VXHelper_MessageBox(nullptr, 7999, MB_OK), IDOK);
    EXPECT_EQ(VXHelper_MessageBox(nullptr, CString(u"two\nlines"), MB_ICONERROR), IDOK);
    VXHelper_SetMessageBoxObserver(nullptr, nullptr);
    VXHelper_SetLogWriters(nullptr, nullptr);
    // With observer and writers removed, this box reaches neither list.
    VXHelper_MessageBox(nullptr, CString(u"not seen"), MB_OK);

    const std::vector<std::string> expected{"new text", "old text", "only here", "(string 7999)", "two\nlines"};
    EXPECT_EQ(seen.texts, expected);
    EXPECT_EQ(g_logged, expected);
    EXPECT_EQ(seen.types.front(), MB_ICONERROR);
    CString text;
    EXPECT_FALSE(AfxLoadString(7999, text));
    EXPECT_TRUE(text.IsEmpty());
}

// A box shown as text reaches a terminal: its control characters are written
// as escapes, never raw (a name with an escape sequence or a carriage return
// would rewrite what the terminal shows).
TEST(MessageBox, HeadlessTextIsEscapedForTheTerminal) {
    // stderr is flushed before and after the swap so earlier output stays on the terminal and the
    // box's text is all in the file before the descriptor is restored.
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(captured), STDERR_FILENO);
    VXHelper_MessageBox(nullptr, CString(u"Var\x1b[2J\rfake\x07 \u009b31m \u00e4\U0001F600\tend\nnext"), MB_OK);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::rewind(captured);
    char line[256] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, captured);
    std::fclose(captured);
    // ESC, CR, BEL, the C1 character U+009B, tab and newline become backslash escapes, while ä and
    // the emoji pass as UTF-8; one real newline ends the box.
    EXPECT_EQ(std::string(line, n), "Var\\x1B[2J\\rfake\\x07 \\x9B31m \xC3\xA4\xF0\x9F\x98\x80\\tend\\nnext\n");
}
