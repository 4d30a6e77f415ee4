/*
 * Carries calls between two processes over one connected stream socket, with the same code at both
 * ends. Start sends the greeting and starts a reader thread. ReadLoop pulls length-prefixed frames
 * through ReadFrame and ReadExact, and TakeFrame checks the greeting before anything else. After
 * that it hands each reply to its waiting caller through m_pending, queues each call for a pool of
 * worker threads that run it in HandleCall and Execute, and drops exported objects on a release.
 * Call numbers a frame, sends it and waits in WaitBounded, where a process-wide CallBound shared
 * by every channel may shorten the wait. Broken marks the channel once, wakes every waiter and
 * shuts the socket, and the reader then releases what the peer held.
 */
#include "local/channel.h"

#include "local/proxy.h"

#include "automation/error.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using namespace automation_wire;

namespace {

// Caps the worker threads of one channel: a call that arrives while eight workers are busy waits
// in m_calls instead of starting a thread.
constexpr int kMaxWorkers = 8;
// The body of a frame is read in chunks that start at 64 KiB and then grow with what has already
// arrived (see ReadFrame). A peer's announced length alone therefore never allocates more than
// this.
constexpr size_t kFirstFrameChunk = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Under a bound, the calls of a whole stop (reconnections included) end
// within this many bounds.
constexpr int kBoundWindow = 3;

// The bound LimitLocalSocketCalls set: a call waits at most boundMs from
// the later of its start and since, and none past since plus kBoundWindow
// times boundMs. generation counts the changes, so that waiting calls notice
// one.
struct CallBound {
    // Taken before a channel's m_lock, never after it. LimitLocalSocketCalls takes channel locks
    // while holding this lock, so WaitBounded drops m_lock before CallDeadline takes this one.
    std::mutex lock;    // guards boundMs, since and channels
    DWORD boundMs = 0;  // 0: none
    // When the bound was last set or lifted; it is also the start of the window that caps every
    // wait.
    Clock::time_point since;
    // Channels add themselves in their constructor and leave in their destructor, both under lock,
    // so every pointer here is valid while lock is held.
    std::set<CChannel*> channels;  // every channel alive, to wake its waiting calls
    // Atomic so that WaitBounded can read it under a channel's m_lock without taking lock; it
    // changes only under lock.
    std::atomic<unsigned> generation{0};
};

// Built on first use, whether that is the first channel or the first LimitLocalSocketCalls.
CallBound& TheCallBound() {
    static auto* bound = new CallBound;  // never destroyed: channels may outlive static objects
    return *bound;
}

// The latest moment a call that began at start may wait until.
Clock::time_point CallDeadline(Clock::time_point start, DWORD timeoutMs) {
    Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
    CallBound& bound = TheCallBound();
    std::lock_guard lock(bound.lock);
    if (bound.boundMs != 0) {
        const std::chrono::milliseconds each(bound.boundMs);
        // Example: a call time-out of 30000 ms, and a bound of 1000 ms set at t0. A call starting
        // at t0+500 ms gets min(t0+30.5 s, t0+1.5 s, t0+3 s) = t0+1.5 s. A call starting at t0+2.5
        // s gets min(t0+32.5 s, t0+3.5 s, t0+3 s) = t0+3 s.
        deadline = std::min({deadline, std::max(start, bound.since) + each, bound.since + kBoundWindow * each});
    }
    return deadline;
}

}  // namespace

void LimitLocalSocketCalls(DWORD boundMs) {
    CallBound& bound = TheCallBound();
    std::lock_guard lock(bound.lock);
    // Only a lower bound replaces a set one. With 1000 ms set, 1000 or 2000 ms changes nothing,
    // while 500 ms applies and restarts since. A first nonzero bound always applies, and 0 always
    // clears it.
    if (boundMs != 0 && bound.boundMs != 0 && bound.boundMs <= boundMs) return;
    bound.boundMs = boundMs;
    // Resetting since also restarts the window of kBoundWindow bounds, counted from now.
    bound.since = Clock::now();
    // Raised before the wake below, so a woken waiter sees a different generation and computes its
    // deadline again.
    ++bound.generation;
    // Each channel's lock is taken once so that no waiter misses the change
    // between its check and its wait; the channels cannot go meanwhile (they
    // leave the set under this lock).
    for (CChannel* channel : bound.channels) channel->WakeCalls();
}

void CloseLocalSocketConnections() {
    // Strong references, so no channel is destroyed in the middle of its Close even if its other
    // owners let go meanwhile.
    std::vector<std::shared_ptr<CChannel>> open;
    {
        CallBound& bound = TheCallBound();
        std::lock_guard lock(bound.lock);
        for (CChannel* channel : bound.channels) {
            // A channel on its way out has no owner left and is skipped: it closes by itself.
            if (auto owned = channel->weak_from_this().lock()) open.push_back(std::move(owned));
        }
    }
    for (const auto& channel : open) channel->Close();  // outside the lock: Close waits for the channel's threads
}

void CChannel::WakeCalls() {
    { std::lock_guard lock(m_lock); }
    m_replied.notify_all();
    m_threadEnded.notify_all();
}

std::shared_ptr<CChannel> CChannel::Start(int fd, const LocalSocketOptions& options, CComPtr<IUnknown> root,
                                          std::string peer) {
    // The constructor is private, so the channel is built with new rather than make_shared.
    std::shared_ptr<CChannel> channel(new CChannel(fd, options, std::move(root), std::move(peer)));
    // Holds only the magic and the version; the peer's TakeFrame refuses anything else as a first
    // frame.
    Writer hello(Kind::Hello);
    hello.U32(kMagic);
    hello.U16(kVersion);
    hello.Finish();
    // The greeting goes first: nothing this end sends may precede it.
    if (!channel->SendFrame(hello.Bytes())) channel->Broken("cannot greet the peer");
    {
        std::lock_guard lock(channel->m_lock);
        // The reader is counted before it starts. A Close that runs before ReadLoop has recorded
        // its id therefore still waits for the reader.
        channel->m_threads = 1;
    }
    // The thread holds a shared_ptr, so the channel lives at least until ReadLoop returns. The
    // thread is detached, so its end is seen only through ThreadEnded.
    std::thread([channel] { channel->ReadLoop(); }).detach();
    return channel;
}

CChannel::CChannel(int fd, const LocalSocketOptions& options, CComPtr<IUnknown> root, std::string peer)
    : m_fd(fd), m_options(options), m_root(std::move(root)), m_peer(std::move(peer)),
      m_greetingDeadline(Clock::now() + std::chrono::milliseconds(options.greetingTimeoutMs)) {
    CallBound& bound = TheCallBound();
    std::lock_guard lock(bound.lock);
    // From here until the destructor, LimitLocalSocketCalls and CloseLocalSocketConnections can
    // reach this channel.
    bound.channels.insert(this);
}

CChannel::~CChannel() {
    {
        CallBound& bound = TheCallBound();
        std::lock_guard lock(bound.lock);
        // The channel leaves the set before its descriptor is closed, so neither function can
        // reach a channel that is being destroyed.
        bound.channels.erase(this);
    }
    ::close(m_fd);
}

void CChannel::Log(const std::string& text) const {
    // Each line is prefixed with the peer's name, such as "server 1234".
    if (m_options.log) m_options.log(m_peer + ": " + text);
}

bool CChannel::IsBroken() const {
    std::lock_guard lock(m_lock);
    return m_broken;
}

void CChannel::Broken(const std::string& reason) {
    {
        std::lock_guard lock(m_lock);
        // Only the first call acts and later ones return at once. So the log line and lost run at
        // most once per channel, and not at all when the first break came from Break or Close with
        // an empty reason.
        if (m_broken) return;
        m_broken = true;
    }
    // Notified outside m_lock; every waiter checks m_broken again under it.
    m_replied.notify_all();
    m_work.notify_all();
    ::shutdown(m_fd, SHUT_RDWR);  // wakes the reader
    if (reason.empty()) return;
    Log(reason);
    // lost runs on whichever thread broke the channel, with no lock of the channel held.
    if (m_options.lost) m_options.lost();
}

void CChannel::Close() {
    Broken({});
    const auto self = std::this_thread::get_id();
    const auto start = Clock::now();
    std::unique_lock lock(m_lock);
    // The calling thread may be one of the channel's own, such as a worker that reaches Close
    // through an object it runs, so done means only the caller is left. The count must also equal
    // the ids recorded, so a thread that was started but has not yet recorded its id keeps the
    // wait going. Example: a worker calls Close after the reader has ended; m_threadIds holds only
    // its id and m_threads is 1, so the wait ends at once.
    const auto ended = [&] {
        return std::all_of(m_threadIds.begin(), m_threadIds.end(), [&](std::thread::id id) { return id == self; }) &&
               m_threads == static_cast<int>(m_threadIds.size());
    };
    // Bounded by the call time-out from start and by LimitLocalSocketCalls. If time runs out,
    // Close returns while threads still run; they keep the channel alive through their shared_ptr.
    WaitBounded(lock, m_threadEnded, start, ended);
}

bool CChannel::WaitBounded(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                           Clock::time_point start, const std::function<bool()>& done) {
    CallBound& bound = TheCallBound();
    for (;;) {
        // Read before the deadline is computed, so a bound set in between is either part of the
        // deadline or seen as a changed generation.
        const unsigned generation = bound.generation;
        lock.unlock();
        const auto deadline = CallDeadline(start, m_options.callTimeoutMs);  // not under m_lock: lock order
        lock.lock();
        // The predicate is also true when the generation changed. A lowered bound therefore ends
        // the wait and the loop computes the new, earlier deadline, while a lifted bound lengthens
        // it back to the call time-out.
        if (condition.wait_until(lock, deadline, [&] { return done() || bound.generation != generation; })) {
            if (done()) return true;
            continue;  // the bound changed: wait again, to the new deadline
        }
        // The deadline passed with done still false; the caller decides what that means.
        return false;
    }
}

void CChannel::ThreadEnded() {
    {
        std::lock_guard lock(m_lock);
        --m_threads;
        // Runs on the ending thread itself, so the id removed is that thread's own.
        const auto it = std::find(m_threadIds.begin(), m_threadIds.end(), std::this_thread::get_id());
        if (it != m_threadIds.end()) m_threadIds.erase(it);
    }
    m_threadEnded.notify_all();
}

// ---- sending ---------------------------------------------------------------

bool CChannel::SendFrame(const std::vector<std::uint8_t>& frame) {
    // Keeps frames from different threads from interleaving on the stream. It is a lock apart from
    // m_lock, so a stalled send does not stop the reader from taking replies.
    std::lock_guard write(m_writeLock);
    size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE. MSG_DONTWAIT keeps each
        // send from blocking, so only the poll below waits.
        const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer reads too slowly: wait for room, but not for ever.
            pollfd p{m_fd, POLLOUT, 0};
            // Each stall may take up to frameTimeoutMs, and the time starts over after any
            // progress; a peer that drains slowly can keep one frame going longer than that in
            // total.
            const int ready = ::poll(&p, 1, static_cast<int>(m_options.frameTimeoutMs));
            if (ready > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
            if (ready < 0 && errno == EINTR) continue;
        }
        // Any other error, a poll that times out, or an error on the socket ends the send with
        // false; the callers then break the channel.
        return false;
    }
    return true;
}

HRESULT CChannel::Call(Op op, const Body& body, const ReplyReader& read) {
    Writer w(Kind::Call);
    auto pending = std::make_shared<Pending>();
    std::uint32_t id = 0;
    {
        std::lock_guard lock(m_lock);
        if (m_broken) return RPC_E_DISCONNECTED;
        // Call numbers start at 1, and 0 is skipped when they wrap.
        id = m_nextCall++;
        if (m_nextCall == 0) m_nextCall = 1;
    }
    w.U32(id);
    w.U8(static_cast<std::uint8_t>(op));
    std::vector<std::uint64_t> exported;
    // body writes the operation's fields and lists the objects it exported for them, so they can
    // be withdrawn if the call never goes out.
    HRESULT hr = body(w, exported);
    if (SUCCEEDED(hr) && !w.Finish()) hr = E_OUTOFMEMORY;  // larger than a frame may be
    if (FAILED(hr)) {
        for (std::uint64_t e : exported) Unexport(e);
        return hr;
    }
    {
        std::lock_guard lock(m_lock);
        // The channel may have broken while body ran.
        if (m_broken) return RPC_E_DISCONNECTED;
        m_pending.emplace(id, pending);
    }
    // Measured from before the send, so a slow send counts against the call's time-out.
    const auto start = Clock::now();
    // A failed send breaks the channel, which sets m_broken and ends the wait below at once with
    // RPC_E_DISCONNECTED.
    if (!SendFrame(w.Bytes())) Broken("cannot send a call");
    std::unique_lock lock(m_lock);
    // done is set by the reader, under m_lock, when the reply with this number arrives.
    const bool answered = WaitBounded(lock, m_replied, start, [&] { return pending->done || m_broken; });
    // Removed in every outcome, so a reply that arrives late finds no entry and TakeFrame drops
    // it.
    m_pending.erase(id);
    if (!pending->done) {
        lock.unlock();
        // The wait ended with done still false, so it ended on m_broken.
        if (answered) return RPC_E_DISCONNECTED;
        // A peer that is alive but does not answer would hold every later
        // call as long: the connection counts as lost from now on.
        Broken("no answer to a call within its time");
        return RPC_E_TIMEOUT;
    }
    lock.unlock();

    // Reply: kind, call number, status, then the operation's fields.
    Reader r(pending->frame.data() + 5, pending->frame.size() - 5);
    // Offset 5 skips the kind byte and the 4-byte call number, which TakeFrame has already
    // checked. TakeFrame also made sure that at least the 4-byte status follows.
    std::int32_t status = 0;
    // read is given the status even when it is a failure, so it decides which fields follow. A
    // byte left over counts as malformed and breaks the channel.
    if (!r.I32(&status) || (read && !read(status, r)) || !r.AtEnd()) {
        Broken("malformed reply");
        return RPC_E_DISCONNECTED;
    }
    // The peer's status is returned as it came, failures included.
    return status;
}

void CChannel::SendRelease(std::uint64_t id) {
    // Nothing is sent on a broken channel. Both ends run this code, so the peer's reader releases
    // everything it exported once the connection ends.
    if (IsBroken()) return;
    Writer w(Kind::Release);
    w.U64(id);
    w.Finish();
    if (!SendFrame(w.Bytes())) Broken("cannot send a release");
}

// ---- objects ---------------------------------------------------------------

std::uint64_t CChannel::Export(IUnknown* object, bool isDispatch) {
    // Each export gets a new number, even for an object exported already. Numbers start at 1, so 0
    // can mean "none" in replies.
    std::lock_guard lock(m_lock);
    const std::uint64_t id = m_nextExport++;
    m_exports.emplace(id, Exported{CComPtr<IUnknown>(object), isDispatch});
    return id;
}

void CChannel::Unexport(std::uint64_t id) {
    CComPtr<IUnknown> released;  // after the lock
    // The guard is declared after released and so is destroyed first. The object's last release
    // therefore runs with m_lock free and may call back into this channel.
    std::lock_guard lock(m_lock);
    const auto it = m_exports.find(id);
    // An unknown number is ignored, since a release frame or ReleaseEverything may already have
    // removed it.
    if (it == m_exports.end()) return;
    released = std::move(it->second.object);
    m_exports.erase(it);
}

CComPtr<IDispatch> CChannel::Import(std::uint64_t id) {
    // Nothing here checks that the peer exported id. A call on a number the peer does not know
    // comes back as CO_E_OBJNOTCONNECTED.
    return CComPtr<IDispatch>::Adopt(new CDispatchProxy(shared_from_this(), id));
}

bool CChannel::FindExport(std::uint64_t id, Exported* found) {
    std::lock_guard lock(m_lock);
    const auto it = m_exports.find(id);
    if (it == m_exports.end()) return false;
    *found = it->second;
    return true;
}

void CChannel::ReleaseEverything() {
    std::map<std::uint64_t, Exported> exports;
    std::vector<Advised> advised;
    {
        std::lock_guard lock(m_lock);
        // Runs on the reader thread as it ends. Swapping empties the maps at once, so calls still
        // running on workers no longer find the peer's objects.
        exports.swap(m_exports);
        advised.swap(m_advised);
    }
    // The peer is gone: end its advises and drop its references, outside the lock.
    for (Advised& a : advised) a.point->Unadvise(a.cookie);
    // The advises are ended while their connection points are still held, and the exported objects
    // are dropped only after that.
    advised.clear();
    exports.clear();
}

// ---- receiving -------------------------------------------------------------

bool CChannel::ReadExact(std::uint8_t* data, size_t size, Clock::time_point& deadline) {
    size_t got = 0;
    while (got < size) {
        // Non-blocking, with the poll below doing the waiting, so a deadline or the shutdown in
        // Broken can always end the read.
        const ssize_t n = ::recv(m_fd, data + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
            // The first byte of a frame starts its frame time. The deadline is passed by
            // reference, so that one time then covers the length and every chunk of the body.
            if (deadline == Clock::time_point::max())
                deadline = Clock::now() + std::chrono::milliseconds(m_options.frameTimeoutMs);
            continue;
        }
        // recv returns 0 bytes only on an orderly close by the peer.
        if (n == 0) return false;  // the peer closed
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        int timeout = -1;  // idle between frames
        if (deadline != Clock::time_point::max()) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of polling with a time-out of 0 over
            // and over.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        // A break from this end stops the read even when poll woke for another reason.
        if (IsBroken()) return false;
    }
    return true;
}

bool CChannel::ReadFrame(std::vector<std::uint8_t>* frame) {
    // Before its greeting the peer has the greeting time; after it the
    // connection may idle between frames, and a frame once begun must be
    // complete within the frame time, however slowly its bytes trickle in.
    Clock::time_point deadline = m_helloSeen ? Clock::time_point::max() : m_greetingDeadline;
    std::uint32_t length = 0;
    // Read in host byte order, which both ends share because a Unix-domain socket joins processes
    // of one machine.
    if (!ReadExact(reinterpret_cast<std::uint8_t*>(&length), 4, deadline)) return false;
    // A length of 0 is refused too, since every frame holds at least its kind byte.
    if (length == 0 || length > kMaxFrame) {
        Broken("frame of a size out of bounds");
        return false;
    }
    // The buffer grows with what arrives, not with what the peer announced.
    frame->clear();
    while (frame->size() < length) {
        const size_t at = frame->size();
        // Example: a length of 300000 is read in chunks of 65536, 65536, 131072, then the
        // remaining 37856. Each chunk is at least 64 KiB and otherwise as large as what has
        // already arrived.
        const size_t chunk = std::min<size_t>(length - at, std::max(at, kFirstFrameChunk));
        frame->resize(at + chunk);
        if (!ReadExact(frame->data() + at, chunk, deadline)) return false;
    }
    return true;
}

void CChannel::ReadLoop() {
    {
        std::lock_guard lock(m_lock);
        // The id is recorded first, so Close can tell the reader from a thread that calls Close
        // itself.
        m_threadIds.push_back(std::this_thread::get_id());
    }
    std::vector<std::uint8_t> frame;
    while (!IsBroken()) {
        if (!ReadFrame(&frame)) {
            Broken("disconnected");
            break;
        }
        if (!TakeFrame(std::move(frame))) {
            Broken("malformed frame");
            break;
        }
        // The frame was moved into TakeFrame; it is given a known empty state before ReadFrame
        // uses it again.
        frame = {};
    }
    // The peer's objects are released here, after the loop, so no frame is being taken at the same
    // time.
    ReleaseEverything();
    ThreadEnded();
}

bool CChannel::TakeFrame(std::vector<std::uint8_t> frame) {
    // false means the channel must break. true also covers a reply that is simply dropped.
    Reader r(frame.data(), frame.size());
    std::uint8_t kind = 0;
    // ReadFrame refuses length 0, so this read always has a byte to take.
    r.U8(&kind);
    // The first frame must be exactly the greeting, with the same magic and version. A different
    // kind, a different value or extra bytes break the channel.
    if (!m_helloSeen) {
        std::uint32_t magic = 0;
        std::uint16_t version = 0;
        if (kind != static_cast<std::uint8_t>(Kind::Hello) || !r.U32(&magic) || !r.U16(&version) || !r.AtEnd() ||
            magic != kMagic || version != kVersion)
            return false;
        m_helloSeen = true;
        return true;
    }
    switch (static_cast<Kind>(kind)) {
    case Kind::Reply: {
        std::uint32_t id = 0;
        // At least the 4-byte status must follow, because Call reads it at offset 5 without
        // another check.
        if (!r.U32(&id) || r.Left() < 4) return false;
        {
            std::lock_guard lock(m_lock);
            const auto it = m_pending.find(id);
            if (it == m_pending.end()) return true;  // its caller gave up waiting
            it->second->frame = std::move(frame);
            it->second->done = true;
        }
        m_replied.notify_all();
        return true;
    }
    case Kind::Call:
        // At least the 4-byte number and the 1-byte operation must follow, because HandleCall
        // reads them without checking.
        if (r.Left() < 5) return false;
        // Calls go to workers so that the reader keeps taking frames. A worker whose call calls
        // back to the peer can then get its reply.
        QueueCall(std::move(frame));
        return true;
    case Kind::Release: {
        std::uint64_t id = 0;
        if (!r.U64(&id) || !r.AtEnd()) return false;
        CComPtr<IUnknown> released;  // after the lock
        std::lock_guard lock(m_lock);
        const auto it = m_exports.find(id);
        // An unknown number counts as malformed: the peer may release only what it was given.
        if (it == m_exports.end()) return false;
        released = std::move(it->second.object);
        m_exports.erase(it);
        return true;
    }
    default: return false;
    }
}

void CChannel::QueueCall(std::vector<std::uint8_t> frame) {
    // A thread starts only when no worker is idle and fewer than kMaxWorkers exist, and m_threads
    // is raised here, before the thread exists, so Close waits for it. Otherwise one idle worker
    // is woken, or the call waits in m_calls until a worker is free.
    bool startWorker = false;
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back(std::move(frame));
        if (m_idle == 0 && m_workers < kMaxWorkers) {
            ++m_workers;
            ++m_threads;
            startWorker = true;
        }
    }
    // The worker holds the channel through self for as long as it runs.
    if (startWorker) std::thread([self = shared_from_this()] { self->WorkLoop(); }).detach();
    else m_work.notify_one();
}

void CChannel::WorkLoop() {
    std::unique_lock lock(m_lock);
    m_threadIds.push_back(std::this_thread::get_id());
    for (;;) {
        // m_idle counts the workers blocked in this wait, so QueueCall starts a thread only when
        // every worker is busy.
        ++m_idle;
        m_work.wait(lock, [&] { return m_broken || !m_calls.empty(); });
        --m_idle;
        // Calls still queued when the channel breaks are dropped without a reply.
        if (m_broken) break;
        std::vector<std::uint8_t> frame = std::move(m_calls.front());
        m_calls.pop_front();
        lock.unlock();
        // Runs with m_lock free, because HandleCall calls the user's objects and these may call
        // back into this channel.
        HandleCall(frame);
        lock.lock();
    }
    --m_workers;
    lock.unlock();
    ThreadEnded();
}

void CChannel::HandleCall(const std::vector<std::uint8_t>& frame) {
    // Offset 1 skips the kind byte. TakeFrame has made sure that the number and the operation
    // follow.
    Reader r(frame.data() + 1, frame.size() - 1);
    std::uint32_t id = 0;
    std::uint8_t op = 0;
    r.U32(&id);
    r.U8(&op);
    Writer reply(Kind::Reply);
    reply.U32(id);
    // The status slot is reserved now and patched at the end, because Execute writes result fields
    // after it before the final status is known.
    const size_t statusAt = reply.Size();
    reply.I32(0);
    std::vector<std::uint64_t> exported;
    HRESULT status = S_OK;
    // A malformed call breaks the channel without a reply, and the objects exported for it are
    // withdrawn.
    if (!Execute(static_cast<Op>(op), r, reply, exported, &status)) {
        for (std::uint64_t e : exported) Unexport(e);
        Broken("malformed call");
        return;
    }
    if (!reply.Finish()) {  // the answer is too large to send: say so instead
        for (std::uint64_t e : exported) Unexport(e);
        // Keeps the kind, the number and the status slot and drops every result field, so the
        // answer is E_OUTOFMEMORY alone.
        reply.Truncate(statusAt + 4);
        status = E_OUTOFMEMORY;
        reply.Finish();
    }
    reply.Patch32(statusAt, static_cast<std::uint32_t>(status));
    if (!SendFrame(reply.Bytes())) Broken("cannot send a reply");
}

bool CChannel::Execute(Op op, Reader& r, Writer& reply, std::vector<std::uint64_t>& exported, HRESULT* status) {
    // Returns false only when the frame is malformed. A missing object or a failing call goes into
    // *status, and the method still returns true.
    std::uint64_t objectId = 0;
    Exported target;
    auto lookUp = [&] {
        // Returns false only when the id cannot be read. A missing object sets
        // CO_E_OBJNOTCONNECTED and lets each case read the rest of its fields, so a well-formed
        // call on a released object is answered rather than treated as malformed.
        if (!r.U64(&objectId)) return false;
        if (!FindExport(objectId, &target)) *status = CO_E_OBJNOTCONNECTED;
        return true;
    };
    switch (op) {
    case Op::Root: {
        if (!r.AtEnd()) return false;
        CComPtr<IDispatch> root;
        // A failure answers 0 with MK_E_UNAVAILABLE. This happens on a client's channel, whose
        // root is null.
        if (!m_root || FAILED(m_root.QueryInterface(IID_IDispatch, root))) {
            *status = MK_E_UNAVAILABLE;
            reply.U64(0);
            return true;
        }
        const std::uint64_t id = Export(root.Get(), true);
        // Listed so that HandleCall withdraws the export if the reply turns out too large to send.
        exported.push_back(id);
        reply.U64(id);
        return true;
    }
    case Op::QueryInterface: {
        IID iid{};
        if (!lookUp() || !r.Guid(&iid) || !r.AtEnd()) return false;
        if (FAILED(*status)) return true;
        CComPtr<IUnknown> answer;
        *status = target.object->QueryInterface(iid, answer.ReceiveVoid());
        return true;
    }
    case Op::FindConnectionPoint: {
        IID iid{};
        if (!lookUp() || !r.Guid(&iid) || !r.AtEnd()) return false;
        CComPtr<IConnectionPointContainer> container;
        CComPtr<IConnectionPoint> point;
        if (SUCCEEDED(*status)) *status = target.object.QueryInterface(IID_IConnectionPointContainer, container);
        if (SUCCEEDED(*status)) *status = container->FindConnectionPoint(iid, point.Receive());
        // A success that gives no point becomes a failure, so id 0 always means no point.
        if (SUCCEEDED(*status) && !point) *status = E_UNEXPECTED;
        std::uint64_t id = 0;
        if (SUCCEEDED(*status)) {
            id = Export(point.Get(), false);
            exported.push_back(id);
        }
        reply.U64(id);
        return true;
    }
    case Op::Advise: {
        std::uint64_t sinkId = 0;
        // A sink of 0 is malformed, since no export is ever given that number.
        if (!lookUp() || !r.U64(&sinkId) || sinkId == 0 || !r.AtEnd()) return false;
        // The sink is imported in every case, so that the peer's reference on it is given back.
        CComPtr<IDispatch> sink = Import(sinkId);
        CComPtr<IConnectionPoint> point;
        if (SUCCEEDED(*status)) *status = target.object.QueryInterface(IID_IConnectionPoint, point);
        DWORD cookie = 0;
        if (SUCCEEDED(*status)) *status = point->Advise(sink.Get(), &cookie);
        if (SUCCEEDED(*status)) {
            std::lock_guard lock(m_lock);
            // Recorded so that ReleaseEverything can end the advise if the peer goes without
            // ending it.
            m_advised.push_back({point, cookie});
        }
        // The cookie is 0 when the advise failed.
        reply.U32(cookie);
        return true;
    }
    case Op::Unadvise: {
        std::uint32_t cookie = 0;
        if (!lookUp() || !r.U32(&cookie) || !r.AtEnd()) return false;
        CComPtr<IConnectionPoint> point;
        if (SUCCEEDED(*status)) *status = target.object.QueryInterface(IID_IConnectionPoint, point);
        if (SUCCEEDED(*status)) *status = point->Unadvise(cookie);
        Advised ended;  // released after the lock
        // Only the entry that matches both the point and the cookie is dropped, after the point's
        // own Unadvise has succeeded.
        if (SUCCEEDED(*status)) {
            std::lock_guard lock(m_lock);
            const auto it = std::find_if(m_advised.begin(), m_advised.end(),
                                         [&](const Advised& a) { return a.point == point && a.cookie == cookie; });
            if (it != m_advised.end()) {
                ended = std::move(*it);
                m_advised.erase(it);
            }
        }
        return true;
    }
    case Op::Invoke: {
        std::int32_t member = 0;
        std::uint16_t flags = 0;
        std::uint8_t wantResult = 0;
        std::uint32_t count = 0;
        // wantResult is a flag, so any value above 1 is malformed.
        if (!lookUp() || !r.I32(&member) || !r.U16(&flags) || !r.U8(&wantResult) || wantResult > 1 || !r.U32(&count))
            return false;
        Args args;
        // The arguments are read in full even for a missing object, so a malformed argument list
        // still breaks the channel.
        if (!ReadArgs(r, count, &args, *this) || !r.AtEnd()) return false;
        if (FAILED(*status)) return true;
        CComPtr<IDispatch> dispatch;
        // Entries marked isDispatch were exported from an IDispatch pointer by Root, so a cast
        // back is enough and no QueryInterface is needed.
        if (target.isDispatch) dispatch = static_cast<IDispatch*>(target.object.Get());
        else if (FAILED(target.object.QueryInterface(IID_IDispatch, dispatch))) {
            *status = E_NOINTERFACE;
            return true;
        }
        // No named arguments are passed, and the slots go in the order ReadArgs stored them.
        DISPPARAMS params{count ? args.slots.data() : nullptr, nullptr, count, 0};
        CComVariant result;
        EXCEPINFO info{0, nullptr, nullptr, 0};
        *status = dispatch->Invoke(member, flags, &params, wantResult ? &result : nullptr, &info);
        if (SUCCEEDED(*status) && wantResult) {
            const size_t at = reply.Size();
            // When the result cannot be written, its partial bytes are cut off and every export
            // made for it is withdrawn, so the reply holds only the failure status.
            if (const HRESULT hr = WriteVariant(reply, result, *this, false, exported); FAILED(hr)) {
                for (std::uint64_t e : exported) Unexport(e);
                exported.clear();
                reply.Truncate(at);
                *status = hr;
            }
        }
        // Exception details follow only this status, so the peer's reader must expect them after
        // DISP_E_EXCEPTION alone.
        if (*status == DISP_E_EXCEPTION) {
            reply.U16(info.wCode);
            reply.I32(info.scode);
            WriteText(reply, info.bstrSource);
            WriteText(reply, info.bstrDescription);
        }
        // Frees any strings Invoke put into info, in every outcome.
        ClearExcepInfo(&info);
        return true;
    }
    }
    // Reached for an operation code that this side does not know, which counts as malformed.
    return false;
}
