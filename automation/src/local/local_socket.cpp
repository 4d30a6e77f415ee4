// The socket folder, the client's running-object source and the server's
// registrations of the local-socket transport.
#include "automation/local_socket.h"

#include "local/channel.h"

#include "automation/error.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

// The most connections one registration keeps at a time. Broken connections are pruned before they
// are counted.
constexpr int kMaxConnections = 64;

std::string ClsidText(REFCLSID clsid) {
    char text[40];
    // Uppercase hex fields without braces. Client and server both name the socket through this, so
    // the same class id gives the same file.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", clsid.Data1, clsid.Data2,
                  clsid.Data3, clsid.Data4[0], clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4],
                  clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
    return text;
}

bool SocketAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // A path that does not fit together with its terminating zero is refused rather than cut
    // short.
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The folder must be this user's own, a real folder, and closed to everyone else.
bool CheckFolder(const std::string& folder, bool create, std::string* error) {
    // EEXIST is accepted: an existing folder is then judged by the checks below, like any other.
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create the socket folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // lstat rather than stat, so a symbolic link in the folder's place is seen as a link and
    // refused below.
    if (::lstat(folder.c_str(), &info) != 0) {
        *error = "no socket folder " + folder;
        return false;
    }
    // Say which rule failed and what was found: someone else may have made the
    // folder before us, and the one who reads this must be able to tell.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    const std::string refused = "the socket folder " + folder + " is refused: ";
    if (!S_ISDIR(info.st_mode)) {
        *error = refused + "it is not a folder (a link or a file is in its place)";
        return false;
    }
    // Compared with the effective uid, as the checks on peers are.
    if (info.st_uid != ::geteuid()) {
        *error = refused + "it belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
                 std::to_string(::geteuid()) + "); mode " + mode;
        return false;
    }
    // Any permission bit for group or others fails, even read alone: 0750 and 0701 are refused and
    // 0700 is accepted. Bits above 0777, such as sticky, are not looked at.
    if ((info.st_mode & 077) != 0) {
        *error = refused + "its mode " + mode + " lets others in; it must be 0700";
        return false;
    }
    return true;
}

// The user id of the process at the other end of a connected socket.
bool PeerUser(int fd, uid_t* uid, pid_t* pid) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // SO_PEERCRED gives the credentials the peer had when the connection was made, not anything
    // the peer sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    *uid = credentials.uid;
    *pid = credentials.pid;
    return true;
}

// Used for accepted sockets, which accept4 here makes blocking; the client's socket is made
// non-blocking when it is created.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// ---- client ----------------------------------------------------------------

class CLocalSocketSource final : public IRunningObjectSource {
public:
    explicit CLocalSocketSource(LocalSocketOptions options) : m_options(std::move(options)) {
        // Fixed at creation, so later changes to the environment do not move this source's folder.
        m_folder = LocalSocketFolder(m_options);
    }
    ~CLocalSocketSource() override {
        std::map<std::string, std::shared_ptr<CChannel>> channels;
        {
            std::lock_guard lock(m_lock);
            // The channels are taken out under the lock and closed after it, because Close waits
            // for their threads.
            channels.swap(m_channels);
        }
        for (auto& [name, channel] : channels) channel->Close();
    }

    HRESULT GetObject(REFCLSID clsid, IUnknown** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        const std::string name = ClsidText(clsid);
        // At most two passes: one with the kept connection if there is one, then one with a new
        // connection. A new connection that fails ends the loop at once. Example: the server
        // restarted, so the kept channel fails Root with RPC_E_DISCONNECTED; it is forgotten, and
        // the second pass connects to the new server.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::shared_ptr<CChannel> channel = Cached(name);
            const bool cached = channel != nullptr;
            if (!channel) channel = Connect(name);
            if (!channel) return MK_E_UNAVAILABLE;
            std::uint64_t id = 0;
            // Root carries no fields. The reply reader takes the export number, which is 0 when
            // the server has no object to give.
            const HRESULT hr = channel->Call(
                automation_wire::Op::Root, [](automation_wire::Writer&, auto&) { return S_OK; },
                [&](HRESULT, automation_wire::Reader& r) { return r.U64(&id); });
            if (SUCCEEDED(hr) && id) {
                // Kept for later lookups of this class unless a working connection is kept
                // already.
                Keep(name, channel);
                *object = channel->Import(id).Detach();
                return S_OK;
            }
            Forget(name, channel);
            // A connection kept from an earlier server may be stale: try once with a fresh one.
            if (!cached) return hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT ? MK_E_UNAVAILABLE : hr;
        }
        return MK_E_UNAVAILABLE;
    }

private:
    std::shared_ptr<CChannel> Cached(const std::string& name) {
        // Declared before the lock guard, so a broken channel taken out here is released after
        // m_lock.
        std::shared_ptr<CChannel> dropped;  // closed after the lock
        std::lock_guard lock(m_lock);
        const auto it = m_channels.find(name);
        if (it == m_channels.end()) return nullptr;
        if (!it->second->IsBroken()) return it->second;
        dropped = std::move(it->second);
        m_channels.erase(it);
        return nullptr;
    }
    void Keep(const std::string& name, const std::shared_ptr<CChannel>& channel) {
        std::shared_ptr<CChannel> dropped;  // released after the lock
        std::lock_guard lock(m_lock);
        auto& slot = m_channels[name];
        // Replaces only an empty or broken slot; the broken channel moves into dropped and is
        // released after the lock.
        if (!slot || slot->IsBroken()) dropped = std::exchange(slot, channel);
    }
    void Forget(const std::string& name, const std::shared_ptr<CChannel>& channel) {
        {
            std::lock_guard lock(m_lock);
            const auto it = m_channels.find(name);
            if (it != m_channels.end() && it->second == channel) m_channels.erase(it);  // channel still holds it
        }
        // Closed even when it was never kept, so the reader of a failed connection is ended and
        // waited for.
        channel->Close();
    }

    // Says why the folder is refused, once for each new reason: a missing
    // folder is no news (no runtime has started), another user's folder is.
    void ReportFolder(const std::string& error) {
        {
            std::lock_guard lock(m_lock);
            // Each reason is logged once. An empty reason resets the memory, so a refusal that
            // comes back after a good check is logged again.
            if (error == m_folderProblem) return;
            m_folderProblem = error;
        }
        if (!error.empty() && m_options.log) m_options.log(error);
    }

    std::shared_ptr<CChannel> Connect(const std::string& name) {
        std::string error;
        const bool usable = CheckFolder(m_folder, false, &error);
        struct stat info {};
        // A missing folder reports the empty reason; only a folder that exists but is refused is
        // worth a log line.
        ReportFolder(usable || ::lstat(m_folder.c_str(), &info) != 0 ? std::string() : error);
        if (!usable) return nullptr;  // nothing registered there
        const std::string path = m_folder + "/" + name + ".sock";
        sockaddr_un address{};
        if (!SocketAddress(path, &address)) return nullptr;
        // Non-blocking, so that a server whose backlog is full cannot hold the caller up.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return nullptr;
        uid_t uid = 0;
        pid_t pid = 0;
        // A non-blocking connect to a Unix-domain socket whose backlog is full fails with EAGAIN,
        // which counts as no server.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            !PeerUser(fd, &uid, &pid)) {
            ::close(fd);
            return nullptr;
        }
        // The folder checks are not relied on alone: the process behind the socket must be this
        // user as well.
        if (uid != ::geteuid()) {
            if (m_options.log)
                m_options.log(path + ": served by another user (uid " + std::to_string(uid) + "), not used");
            ::close(fd);
            return nullptr;
        }
        // A client's channel has no root, so a Root call from the server is answered with
        // MK_E_UNAVAILABLE.
        return CChannel::Start(fd, m_options, nullptr, "server " + std::to_string(pid));
    }

    const LocalSocketOptions m_options;
    std::string m_folder;
    std::mutex m_lock;                                            // guards m_channels and m_folderProblem
    std::map<std::string, std::shared_ptr<CChannel>> m_channels;  // one kept connection per class
    std::string m_folderProblem;                                  // the refusal last reported, empty when none
};

// ---- server ----------------------------------------------------------------

class CLocalServer {
public:
    CLocalServer(CComPtr<IUnknown> object, LocalSocketOptions options)
        : m_object(std::move(object)), m_options(std::move(options)) {}
    ~CLocalServer() { Stop(); }

    bool Listen(const std::string& folder, REFCLSID clsid, std::string* error) {
        if (!CheckFolder(folder, true, error)) return false;
        m_path = folder + "/" + ClsidText(clsid) + ".sock";
        sockaddr_un address{};
        if (!SocketAddress(m_path, &address)) {
            *error = "socket path too long: " + m_path;
            return false;
        }
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listen < 0) {
            *error = std::string("cannot make a socket: ") + std::strerror(errno);
            return false;
        }
        const auto* at = reinterpret_cast<const sockaddr*>(&address);
        int bound = ::bind(m_listen, at, sizeof address);
        // EADDRINUSE means a file is already at the path. A probe connection tells a live server
        // from a socket left behind.
        if (bound != 0 && errno == EADDRINUSE) {
            // Left behind by a server that is gone, or still served?
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // EAGAIN from a non-blocking connect means the backlog is full, which also means
            // someone is listening.
            const bool served = probe >= 0 && (::connect(probe, at, sizeof address) == 0 || errno == EAGAIN);
            if (probe >= 0) ::close(probe);
            if (served) {
                *error = "a server of this class is running already (" + m_path + ")";
                m_path.clear();
                return false;
            }
            ::unlink(m_path.c_str());
            // Bound again only after a socket no one answered on was removed. If this bind fails
            // too, the error below says why.
            bound = ::bind(m_listen, at, sizeof address);
        }
        if (bound != 0) {
            *error = "cannot bind " + m_path + ": " + std::strerror(errno);
            m_path.clear();
            return false;
        }
        ::chmod(m_path.c_str(), 0600);
        struct stat info {};
        ::stat(m_path.c_str(), &info);
        // Kept so that Stop removes the file only while it is still the socket bound here, and not
        // one a later server put in its place.
        m_inode = info.st_ino;
        // Stop writes to this eventfd to wake the accept thread out of its poll.
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        // A backlog of 16. A client that finds it full gets EAGAIN and sees no server.
        if (m_wake < 0 || ::listen(m_listen, 16) != 0) {
            *error = std::string("cannot listen: ") + std::strerror(errno);
            return false;
        }
        // The thread uses this object. Stop, which the destructor also runs, joins the thread
        // before the object goes.
        m_thread = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop() {
        // The order matters. The accept thread is joined first so no new channel joins the list,
        // then the socket file goes, then the channels are broken and waited for.
        if (m_thread.joinable()) {
            const std::uint64_t one = 1;
            if (::write(m_wake, &one, sizeof one) < 0) {
                // cannot happen with a fresh eventfd; the join below would then wait for the next client
            }
            m_thread.join();
        }
        struct stat info {};
        // stat follows the path and compares its inode with the one bound in Listen.
        if (!m_path.empty() && ::stat(m_path.c_str(), &info) == 0 && info.st_ino == m_inode) ::unlink(m_path.c_str());
        if (m_listen >= 0) ::close(m_listen);
        if (m_wake >= 0) ::close(m_wake);
        m_listen = m_wake = -1;
        m_path.clear();
        std::list<std::weak_ptr<CChannel>> channels;
        {
            std::lock_guard lock(m_lock);
            channels.swap(m_channels);
        }
        // Break them all first, so that none waits for another one's peer, then wait for each.
        std::vector<std::shared_ptr<CChannel>> live;
        for (auto& weak : channels) {
            // Channels destroyed already are skipped; the weak references never kept them alive.
            if (auto channel = weak.lock()) live.push_back(std::move(channel));
        }
        for (auto& channel : live) channel->Break();
        for (auto& channel : live) channel->Close();
    }

private:
    void Log(const std::string& text) const {
        if (m_options.log) m_options.log(text);
    }

    void AcceptLoop() {
        for (;;) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
            // Waits without a time-out. Only a wake from Stop or a poll error other than EINTR
            // ends the loop.
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A wake from Stop wins over a pending client, which is left unaccepted.
            if (p[1].revents) return;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, such as one for a client that has given up, is skipped.
            if (fd < 0) continue;
            uid_t uid = 0;
            pid_t pid = 0;
            // A client whose credentials cannot be read is refused in the same way as another
            // user's client.
            if (!PeerUser(fd, &uid, &pid) || uid != ::geteuid()) {
                Log("refused a client of another user (uid " + std::to_string(uid) + ", pid " + std::to_string(pid) +
                    ")");
                ::close(fd);
                continue;
            }
            std::lock_guard lock(m_lock);
            // Destroyed and broken channels are pruned first, so only live connections count
            // against kMaxConnections.
            m_channels.remove_if([](const std::weak_ptr<CChannel>& c) {
                const auto channel = c.lock();
                return !channel || channel->IsBroken();
            });
            if (m_channels.size() >= kMaxConnections) {
                Log("refused a client: too many connections");
                ::close(fd);
                continue;
            }
            SetNonBlocking(fd);
            // Only a weak reference is kept. Each channel's reader thread keeps it alive, and the
            // channel goes once that thread and its workers have ended.
            m_channels.push_back(CChannel::Start(fd, m_options, m_object, "client " + std::to_string(pid)));
        }
    }

    const CComPtr<IUnknown> m_object;
    const LocalSocketOptions m_options;
    std::string m_path;
    ino_t m_inode = 0;
    int m_listen = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::mutex m_lock;  // guards m_channels
    std::list<std::weak_ptr<CChannel>> m_channels;
};

struct Servers {
    std::mutex lock;  // guards list and next
    std::map<DWORD, std::unique_ptr<CLocalServer>> list;
    // Starts at 1 and skips 0 when it wraps, because RegisterLocalServer gives 0 on failure.
    DWORD next = 1;
};

Servers& AllServers() {
    static auto* servers = new Servers;  // never destroyed: registrations may outlive static objects
    return *servers;
}

}  // namespace

std::string LocalSocketFolder(const LocalSocketOptions& options) {
    if (!options.folder.empty()) return options.folder;
    // A variable that is set but empty counts as unset.
    if (const char* dir = std::getenv("SKYVANE_AUTOMATION_DIR"); dir && *dir) return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/skyvane-automation";
    // Named after the effective uid, so users sharing /tmp get different folders; CheckFolder
    // still refuses one that another user made.
    return "/tmp/skyvane-automation-" + std::to_string(::geteuid());
}

std::shared_ptr<IRunningObjectSource> CreateLocalSocketSource(LocalSocketOptions options) {
    return std::make_shared<CLocalSocketSource>(std::move(options));
}

HRESULT RegisterLocalServer(IUnknown* object, REFCLSID clsid, const LocalSocketOptions& options, DWORD* registration,
                            std::string* error) {
    if (!registration) return E_POINTER;
    *registration = 0;
    if (!object) return E_INVALIDARG;
    auto server = std::make_unique<CLocalServer>(CComPtr<IUnknown>(object), options);
    std::string message;
    // On failure server is destroyed, and its Stop closes whatever Listen had opened.
    if (!server->Listen(LocalSocketFolder(options), clsid, &message)) {
        if (error) *error = message;
        return E_FAIL;
    }
    Servers& servers = AllServers();
    std::lock_guard lock(servers.lock);
    *registration = servers.next++;
    // Wrapping past the largest DWORD skips 0, so 0 is never a registration.
    if (servers.next == 0) servers.next = 1;
    servers.list.emplace(*registration, std::move(server));
    return S_OK;
}

HRESULT RevokeLocalServer(DWORD registration) {
    std::unique_ptr<CLocalServer> server;
    {
        Servers& servers = AllServers();
        std::lock_guard lock(servers.lock);
        const auto it = servers.list.find(registration);
        // An unknown or already revoked number gives E_INVALIDARG.
        if (it == servers.list.end()) return E_INVALIDARG;
        server = std::move(it->second);
        servers.list.erase(it);
    }
    server->Stop();  // outside the lock: it waits for the connections' threads
    return S_OK;
}
