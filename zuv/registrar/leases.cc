#include "zuv/registrar/leases.h"

namespace zuv::registrar {

void leaseBook::schedule(const std::string& key, clock::Time at) {
  std::lock_guard lk(mu_);
  next_.insert_or_assign(key, at);
  failures_.erase(key);
}

leaseFailures leaseBook::fail(const std::string& key, bool refused) {
  std::lock_guard lk(mu_);
  auto& f = failures_[key];
  ++f.failed;
  f.refused = refused ? f.refused + 1 : 0;
  return f;
}

leaseFailures leaseBook::failDrop(const std::string& key) {
  std::lock_guard lk(mu_);
  auto& f = failures_[key];
  ++f.failed;
  return f;
}

void leaseBook::retry(const std::string& key, clock::Time at) {
  std::lock_guard lk(mu_);
  next_.insert_or_assign(key, at);
}

void leaseBook::hurry(const std::string& key, clock::Time now) {
  std::lock_guard lk(mu_);
  auto it = failures_.find(key);
  if (it != failures_.end() && it->second.failed > 0) return;
  next_.insert_or_assign(key, now);
}

void leaseBook::forget(std::string_view key) {
  std::lock_guard lk(mu_);
  if (auto it = next_.find(key); it != next_.end()) next_.erase(it);
  if (auto it = failures_.find(key); it != failures_.end()) failures_.erase(it);
}

bool leaseBook::isDue(const std::string& key, clock::Time now) const {
  std::lock_guard lk(mu_);
  if (inFlight_.contains(key)) return false;
  auto it = next_.find(key);
  return it == next_.end() || !(now < it->second);
}

bool leaseBook::claim(const std::string& key, clock::Time now) {
  std::lock_guard lk(mu_);
  if (inFlight_.contains(key)) return false;
  auto it = next_.find(key);
  if (it != next_.end() && now < it->second) return false;
  inFlight_[key] = true;
  return true;
}

void leaseBook::release(std::string_view key) {
  std::lock_guard lk(mu_);
  if (auto it = inFlight_.find(key); it != inFlight_.end()) inFlight_.erase(it);
}

std::optional<clock::Time> leaseBook::dueAt(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = next_.find(key);
  if (it == next_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zuv::registrar
