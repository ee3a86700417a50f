#include "load/load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::bench {

namespace {

struct Conn {
  int fd = -1;
  int index = 0;      // among all connections
  uint64_t sent = 0;  // requests sent so far
  std::string in;
  std::string out;    // the request in flight
  std::chrono::steady_clock::time_point sent_at;
};

// The length of one complete response at the start of `s`, or 0.
size_t CompleteResponse(const std::string& s) {
  size_t end = s.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t cl = s.find("ontent-Length: ");
  if (cl == std::string::npos || cl > end) cl = s.find("ontent-length: ");
  if (cl == std::string::npos || cl > end) return 0;
  size_t len = std::strtoul(s.c_str() + cl + 15, nullptr, 10);
  return s.size() >= end + 4 + len ? end + 4 + len : 0;
}

// A blocking loopback connection to `port` with Nagle off, or -1.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first connection index of client thread `t` and how many it drives.
std::pair<int, int> Share(int connections, int threads, int t) {
  int first = 0;
  for (int u = 0; u < t; ++u) first += connections / threads + (u < connections % threads ? 1 : 0);
  return {first, connections / threads + (t < connections % threads ? 1 : 0)};
}

}  // namespace

LoadResult KeepAliveLoad(uint16_t port, const std::string& request, int connections, int threads,
                         std::chrono::milliseconds warmup, std::chrono::milliseconds measure) {
  return KeepAliveLoad(
      port, [&request](int, uint64_t) { return request; }, connections, threads, warmup, measure,
      200);
}

LoadResult KeepAliveLoad(uint16_t port, const RequestMaker& next, int connections, int threads,
                         std::chrono::milliseconds warmup, std::chrono::milliseconds measure,
                         int ok_status) {
  const std::string ok_line = "HTTP/1.1 " + std::to_string(ok_status);
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<uint64_t> total{0}, not_ok{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    // Plain copies: a structured binding cannot be captured by clang 14.
    const auto share = Share(connections, threads, t);
    const int first = share.first, mine = share.second;
    clients.emplace_back([&, mine, first] {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<Conn> conns(static_cast<size_t>(mine));
      auto send_next = [&next](Conn& c) {
        c.out = next(c.index, c.sent++);
        (void)!::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      };
      for (size_t i = 0; i < conns.size(); ++i) {
        conns[i].index = first + static_cast<int>(i);
        int fd = Connect(port);
        if (fd < 0) {
          ++refused;
          continue;
        }
        conns[i].fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        send_next(conns[i]);
      }
      uint64_t local = 0, local_not_ok = 0;
      epoll_event events[256];
      char buf[16384];
      while (!stop.load(std::memory_order_relaxed)) {
        int n = ::epoll_wait(ep, events, 256, 50);
        for (int k = 0; k < n; ++k) {
          Conn& c = conns[events[k].data.u64];
          ssize_t got = ::recv(c.fd, buf, sizeof(buf), 0);
          if (got <= 0) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            continue;
          }
          c.in.append(buf, static_cast<size_t>(got));
          while (size_t len = CompleteResponse(c.in)) {
            if (counting.load(std::memory_order_relaxed)) {
              ++local;
              if (c.in.compare(0, ok_line.size(), ok_line) != 0) ++local_not_ok;
            }
            c.in.erase(0, len);
            send_next(c);
          }
        }
      }
      total += local;
      not_ok += local_not_ok;
      for (auto& c : conns) {
        if (c.fd >= 0) ::close(c.fd);
      }
      ::close(ep);
    });
  }
  std::this_thread::sleep_for(warmup);
  counting = true;
  auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(measure);
  counting = false;
  auto elapsed = std::chrono::steady_clock::now() - begin;
  stop = true;
  for (auto& th : clients) th.join();
  double secs = std::chrono::duration<double>(elapsed).count();
  return LoadResult{static_cast<uint64_t>(static_cast<double>(total.load()) / secs), not_ok.load(),
                    refused.load()};
}

BatchResult KeepAliveBatch(uint16_t port, const RequestMaker& next, int connections, int threads,
                           int ok_status) {
  using Clock = std::chrono::steady_clock;
  const std::string ok_line = "HTTP/1.1 " + std::to_string(ok_status);
  std::atomic<uint64_t> not_ok{0};
  std::atomic<int> refused{0};
  std::vector<std::vector<std::chrono::nanoseconds>> latencies(static_cast<size_t>(threads));
  std::vector<std::thread> clients;
  const Clock::time_point begin = Clock::now();
  for (int t = 0; t < threads; ++t) {
    const auto share = Share(connections, threads, t);
    const int first = share.first, mine = share.second;
    clients.emplace_back([&, t, first, mine] {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<Conn> conns(static_cast<size_t>(mine));
      int open = 0;
      // Sends the connection's next request; false (and the connection closed) when none is left.
      auto send_next = [&](Conn& c) {
        c.out = next(c.index, c.sent++);
        if (c.out.empty()) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          ::close(c.fd);
          c.fd = -1;
          --open;
          return;
        }
        c.sent_at = Clock::now();
        (void)!::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      };
      for (size_t i = 0; i < conns.size(); ++i) {
        conns[i].index = first + static_cast<int>(i);
        conns[i].fd = Connect(port);
        if (conns[i].fd < 0) {
          ++refused;
          continue;
        }
        ++open;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
        send_next(conns[i]);
      }
      uint64_t local_not_ok = 0;
      epoll_event events[256];
      char buf[16384];
      while (open > 0) {
        int n = ::epoll_wait(ep, events, 256, 50);
        for (int k = 0; k < n; ++k) {
          Conn& c = conns[events[k].data.u64];
          if (c.fd < 0) continue;
          ssize_t got = ::recv(c.fd, buf, sizeof(buf), 0);
          if (got <= 0) {  // closed by the server: the connection's work ends here
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
            c.fd = -1;
            --open;
            ++local_not_ok;
            continue;
          }
          c.in.append(buf, static_cast<size_t>(got));
          while (c.fd >= 0) {
            const size_t len = CompleteResponse(c.in);
            if (len == 0) break;
            latencies[static_cast<size_t>(t)].push_back(Clock::now() - c.sent_at);
            if (c.in.compare(0, ok_line.size(), ok_line) != 0) ++local_not_ok;
            c.in.erase(0, len);
            send_next(c);
          }
        }
      }
      not_ok += local_not_ok;
      ::close(ep);
    });
  }
  for (auto& th : clients) th.join();
  BatchResult r;
  r.elapsed = Clock::now() - begin;
  r.not_ok = not_ok.load();
  r.refused = refused.load();
  for (auto& l : latencies) r.latencies.insert(r.latencies.end(), l.begin(), l.end());
  r.answered = r.latencies.size();
  return r;
}

}  // namespace quorvel::bench
