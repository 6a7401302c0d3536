/*
 * Answers address and service lookups through the system's resolver library. Those calls block, so
 * each lookup hands its work to a pool, and its coroutine then reads the results and the error
 * that the work left in the coroutine's own variables. An error from the pool run is returned
 * ahead of one from the lookup itself. Service records are ordered by priority and drawn by weight
 * before they are returned.
 */
#include "lumek/sip/resolver.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/async/blocking_pool.h"
#include "base/random.h"

namespace lumek::sip {

namespace asio = boost::asio;

void sortSRV(std::vector<SRV>& rs) {
  std::sort(rs.begin(), rs.end(),
            [](const SRV& a, const SRV& b) { return a.Priority < b.Priority; });
  for (size_t i = 0; i < rs.size();) {
    size_t j = i;
    while (j < rs.size() && rs[j].Priority == rs[i].Priority) ++j;
    // Weighted draw without replacement over [i, j).
    for (size_t k = i; k + 1 < j; ++k) {
      uint64_t sum = 0;
      for (size_t m = k; m < j; ++m) sum += rs[m].Weight;
      // With only zero weights left there is nothing to draw by, and the modulo below would divide
      // by zero.
      if (sum == 0) break;
      // Weights 10 and 30 give the sum 40; r = 25 passes the first (25 - 10 = 15) and falls within
      // the second, which wins 30 of 40 values. A zero-weight record is not picked while a
      // weighted one remains.
      uint64_t r = base::RandomUint64() % sum;
      size_t pick = k;
      for (size_t m = k; m < j; ++m) {
        if (r < rs[m].Weight) {
          pick = m;
          break;
        }
        r -= rs[m].Weight;
      }
      // Fixes the winner at k, so the next round draws from the rest.
      std::swap(rs[k], rs[pick]);
    }
    i = j;
  }
}

namespace {

base::BlockingPool& pool() {
  // Not deleted, so a lookup still running at exit doesn't find it destroyed.
  static auto* p = new base::BlockingPool(8);
  return *p;
}

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<base::Result<std::vector<base::netip::Addr>>> LookupIPAddr(
      base::Context ctx, std::string host) override {
    std::vector<base::netip::Addr> out;
    base::Error err;
    // The work writes to out and err in this frame, which must stay alive until the work ends.
    if (base::Error e = co_await pool().RunBlocking(ctx, [&] {
          addrinfo hints{};
          hints.ai_family = AF_UNSPEC;
          // Without a socket type, an address would come back once for each type.
          hints.ai_socktype = SOCK_STREAM;
          addrinfo* res = nullptr;
          int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
          if (rc != 0) {
            err = base::Error::New("lookup " + host + ": " + gai_strerror(rc));
            return;
          }
          for (addrinfo* p = res; p; p = p->ai_next) {
            std::optional<base::netip::Addr> a;
            if (p->ai_family == AF_INET) {
              auto* s = reinterpret_cast<sockaddr_in*>(p->ai_addr);
              std::array<uint8_t, 4> b;
              std::memcpy(b.data(), &s->sin_addr, 4);
              a = base::netip::AddrFrom4(b);
            } else if (p->ai_family == AF_INET6) {
              auto* s = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
              std::array<uint8_t, 16> b;
              std::memcpy(b.data(), &s->sin6_addr, 16);
              a = base::netip::AddrFrom16(b);
            }
            if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
          }
          freeaddrinfo(res);
        })) {
      co_return base::Unexpected(e);
    }
    if (err) co_return base::Unexpected(err);
    co_return out;
  }

  asio::awaitable<base::Result<std::vector<SRV>>> LookupSRV(base::Context ctx, std::string service,
                                                            std::string proto,
                                                            std::string name) override {
    std::string qname = "_" + service + "._" + proto + "." + name;
    std::vector<SRV> out;
    base::Error err;
    if (base::Error e = co_await pool().RunBlocking(ctx, [&] {
          // Each lookup has its own resolver state, so lookups running at once share none; it must
          // be zeroed before res_ninit.
          struct __res_state st;
          std::memset(&st, 0, sizeof st);
          if (res_ninit(&st) != 0) {
            err = base::Error::New("lookup " + qname + ": resolver initialisation failed");
            return;
          }
          std::vector<unsigned char> ans(65536);
          int n = res_nquery(&st, qname.c_str(), ns_c_in, ns_t_srv, ans.data(), int(ans.size()));
          if (n < 0) {
            err = base::Error::New("lookup " + qname + ": no such host");
            res_nclose(&st);
            return;
          }
          ns_msg msg;
          if (ns_initparse(ans.data(), n, &msg) == 0) {
            int count = ns_msg_count(msg, ns_s_an);
            for (int i = 0; i < count; ++i) {
              ns_rr rr;
              if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv) continue;
              const unsigned char* d = ns_rr_rdata(rr);
              // Six bytes of numbers and at least one of target name.
              if (ns_rr_rdlen(rr) < 7) continue;
              SRV s;
              s.Priority = uint16_t(d[0] << 8 | d[1]);
              s.Weight = uint16_t(d[2] << 8 | d[3]);
              // Network byte order: 0x13 and 0xC4 give 5060.
              s.Port = uint16_t(d[4] << 8 | d[5]);
              char target[NS_MAXDNAME];
              // A compressed name points back into the message, so the message's bounds are passed
              // too.
              if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), d + 6, target, sizeof target) < 0) {
                continue;
              }
              s.Target = target;
              out.push_back(std::move(s));
            }
          }
          res_nclose(&st);
        })) {
      co_return base::Unexpected(e);
    }
    if (err) co_return base::Unexpected(err);
    sortSRV(out);
    co_return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> DefaultResolver() {
  static auto* r = new std::shared_ptr<Resolver>(std::make_shared<SystemResolver>());
  return *r;
}

}  // namespace lumek::sip
