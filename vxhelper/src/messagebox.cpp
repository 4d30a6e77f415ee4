/*
 * Shows a failure message either as a modal Qt message box or, when no widget can be shown, as
 * escaped text on standard error plus an error record in the log. The string-id form loads its
 * text and passes it to the text form. The text form first hands the box to the registered
 * observer, then picks a path: widgets only with a QApplication and on its thread. The low nibble
 * of type selects the buttons and the next nibble the icon. The pressed button is mapped back to
 * IDOK, IDCANCEL, IDYES or IDNO, and a box nobody answers gives the harmless default.
 */
#include "vxhelper/messagebox.h"

#include "platform/resources.h"

#include "logwriter.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex g_observerLock;  // guards g_observer and g_observerContext
VX_MessageBoxObserver g_observer = nullptr;
void* g_observerContext = nullptr;

// Observer and context are copied together under the lock and called outside it, so the call sees
// a matching pair and may itself set a new observer without deadlocking.
void Observe(HWND parent, const CString& text, UINT type) {
    VX_MessageBoxObserver observer;
    void* context;
    {
        std::lock_guard<std::mutex> guard(g_observerLock);
        observer = g_observer;
        context = g_observerContext;
    }
    if (observer) observer(parent, text, type, context);
}

// A widget box needs a widget application and its thread.
bool CanShowWidgets() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // A call from another thread goes headless even while a widget application runs, since widgets
    // belong to the application's thread.
    return app && QThread::currentThread() == app->thread();
}

// The answer a box gives when nobody can be asked: the harmless one.
int DefaultAnswer(UINT buttons) {
    // Buttons with a Cancel answer IDCANCEL, Yes/No answers IDNO, and anything else, MB_OK
    // included, answers IDOK.
    switch (buttons) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    default: return IDOK;
    }
}

// The text for a terminal: control characters (C0, DEL and C1) written as
// escapes, as the central log writes them, so that a variable's name cannot
// move the cursor, rewrite the line or send the terminal commands.
std::string TerminalText(const CString& text) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::u16string_view all = text.View();
    std::string out;
    size_t runStart = 0;
    // Printable runs are converted whole, which keeps surrogate pairs (all at or above 0x20)
    // together. Each control unit ends the run before it is escaped.
    for (size_t i = 0; i < all.size(); ++i) {
        const char16_t c = all[i];
        if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F)) continue;
        out += Utf16ToUtf8(all.substr(runStart, i - runStart));
        runStart = i + 1;
        switch (c) {
        case u'\n': out += "\\n"; break;
        case u'\r': out += "\\r"; break;
        case u'\t': out += "\\t"; break;
        // Every escaped unit is at most 0x9F, so two hex digits suffice: U+001B becomes \x1B.
        default: out += {'\\', 'x', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
        }
    }
    // Converts the run after the last escaped unit, or the whole text when none was escaped.
    out += Utf16ToUtf8(all.substr(runStart));
    return out;
}

int ShowHeadless(const CString& text, UINT type) {
    std::fprintf(stderr, "%s\n", TerminalText(text).c_str());
    std::fflush(stderr);
    // The log gets the unescaped text.
    VX_WriteErrorRecord(text);
    // For MB_YESNO | MB_ICONQUESTION (0x24), the mask leaves 0x04, so the answer is IDNO.
    return DefaultAnswer(type & 0x0F);
}

QMessageBox::Icon IconOf(UINT type) {
    switch (type & 0xF0) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

int ShowWidget(HWND parent, const CString& text, UINT type) {
    // When the window has no widget the parent is null and the box is a top-level dialog.
    auto* parentWidget = static_cast<QWidget*>(GetNativeWidget(parent));
    QMessageBox box(IconOf(type), QCoreApplication::applicationName(), QString::fromStdU16String(text.Str()),
                    QMessageBox::NoButton, parentWidget);
    switch (type & 0x0F) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNOCANCEL: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
    }
    // exec runs a nested event loop until the box closes.
    switch (box.exec()) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Ok: return IDOK;
    // Closing the box without pressing a button, for example with Escape, gives the same answer as
    // a headless box.
    default: return DefaultAnswer(type & 0x0F);  // closed without a button
    }
}

}  // namespace

int VXHelper_MessageBox(HWND parent, UINT stringId, UINT type) {
    CString text;
    // A string id with no text in the loaded tables still shows a box, for example "(string 42)".
    if (!AfxLoadString(stringId, text)) text = CString::Formatted(u"(string %u)", stringId);
    return VXHelper_MessageBox(parent, text, type);
}

int VXHelper_MessageBox(HWND parent, const CString& text, UINT type) {
    Observe(parent, text, type);
    return CanShowWidgets() ? ShowWidget(parent, text, type) : ShowHeadless(text, type);
}

void VXHelper_SetMessageBoxObserver(VX_MessageBoxObserver observer, void* context) {
    std::lock_guard<std::mutex> guard(g_observerLock);
    g_observer = observer;
    g_observerContext = context;
}
