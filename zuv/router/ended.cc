/*
 * Keeps two mutex-guarded memories of calls, both aged by the time the caller passes in. Ended
 * Call-IDs gather per binding through record and leave in one go through drain, with a periodic
 * sweep for bindings that nobody drains. Answered INVITEs sit in an ordered map beside a queue in
 * recording order. The queue drives expiry and the size limit, and a sequence number ties a map
 * record to its latest queue entry.
 */
#include "zuv/router/ended.h"

#include "lumek/sip/header.h"
#include "zuv/sipcore/sipcore.h"

namespace zuv::router {

namespace sip = lumek::sip;

void EndedCalls::sweepLocked(clock::Time now) {
  swept_ = now;
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    std::erase_if(it->second, [&](const EndedCall& e) { return now - e.at >= kMaxAge; });
    it = it->second.empty() ? byKey_.erase(it) : std::next(it);
  }
}

void EndedCalls::record(const std::string& bindingKey, std::string callID, clock::Time now) {
  base::MutexLock lk(mu_);
  // Only record sweeps: at the first call, then once 60 s have passed since the last sweep.
  if (!swept_ || now - *swept_ >= kSweepEvery) sweepLocked(now);
  auto& l = byKey_[bindingKey];
  // The new entry goes in before the trim below, so a 17th Call-ID pushes out the oldest.
  l.push_back({std::move(callID), now});
  while (l.size() > kPerBinding) l.pop_front();
}

std::vector<std::string> EndedCalls::drain(const std::string& bindingKey, clock::Time now) {
  std::vector<std::string> out;
  base::MutexLock lk(mu_);
  auto it = byKey_.find(bindingKey);
  if (it == byKey_.end()) return out;
  for (auto& e : it->second) {
    // An entry can pass 5 min before a sweep gets to it, so the age is tested again here.
    if (now - e.at < kMaxAge) out.push_back(std::move(e.callID));
  }
  byKey_.erase(it);
  return out;
}

size_t EndedCalls::size() {
  base::MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& [k, l] : byKey_) n += l.size();
  return n;
}

std::string toTag(const sip::Message& m) {
  const sip::ToHeader* to = m.To();
  if (!to) return "";
  auto [v, ok] = to->Params.Get("tag");
  return ok ? std::string(v) : std::string();
}

std::optional<AnswerKey> answerKeyOf(const sip::Response& res) {
  const sip::CSeqHeader* cs = res.CSeq();
  if (!cs || cs->MethodName != sip::INVITE || !res.CallID()) return std::nullopt;
  return AnswerKey{sipcore::CallID(res), toTag(res), cs->SeqNo};
}

void AnsweredCalls::dropOldestLocked() {
  const AnsweredEntry& e = queue_.front();
  auto it = byKey_.find(e.key);
  // A key recorded again still has its older entry queued. With seq 1 and then 4 for one key,
  // popping the entry of 1 must leave the map record of 4 alone.
  if (it != byKey_.end() && it->second.seq == e.seq) byKey_.erase(it);
  queue_.pop_front();
}

void AnsweredCalls::recordLocked(const AnswerKey& key, AnsweredCall rec, clock::Time now) {
  while (!queue_.empty() && now - queue_.front().at >= kMaxAge) dropOldestLocked();
  if (!byKey_.contains(key)) {
    while (byKey_.size() >= limit_ && !queue_.empty()) dropOldestLocked();
  }
  ++seq_;
  rec.at = now;
  rec.seq = seq_;
  byKey_[key] = std::move(rec);
  queue_.push_back({key, now, seq_});
}

void AnsweredCalls::record(const AnswerKey& key, AnsweredCall rec, clock::Time now) {
  base::MutexLock lk(mu_);
  recordLocked(key, std::move(rec), now);
}

// The pointer leads into byKey_, so it holds only under mu_ and until that record is erased.
const AnsweredCall* AnsweredCalls::liveLocked(const AnswerKey& key, const std::string& source,
                                              clock::Time now) const {
  auto it = byKey_.find(key);
  if (it == byKey_.end() || it->second.from != source || now - it->second.at >= kMaxAge) {
    return nullptr;
  }
  return &it->second;
}

std::optional<AnsweredCall> AnsweredCalls::lookup(const AnswerKey& key, const std::string& source,
                                                  clock::Time now) {
  base::MutexLock lk(mu_);
  if (const AnsweredCall* rec = liveLocked(key, source, now)) return *rec;
  return std::nullopt;
}

std::optional<AnsweredCalls::Found> AnsweredCalls::resolve(const AnswerKey& key,
                                                           const std::string& source,
                                                           clock::Time now) {
  base::MutexLock lk(mu_);
  if (const AnsweredCall* rec = liveLocked(key, source, now)) return Found{*rec, false};
  // The keys of one Call-ID lie together, ordered by To tag: at most a few per INVITE.
  for (auto it = byKey_.lower_bound(AnswerKey{key.callID, "", 0});
       it != byKey_.end() && it->first.callID == key.callID; ++it) {
    if (it->first.cseq != key.cseq || it->first.toTag == key.toTag) continue;
    const AnsweredCall* other = liveLocked(it->first, source, now);
    // A hung-up record has no otherDialog any more; skipping it lets a third dialog find the
    // record that still has it.
    if (!other || other->hungUp) continue;
    // Both copies come before recordLocked, which may evict the very record that other points to.
    Found f{*other, true};
    AnsweredCall mine = *other;
    mine.hungUp = static_cast<bool>(other->otherDialog);
    mine.otherDialog = nullptr;
    recordLocked(key, std::move(mine), now);
    return f;
  }
  return std::nullopt;
}

size_t AnsweredCalls::size() {
  base::MutexLock lk(mu_);
  return byKey_.size();
}

}  // namespace zuv::router
