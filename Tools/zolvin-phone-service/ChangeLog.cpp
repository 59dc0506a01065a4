/*
 * Keeps one numbered entry per id: record() moves an id to a fresh number, and since() walks the
 * numbers above the anchor's, telling deletions from updates by the tombstones. log_ and latest_
 * mirror each other and tombstones_ covers a subset of their ids, so the three must change
 * together.
 */
#include "ChangeLog.h"

#include <charconv>

namespace zolvin::service {

ChangeLog::ChangeLog(std::string runKey, std::size_t limit)
    : runKey_(std::move(runKey)), limit_(limit == 0 ? 1 : limit) {}

void ChangeLog::record(const std::string& id) {
    if (auto it = latest_.find(id); it != latest_.end()) log_.erase(it->second);
    ++sequence_;
    log_.emplace(sequence_, id);
    latest_[id] = sequence_;
    while (log_.size() > limit_) {
        auto oldest = log_.begin();
        // An anchor equal to the dropped number already includes that change, so since() still
        // accepts it. With limit 2 and changes 1, 2 and 3 of different ids, floor_ becomes 1 and
        // anchor 1 yields 2 and 3.
        floor_ = oldest->first;
        latest_.erase(oldest->second);
        tombstones_.erase(oldest->second);
        log_.erase(oldest);
    }
}

void ChangeLog::updated(const std::string& id) {
    // Without this an id that returns after its deletion would still be listed as deleted.
    tombstones_.erase(id);
    record(id);
}

void ChangeLog::deleted(const std::string& id, const std::string& parentID) {
    tombstones_[id] = parentID;
    record(id);
}

std::string ChangeLog::anchor() const {
    return runKey_ + "-" + std::to_string(sequence_);
}

std::optional<ChangeLog::Since> ChangeLog::since(std::string_view anchor) const {
    if (anchor.size() <= runKey_.size() + 1 || !anchor.starts_with(runKey_) ||
        anchor[runKey_.size()] != '-')
        return std::nullopt;
    std::string_view digits = anchor.substr(runKey_.size() + 1);
    std::uint64_t seq = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    // Only the canonical spelling is ours ("007" never was handed out).
    if (std::to_string(seq) != digits) return std::nullopt;
    if (seq > sequence_ || seq < floor_) return std::nullopt;
    Since result;
    for (auto it = log_.upper_bound(seq); it != log_.end(); ++it) {
        if (auto t = tombstones_.find(it->second); t != tombstones_.end())
            result.deleted.push_back({it->second, t->second});
        else
            result.updated.push_back(it->second);
    }
    return result;
}

}  // namespace zolvin::service
