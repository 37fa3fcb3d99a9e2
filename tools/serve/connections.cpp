// The connections: each accepted socket is admitted only under the bounds of connections.h,
// read through a stream of our own that holds every request to its deadlines, and registered
// so that a stop closes it at once. cpp-httplib parses and answers each request
// (process_request); only the loop over a connection's requests is ours.
#include "connections.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int SPARE_THREADS = 8;  // they answer the connections refused while the others are held

const char *const TOO_MANY = "too many connections; try again in a moment";

struct Registry {
    std::mutex mu;
    std::map<socket_t, std::string> open;  // socket: its client's address
    std::map<std::string, int> per_client;
    bool stopping = false;
};
Registry g_conns;

// The address of one end of a socket, IPv4 addresses mapped into IPv6 as IPv4.
void address_of(socket_t sock, bool peer, std::string *ip, int *port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip->clear();
    *port = 0;
    if ((peer ? getpeername(sock, (sockaddr *)&a, &len) : getsockname(sock, (sockaddr *)&a, &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const sockaddr_in *v4 = (const sockaddr_in *)&a;
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        *port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const sockaddr_in6 *v6 = (const sockaddr_in6 *)&a;
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        *port = ntohs(v6->sin6_port);
    }
    *ip = text;
}

// Waits for the socket to be readable (or writable); false on a timeout. A closed or shut
// socket counts as ready: the read or write that follows then fails.
bool wait_for(socket_t sock, short event, int ms) {
    pollfd p{sock, event, 0};
    for (;;) {
        int n = poll(&p, 1, std::max(0, ms));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

enum class Phase { HEAD, BODY };

// A request's head must be complete within HEAD_DEADLINE_S of its first byte; a body must keep
// up BODY_MIN_RATE after its grace time; no read or write waits more than IO_TIMEOUT_S.
class ConnectionStream : public httplib::Stream {
  public:
    explicit ConnectionStream(socket_t sock) : sock_(sock) {
        address_of(sock, true, &remote_ip_, &remote_port_);
        address_of(sock, false, &local_ip_, &local_port_);
    }

    // Waits up to KEEP_ALIVE_S for the next request; true when one begins.
    bool next_request() {
        if (at_ == have_ && !wait_for(sock_, POLLIN, KEEP_ALIVE_S * 1000)) return false;
        phase_ = Phase::HEAD;
        head_deadline_ = Clock::now() + std::chrono::seconds(HEAD_DEADLINE_S);
        return true;
    }
    void body_begins() {
        phase_ = Phase::BODY;
        body_start_ = Clock::now();
        body_bytes_ = 0;
    }

    bool is_readable() const override { return at_ < have_ || wait_for(sock_, POLLIN, IO_TIMEOUT_S * 1000); }
    bool is_writable() const override { return wait_for(sock_, POLLOUT, IO_TIMEOUT_S * 1000); }

    ssize_t read(char *ptr, size_t size) override {
        if (at_ == have_) {
            int ms = IO_TIMEOUT_S * 1000;
            const auto now = Clock::now();
            if (phase_ == Phase::HEAD) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - now).count();
                if (left <= 0) return -1;
                ms = (int)std::min<long long>(ms, left);
            } else {
                double elapsed = std::chrono::duration<double>(now - body_start_).count();
                if (elapsed > BODY_GRACE_S && (double)body_bytes_ < BODY_MIN_RATE * elapsed) return -1;
            }
            if (!wait_for(sock_, POLLIN, ms)) return -1;
            ssize_t n;
            do n = recv(sock_, buf_, sizeof buf_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            have_ = (size_t)n;
            at_ = 0;
        }
        size_t n = std::min(size, have_ - at_);
        memcpy(ptr, buf_ + at_, n);
        at_ += n;
        if (phase_ == Phase::BODY) body_bytes_ += n;
        return (ssize_t)n;
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = remote_ip_;
        port = remote_port_;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        ip = local_ip_;
        port = local_port_;
    }
    socket_t socket() const override { return sock_; }

  private:
    socket_t sock_;
    std::string remote_ip_, local_ip_;
    int remote_port_ = 0, local_port_ = 0;
    char buf_[4096];
    size_t at_ = 0, have_ = 0;
    Phase phase_ = Phase::HEAD;
    Clock::time_point head_deadline_, body_start_;
    uint64_t body_bytes_ = 0;
};

// cpp-httplib's task queue, with threads started as connections need them (up to max) and
// kept for the next ones: an idle server holds a few, not one per connection it may admit.
class GrowingPool : public httplib::TaskQueue {
  public:
    explicit GrowingPool(size_t max) : max_(max) {}
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mu_);
        tasks_.push_back(std::move(fn));
        if (idle_ < tasks_.size() && threads_.size() < max_) threads_.emplace_back([this] { work(); });
        cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_) t.join();  // enqueue is not called any more: listening has ended
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) return;  // stopping, and nothing left to answer
            std::function<void()> fn = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    const size_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

thread_local ConnectionStream *t_stream = nullptr;
thread_local bool t_close = false;

// The answer to a connection over the bounds, sent without waiting on the client.
void refuse_connection(socket_t sock) {
    std::string body = std::string("{\"error\":\"") + TOO_MANY + "\"}";
    std::string text =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 5\r\n"
        "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ssize_t n = send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
}

}  // namespace

GuardedServer::GuardedServer() {
    new_task_queue = [] { return new GrowingPool(MAX_CONNECTIONS + SPARE_THREADS); };
}

void GuardedServer::close_after_this() { t_close = true; }

void GuardedServer::widen_backlog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, LISTEN_BACKLOG);
}

void GuardedServer::stop_all() {
    stop();
    std::lock_guard<std::mutex> lock(g_conns.mu);
    g_conns.stopping = true;
    for (const auto &c : g_conns.open) shutdown(c.first, SHUT_RDWR);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    std::string client;
    int port = 0;
    address_of(sock, true, &client, &port);
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(g_conns.mu);
        int &mine = g_conns.per_client[client];
        admitted = !g_conns.stopping && (int)g_conns.open.size() < MAX_CONNECTIONS && mine < MAX_PER_CLIENT;
        if (admitted) {
            ++mine;
            g_conns.open[sock] = client;
        } else if (mine == 0) {
            g_conns.per_client.erase(client);
        }
    }
    if (!admitted) {
        refuse_connection(sock);
        shutdown(sock, SHUT_WR);
        close(sock);
        return false;
    }
    ConnectionStream strm(sock);
    t_stream = &strm;
    t_close = false;
    bool ok = false;
    for (int left = KEEP_ALIVE_REQUESTS; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!strm.next_request()) break;
        bool closed = false;
        ok = process_request(strm, left == 1, closed, [](httplib::Request &) {
            if (t_stream) t_stream->body_begins();
        });
        if (!ok || closed || t_close) break;
    }
    t_stream = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_conns.mu);
        g_conns.open.erase(sock);
        if (--g_conns.per_client[client] <= 0) g_conns.per_client.erase(client);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
}
