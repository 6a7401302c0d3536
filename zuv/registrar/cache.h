#pragma once

// The binding cache: every live binding in memory, indexed by key, by AOR, by Contact
// address, by flow and by call token, with a change counter per AOR and the user name that
// authenticated each binding's flow. Only the registrar writes it (under its write mutex and
// the binding's AOR lock); anyone may read it, and every read gives copies.
//
// The tables hold shared pointers to immutable records: a writer replaces a record, never
// changes one in place, and no reader keeps a reference into a table.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/async/rwmutex.h"
#include "zuv/model/model.h"

namespace zuv::registrar {

// The AOR lock key: the tenant ID, "|", the AOR.
std::string aorKey(std::string_view tenantID, std::string_view aor);
// The flow key: the transport upper-cased, "|", the remote address.
std::string flowKey(std::string_view transport, std::string_view remoteAddr);
// The address form (scheme, user, host, port) of a Contact URI; empty when it does not parse.
std::string contactAddr(std::string_view contactURI);

// The user name recorded for a binding's flow.
struct flowUser {
  std::string flow;
  std::string user;
};

// A page of a tenant's bindings and the cursor of the next one (empty: no more).
struct bindingPage {
  std::vector<model::Binding> bindings;
  std::string next;
};

class cache {
 public:
  cache() = default;
  cache(const cache&) = delete;
  cache& operator=(const cache&) = delete;

  // Writers.
  void put(const model::Binding& b);
  void remove(std::string_view key);
  void setDigestUser(std::string_view key, std::string_view user);
  void addDigestUser(std::string_view key, std::string_view user);
  void forgetDigestUser(std::string_view key);

  // Readers; each gives copies.
  std::optional<model::Binding> get(std::string_view key) const;
  std::optional<model::Binding> getByFlow(std::string_view transport,
                                          std::string_view remoteAddr) const;
  // The bindings under a Contact address, latest-registered first (equal times: smaller key
  // first). The caller picks among them outside the cache's lock: a chooser that waits (the
  // router's may reload its allow-lists from the store) never stalls the cache's writers.
  std::vector<model::Binding> byContact(std::string_view addr) const;
  // The first of byContact that pred accepts: the latest-registered such binding.
  template <class Pred>
  std::optional<model::Binding> getByContactFor(std::string_view addr, Pred&& pred) const {
    for (auto& b : byContact(addr)) {
      if (pred(b)) return std::move(b);
    }
    return std::nullopt;
  }
  std::vector<model::Binding> forAOR(std::string_view tenantID, std::string_view aor) const;
  std::vector<model::Binding> all() const;
  std::vector<model::Binding> withCallToken(std::string_view token) const;
  // limit must be at least 1.
  bindingPage page(std::string_view tenantID, std::string_view cursor, size_t limit) const;
  size_t len() const;
  uint64_t version(std::string_view tenantID, std::string_view aor) const;
  std::optional<std::string> digestUser(std::string_view key) const;

 private:
  using record = std::shared_ptr<const model::Binding>;
  using keySet = std::unordered_set<std::string>;
  using index = std::unordered_map<std::string, keySet>;

  struct entry {
    record b;
    // The index keys the record was filed under.
    std::string aor, contact, flow;
  };

  void removeLocked(const std::string& key, const entry& e);
  std::optional<model::Binding> latestLocked(const index& idx, const std::string& k) const;
  std::vector<record> sortedLocked(const keySet& keys) const;

  mutable base::RWMutex mu_;
  std::unordered_map<std::string, entry> byKey_;
  index byAOR_;
  index byContact_;
  index byFlow_;
  index byCallToken_;
  std::unordered_map<std::string, uint64_t> versions_;
  std::unordered_map<std::string, flowUser> digestUsers_;
};

// Orders bindings by Key in byte order.
void sortByKey(std::vector<model::Binding>& bs);

}  // namespace zuv::registrar
