// The media server itself, on its own main loop in a thread, driven by
// plain sockets on 127.0.0.1 the way a hostile local client would: bodies,
// idle and half-sent requests, floods, running out of descriptors, clients
// that hang up, and names that need percent signs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "shell/media_server.h"
#include "support/invoke.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet::shell;
using namespace std::chrono_literals;

// The server and its main loop on a thread of their own.
class ServerThread {
public:
    explicit ServerThread(MediaServerLimits limits = {}) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<void> ready;
        thread_ = std::thread([this, limits, &ready] {
            g_main_context_push_thread_default(context_);
            server_ = std::make_unique<MediaServer>(limits);
            ready.set_value();
            g_main_loop_run(loop_);
            server_.reset();
            g_main_context_pop_thread_default(context_);
        });
        ready.get_future().wait();
    }
    ~ServerThread() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Runs `work` on the server's thread and waits for it.
    void run(const std::function<void(MediaServer&)>& work) {
        struct Job {
            const std::function<void(MediaServer&)>* work;
            MediaServer* server;
            std::promise<void> done;
        } job{&work, server_.get(), {}};
        g_main_context_invoke(
            context_,
            [](gpointer p) -> gboolean {
                auto* j = static_cast<Job*>(p);
                (*j->work)(*j->server);
                j->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &job);
        job.done.get_future().wait();
    }

    // Hands a file out and gives the port and URL path it is served under.
    std::pair<std::uint16_t, std::string> serve(const fs::path& file) {
        std::string url;
        run([&](MediaServer& s) {
            s.hand_out(file.string());
            auto got = s.url_for(file.string());
            url = got ? *got : "error: " + got.error();
        });
        const std::string prefix = "http://127.0.0.1:";
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        if (url.rfind(prefix, 0) != 0) return {0, ""};
        const std::size_t slash = url.find('/', prefix.size());
        return {static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size()))),
                url.substr(slash)};
    }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::unique_ptr<MediaServer> server_;
    std::thread thread_;
};

// A client socket with bounded waits (a bound only catches a hang: the
// server answers in milliseconds); -1 when it cannot be had.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Reply {
    int status = 0;  // 0: no whole reply
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Reads one reply to a request of `method`: the head, then Content-Length
// bytes of body unless `body_bytes_wanted` says to stop earlier.
Reply read_reply(int fd, std::string_view method, std::size_t body_bytes_wanted = SIZE_MAX) {
    Reply r;
    std::string in;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return r;
        in.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream head(in.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (line.rfind("HTTP/1.1 ", 0) != 0) return r;
    const int status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    r.body = in.substr(head_end + 4);
    std::size_t length = 0;
    if (method != "HEAD" && r.headers.count("content-length")) length = std::stoull(r.headers["content-length"]);
    length = std::min(length, body_bytes_wanted);
    while (r.body.size() < length) {
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - r.body.size()), 0);
        if (n <= 0) return r;
        r.body.append(buf, static_cast<std::size_t>(n));
    }
    r.status = status;
    return r;
}

std::string request(std::string_view method, std::string_view path, std::uint16_t port,
                    std::string_view more_headers = "") {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n" + std::string(more_headers) + "\r\n";
}

// One request on a connection of its own; the client closes it afterwards.
Reply ask(std::uint16_t port, const std::string& text, std::string_view method = "GET") {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    Reply r = send_all(fd, text) ? read_reply(fd, method) : Reply{};
    ::close(fd);
    return r;
}

// Waits until the server ends the connection: end of stream or reset.
bool ended_by_server(int fd, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

// The server's side of its connections, as the system lists them: sockets
// on the server's port that a descriptor still holds (accepted, not yet
// closed; a socket not yet accepted or already closed has inode 0), those of
// them a client has closed (CLOSE-WAIT), and connections waiting in the
// listen queue.
struct ServerSockets {
    int held = 0;
    int close_wait = 0;
    int queued = 0;
};
ServerSockets server_sockets(std::uint16_t port) {
    ServerSockets out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (state == "0A") continue;  // the listener
        if (inode != 0) ++out.held;
        if (inode != 0 && state == "08") ++out.close_wait;
        if (inode == 0 && state == "01") ++out.queued;
    }
    return out;
}

// Polls the socket list until `done` holds or the bound runs out.
ServerSockets settle(std::uint16_t port, const std::function<bool(const ServerSockets&)>& done,
                     std::chrono::milliseconds within = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    ServerSockets s = server_sockets(port);
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        s = server_sockets(port);
    }
    return s;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

std::string bytes_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 3);
    return s;
}

struct Library {
    qtest::TempDir tmp;
    fs::path dir = fs::canonical(tmp.path);
    fs::path add(const std::string& name, const std::string& bytes) {
        qtest::write_text(dir / name, bytes);
        return dir / name;
    }
};

TEST(MediaServer, NamesWithPercentSignsAnswerTheirUrls) {
    Library lib;
    ServerThread server;
    for (const std::string name : {"kick.wav", "kick 100%.wav", "50%25 off.wav", "a%2eb.wav", "%.wav", "100%%.flac"}) {
        const std::string bytes = "RIFF" + name;
        const auto [port, path] = server.serve(lib.add(name, bytes));
        Reply get = ask(port, request("GET", path, port));
        EXPECT_EQ(get.status, 200) << name << " at " << path;
        EXPECT_EQ(get.body, bytes) << name;
        EXPECT_EQ(get.headers["connection"], "close") << name;
        EXPECT_EQ(ask(port, request("HEAD", path, port), "HEAD").status, 200) << name;
    }
    // A name decoded twice is another name.
    lib.add("a.b.wav", "RIFF");
    const auto [port, path] = server.serve(lib.dir / "a%2eb.wav");
    EXPECT_EQ(ask(port, request("GET", path.substr(0, 34) + "a%2eb.wav", port)).status, 404);
}

TEST(MediaServer, RefusesARequestWithABodyBeforeReadingIt) {
    Library lib;
    ServerThread server;
    const auto [port, path] = server.serve(lib.add("kick.wav", "RIFF0123"));
    const std::size_t hostile = 300u << 20;
    struct Case {
        std::string what, head;
        bool chunked;
    };
    const std::vector<Case> cases = {
        {"POST with another Host", "POST /x HTTP/1.1\r\nHost: evil.example\r\nContent-Length: " +
                                       std::to_string(hostile) + "\r\n\r\n", false},
        {"GET of a served file with a length", request("GET", path, port, "Content-Length: " + std::to_string(hostile) + "\r\n"),
         false},
        {"GET of a served file, chunked", request("GET", path, port, "Transfer-Encoding: chunked\r\n"), true},
        {"PUT waiting for 100-continue", "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                             "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(hostile) +
                                             "\r\n\r\n", false},
    };
    // The peak memory is measured from here (where the system lets it be reset).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long peak_before = status_kib("VmHWM");
    const std::string piece = bytes_of(1 << 20);
    std::string chunk = "100000\r\n" + piece + "\r\n";
    for (const Case& c : cases) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0) << c.what;
        std::size_t sent = 0;
        if (send_all(fd, c.head)) {
            while (sent < hostile && send_all(fd, c.chunked ? chunk : piece)) sent += piece.size();
        }
        // The body stops going in at once: what is sent fits the two
        // sockets' buffers.
        EXPECT_LT(sent, 64u << 20) << c.what;
        ::close(fd);
    }
    const long peak_growth_kib = status_kib("VmHWM") - peak_before;
    EXPECT_LT(peak_growth_kib, 32 * 1024) << "peak grew by " << peak_growth_kib << " KiB";
    // A body of length 0 is no body; the server goes on answering.
    EXPECT_EQ(ask(port, request("GET", path, port, "Content-Length: 0\r\n")).status, 200);
    EXPECT_EQ(ask(port, request("GET", path, port)).body, "RIFF0123");
}

TEST(MediaServer, ClosesAConnectionThatSendsNoRequestInTime) {
    Library lib;
    ServerThread server({.idle_timeout = 300ms, .max_connections = 32});
    const std::string big = bytes_of(16u << 20);
    const auto [port, path] = server.serve(lib.add("long.wav", big));

    const int silent = connect_to(port);
    const int half = connect_to(port);
    ASSERT_GE(silent, 0);
    ASSERT_GE(half, 0);
    ASSERT_TRUE(send_all(half, "GET " + path + " HTTP/1.1\r\nHo"));
    // A reader slower than the idle timeout is no idle client.
    const int slow = connect_to(port);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(send_all(slow, request("GET", path, port)));

    EXPECT_TRUE(ended_by_server(silent, 60s));
    EXPECT_TRUE(ended_by_server(half, 60s));
    std::this_thread::sleep_for(600ms);
    const Reply r = read_reply(slow, "GET");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == big) << r.body.size() << " bytes of " << big.size();
    for (int fd : {silent, half, slow}) ::close(fd);
    EXPECT_EQ(settle(port, [](const ServerSockets& s) { return s.held == 0; }).held, 0);
}

TEST(MediaServer, HoldsAtMostItsCapAndAnswersThroughAFlood) {
    Library lib;
    const MediaServerLimits limits{.idle_timeout = 60s, .max_connections = 32};
    ServerThread server(limits);
    const auto [port, path] = server.serve(lib.add("kick.wav", "RIFF0123"));

    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_to(port);
        if (fd >= 0) flood.push_back(fd);
    }
    // Nearly all get in (a busy machine may drop a few for a full listen queue).
    EXPECT_GT(flood.size(), 4 * limits.max_connections);
    const ServerSockets s = settle(port, [&](const ServerSockets& s) {
        return s.queued == 0 && s.held <= static_cast<int>(limits.max_connections);
    });
    EXPECT_LE(s.held, static_cast<int>(limits.max_connections));
    EXPECT_EQ(s.queued, 0);
    // A player still gets its file while the flood holds on.
    EXPECT_EQ(ask(port, request("GET", path, port)).body, "RIFF0123");
    for (int fd : flood) ::close(fd);
    EXPECT_EQ(ask(port, request("GET", path, port)).body, "RIFF0123");
    EXPECT_EQ(settle(port, [](const ServerSockets& s) { return s.held == 0; }).held, 0);
}

// Raises the soft limit of open descriptors back when the test ends.
struct DescriptorLimit {
    rlimit saved{};
    DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(MediaServer, GoesOnAcceptingAfterRunningOutOfDescriptors) {
    Library lib;
    ServerThread server({.idle_timeout = 60s, .max_connections = 32});
    const auto [port, path] = server.serve(lib.add("kick.wav", "RIFF0123"));
    std::vector<int> flood;
    {
        DescriptorLimit restore;
        rlimit low = restore.saved;
        low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 80);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // Connect until no descriptor is left.
        for (int i = 0; i < 2000; ++i) {
            const int fd = connect_to(port);
            if (fd < 0 && errno == EMFILE) break;
            if (fd >= 0) flood.push_back(fd);
        }
        // Then each new connection takes the descriptor the client freed
        // for it, and waits for an accept that cannot get one.
        for (int i = 0; i < 5 && !flood.empty(); ++i) {
            ::close(flood.back());
            flood.pop_back();
            if (const int fd = connect_to(port); fd >= 0) flood.push_back(fd);
            std::this_thread::sleep_for(50ms);
        }
        for (int fd : flood) ::close(fd);
    }
    EXPECT_GT(flood.size(), 32u);
    EXPECT_EQ(ask(port, request("GET", path, port)).body, "RIFF0123");
}

TEST(MediaServer, ClosesEachConnectionItsClientClosed) {
    Library lib;
    ServerThread server({.idle_timeout = 60s, .max_connections = 32});
    const std::string big = bytes_of(8u << 20);
    const auto [port, path] = server.serve(lib.add("kick.wav", big));
    const std::string unknown = "/00000000000000000000000000000000/kick.wav";
    struct Case {
        std::string what, text, method;
        int status;
        std::size_t read;  // body bytes the client reads before it hangs up
    };
    const std::vector<Case> kinds = {
        {"whole file", request("GET", path, port), "GET", 200, SIZE_MAX},
        {"404", request("GET", unknown, port), "GET", 404, SIZE_MAX},
        {"416", request("GET", path, port, "Range: bytes=99999999-\r\n"), "GET", 416, SIZE_MAX},
        {"HEAD", request("HEAD", path, port), "HEAD", 200, SIZE_MAX},
        {"range", request("GET", path, port, "Range: bytes=10-1000\r\n"), "GET", 206, SIZE_MAX},
        {"hung up early", request("GET", path, port), "GET", 200, 1000},
    };
    for (int i = 0; i < 50; ++i) {
        const Case& c = kinds[static_cast<std::size_t>(i) % kinds.size()];
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.text));
        EXPECT_EQ(read_reply(fd, c.method, c.read).status, c.status) << c.what;
        ::close(fd);
    }
    // Connections that never sent a request, too.
    for (int i = 0; i < 5; ++i) ::close(connect_to(port));
    const ServerSockets s = settle(port, [](const ServerSockets& s) { return s.held == 0; });
    EXPECT_EQ(s.close_wait, 0);
    EXPECT_EQ(s.held, 0);
}

}  // namespace
