#pragma once
// The history of changes of one run, and the anchors that point into it.
//
// Each change of an entry takes the next sequence number; the log keeps only
// the latest change of each id, so "changes since" lists every id once. An
// anchor is the run's random key and a sequence number; anchors of another
// run, malformed ones, ones from the future and ones older than the oldest
// change still kept are unknown. Not thread-safe: owned by the io thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "PhoneRecords.h"

namespace zolvin::service {

class ChangeLog {
  public:
    // `limit`: how many ids the history remembers; older changes are dropped
    // and the anchors before them become unknown.
    ChangeLog(std::string runKey, std::size_t limit);

    // The entry was created or changed.
    void updated(const std::string& id);
    // The entry is gone; it was last in the folder `parentID`.
    void deleted(const std::string& id, const std::string& parentID);

    std::string anchor() const;

    struct Since {
        // Ids whose latest change is an update, oldest change first.
        std::vector<std::string> updated;
        std::vector<PhoneChanges::Deletion> deleted;
    };
    // Nothing when the anchor is unknown.
    std::optional<Since> since(std::string_view anchor) const;

  private:
    void record(const std::string& id);

    std::string runKey_;
    std::size_t limit_;
    std::uint64_t sequence_ = 0;
    // Anchors below this have lost changes to trimming.
    std::uint64_t floor_ = 0;
    std::map<std::uint64_t, std::string> log_;
    std::unordered_map<std::string, std::uint64_t> latest_;
    // Folder that held each id whose latest change is its deletion.
    std::unordered_map<std::string, std::string> tombstones_;
};

}  // namespace zolvin::service
