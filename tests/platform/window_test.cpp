/*
 * Checks a Windows-style message-window layer, built on a window subclass that records every
 * message with the thread that handled it and answers one user message by doubling its wParam.
 * Posts from any thread queue up for the owning thread, which serves them only while it pumps with
 * VX_PumpMessages. Sends run at once on the owner and block callers on other threads until served,
 * with a waiting sender still serving sends to its own windows. The tests also cover dead handles,
 * destruction during a pending send or inside a handler, timers in a nested modal loop, and the
 * refusal of a timer set from another thread.
 */
#include "platform/ticks.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

class RecordingWindow : public CWnd {
public:
    struct Seen {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        DWORD thread;
    };
    // The message is recorded before the hook runs, so a message whose hook destroys the window or
    // sends elsewhere is still counted.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        seen.push_back({message, wParam, lParam, GetCurrentThreadId()});
        if (onMessage) onMessage(message);
        // WM_USER + 7 answers twice its wParam: 21 gives 42, 50 gives 100, 10 gives 20 and 4 gives
        // 8.
        return message == WM_USER + 7 ? static_cast<LRESULT>(wParam * 2) : CWnd::WindowProc(message, wParam, lParam);
    }
    int Count(UINT message) const {
        int n = 0;
        for (const auto& s : seen) n += s.message == message;
        return n;
    }
    std::vector<Seen> seen;
    std::function<void(UINT)> onMessage;
};

// Pumps in 5 ms slices until the condition holds or the limit passes. It reports nothing, so
// callers assert afterwards.
void PumpUntil(const std::function<bool()>& done, DWORD limitMs = 5000) {
    const ULONGLONG end = GetTickCount64() + limitMs;
    while (!done() && GetTickCount64() < end) VX_PumpMessages(5);
}

}  // namespace

TEST(MessageWindow, PostFromAnotherThreadArrivesOnOwningThread) {
    RecordingWindow window;
    ASSERT_TRUE(window.CreateMessageWindow(u"test"));
    const HWND handle = window.GetSafeHwnd();
    bool posted = false;
    std::thread poster([&] { posted = PostMessage(handle, WM_USER + 1, 11, 22); });
    poster.join();
    EXPECT_TRUE(posted);
    EXPECT_EQ(window.Count(WM_USER + 1), 0);  // posting never runs the handler at once
    PumpUntil([&] { return window.Count(WM_USER + 1) == 1; });
    ASSERT_EQ(window.Count(WM_USER + 1), 1);
    EXPECT_EQ(window.seen[0].wParam, 11u);
    EXPECT_EQ(window.seen[0].lParam, 22);
    // The handler ran on the test thread, which owns the window and pumps, not on the poster's
    // thread.
    EXPECT_EQ(window.seen[0].thread, GetCurrentThreadId());
}

TEST(MessageWindow, SendCallsDirectlyOnOwnerAndWaitsFromOtherThreads) {
    RecordingWindow window;
    ASSERT_TRUE(window.CreateMessageWindow(u"test"));
    // A send on the owning thread runs the handler directly, so exactly one message is recorded
    // with no pumping.
    EXPECT_EQ(window.SendMessage(WM_USER + 7, 21), 42);
    EXPECT_EQ(window.seen.size(), 1u);

    LRESULT fromOther = 0;
    std::atomic<bool> finished{false};
    // The cross-thread send blocks until the owner pumps; PumpUntil on this thread serves it.
    std::thread sender([&] {
        fromOther = SendMessage(window.GetSafeHwnd(), WM_USER + 7, 50);
        finished = true;
    });
    PumpUntil([&] { return finished.load(); });
    sender.join();
    EXPECT_EQ(fromOther, 100);
    EXPECT_EQ(window.seen.back().thread, GetCurrentThreadId());
}

// A thread waiting in a SendMessage to another thread's window serves what is
// sent to its own windows meanwhile, so two threads sending to each other's
// windows both finish (without it both would wait for ever).
TEST(MessageWindow, AWaitingSenderServesMessagesSentToItsOwnWindows) {
    RecordingWindow window;
    ASSERT_TRUE(window.CreateMessageWindow(u"test"));
    // This is atomic because the other thread writes it while the handler on this thread reads it.
    std::atomic<HWND> otherHandle{nullptr};
    LRESULT nested = 0;
    window.onMessage = [&](UINT message) {
        if (message == WM_USER + 7) nested = SendMessage(otherHandle.load(), WM_USER + 7, 4);
    };
    LRESULT answer = 0;
    std::vector<RecordingWindow::Seen> seenByOther;
    DWORD otherThread = 0;
    std::atomic<bool> finished{false};
    // The other thread never pumps, so the nested send to its window can only be served while it
    // waits inside its own SendMessage.
    std::thread other([&] {
        RecordingWindow own;  // this thread runs no event loop
        own.CreateMessageWindow(u"other");
        otherHandle = own.GetSafeHwnd();
        otherThread = GetCurrentThreadId();
        answer = SendMessage(window.GetSafeHwnd(), WM_USER + 7, 10);
        // The records are copied before the thread's window is destroyed at the end of the lambda.
        seenByOther = own.seen;
        finished = true;
    });
    PumpUntil([&] { return finished.load(); }, 20000);
    other.join();
    EXPECT_EQ(answer, 20);
    EXPECT_EQ(nested, 8);
    ASSERT_EQ(seenByOther.size(), 1u);
    EXPECT_EQ(seenByOther[0].thread, otherThread) << "served on the thread that owns the window";
}

TEST(MessageWindow, DeadHandleIsSafe) {
    HWND stale;
    {
        RecordingWindow window;
        ASSERT_TRUE(window.CreateMessageWindow(u"test"));
        stale = window.GetSafeHwnd();
        EXPECT_TRUE(IsWindow(stale));
        EXPECT_TRUE(PostMessage(stale, WM_USER + 2));  // pending when the window dies
    }
    EXPECT_FALSE(IsWindow(stale));
    EXPECT_FALSE(PostMessage(stale, WM_USER + 3));
    EXPECT_EQ(SendMessage(stale, WM_USER + 3), 0);
    VX_PumpMessages(20);  // the pending message must be dropped, not delivered to freed memory
    EXPECT_FALSE(PostMessage(nullptr, WM_USER));
}

TEST(MessageWindow, SenderOnAnotherThreadIsReleasedWhenWindowDies) {
    // The window is on the heap so it can be deleted while the sender thread is still blocked.
    auto* window = new RecordingWindow;
    ASSERT_TRUE(window->CreateMessageWindow(u"test"));
    const HWND handle = window->GetSafeHwnd();
    std::atomic<bool> finished{false};
    LRESULT result = -1;
    std::thread sender([&] {
        result = SendMessage(handle, WM_USER + 7, 5);
        finished = true;
    });
    // Destroy before the owner's loop ever runs the sent message.
    while (!finished) {
        // This thread never pumps, so the sent message is never served. Only the deletion, on the
        // first pass after 10 ms, can release the sender, whose result must then be 0.
        Sleep(10);
        if (window) {
            delete window;
            window = nullptr;
        }
    }
    sender.join();
    EXPECT_EQ(result, 0);
}

TEST(MessageWindow, DestroyDeliversWmDestroyAndStopsTimers) {
    RecordingWindow window;
    ASSERT_TRUE(window.CreateMessageWindow(u"test"));
    ASSERT_EQ(window.SetTimer(1, 10), 1u);
    EXPECT_TRUE(window.DestroyWindow());
    // WM_DESTROY is delivered during DestroyWindow itself. Pumping 40 ms afterwards would have
    // shown ticks of the 10 ms timer had it survived, and a second destroy reports false.
    EXPECT_EQ(window.Count(WM_DESTROY), 1);
    VX_PumpMessages(40);
    EXPECT_EQ(window.Count(WM_TIMER), 0);
    EXPECT_FALSE(window.DestroyWindow());
}

TEST(MessageWindow, DestroyFromInsideOwnHandlerIsSafe) {
    RecordingWindow window;
    ASSERT_TRUE(window.CreateMessageWindow(u"test"));
    window.onMessage = [&](UINT message) {
        if (message == WM_USER + 9) window.DestroyWindow();
    };
    // The window destroys itself from within the handler of the first post; the second post is
    // still queued behind it.
    window.PostMessage(WM_USER + 9);
    window.PostMessage(WM_USER + 10);  // queued behind; must never arrive
    PumpUntil([&] { return window.Count(WM_DESTROY) == 1; });
    VX_PumpMessages(20);
    EXPECT_EQ(window.Count(WM_USER + 10), 0);
}

TEST(MessageWindow, TimerKeepsFiringInsideNestedLoop) {
    RecordingWindow window;
    ASSERT_TRUE(window.CreateMessageWindow(u"test"));
    CNestedLoop nested;
    int ticksInside = 0;
    bool inNested = false;
    window.onMessage = [&](UINT message) {
        if (message == WM_USER + 5) {
            // A handler that runs a modal loop, as a message box does.
            inNested = true;
            // Run returns the code passed to Exit. Timer ticks must keep arriving while this
            // handler is blocked in the nested loop.
            EXPECT_EQ(nested.Run(), 3);
            inNested = false;
        } else if (message == WM_TIMER && inNested && ++ticksInside == 4) {
            nested.Exit(3);
        }
    };
    ASSERT_EQ(window.SetTimer(1, 50), 1u);
    window.PostMessage(WM_USER + 5);
    const ULONGLONG start = GetTickCount64();
    PumpUntil([&] { return ticksInside >= 4 && !inNested; });
    EXPECT_EQ(ticksInside, 4);
    // Four ticks of a 50 ms timer cannot all arrive in less than 150 ms.
    EXPECT_GE(GetTickCount64() - start, 150u);
    // The first kill succeeds and the second finds no timer.
    EXPECT_TRUE(window.KillTimer(1));
    EXPECT_FALSE(window.KillTimer(1));
}

TEST(MessageWindow, TimerFromAnotherThreadIsRefused) {
    RecordingWindow window;
    ASSERT_TRUE(window.CreateMessageWindow(u"test"));
    // The id starts at 99, so reading 0 proves SetTimer from the other thread ran and was refused.
    UINT_PTR id = 99;
    std::thread other([&] { id = window.SetTimer(1, 10); });
    other.join();
    EXPECT_EQ(id, 0u);
}
