#pragma once
// The optional interface through which a host asks for a piece of an item's
// contents instead of the whole file. A provider that implements it is still
// a ReplicatedExtension; the host finds it with dynamic_cast.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FileProvider/FileProviderTypes.h"
#include "FileProvider/Item.h"
#include "Foundation/Error.h"
#include "Foundation/Progress.h"

namespace zk::fp {

// Bytes [location, location + length) of a file.
struct ByteRange {
    std::uint64_t location = 0;
    std::uint64_t length = 0;

    std::uint64_t end() const { return location + length; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// A file in the domain's temporary directory that the host now owns, holding
// exactly the bytes of `retrieved` from its first byte, and the item they
// belong to; or an error. `retrieved` contains the minimal range asked for
// (cut at the end of the contents), and may be larger: a provider whose
// service cannot send a piece answers with the whole contents, [0, size).
using FetchPartialContentsCompletion =
    std::function<void(std::optional<std::string> location, std::shared_ptr<const Item> item,
                       ByteRange retrieved, std::optional<PlatformError> error)>;

class PartialContentFetching {
  public:
    virtual ~PartialContentFetching() = default;

    // Fetches at least minimalRange of the item's contents, widened to
    // multiples of `alignment` (a power of two; 0 or 1 means none). The
    // bytes belong to the version the item in the answer carries: the host
    // compares it with requestedVersion and must not mix pieces of two
    // versions. A range the current contents do not reach (they changed) is
    // answered with the whole current contents. Same calling contract as the
    // ReplicatedExtension calls.
    virtual std::shared_ptr<Progress> fetchPartialContents(
        const ItemIdentifier& identifier, ItemVersion requestedVersion, const Request& request,
        ByteRange minimalRange, std::uint64_t alignment,
        FetchPartialContentsCompletion completionHandler) = 0;
};

// Where fetchPartialContentsInto puts the bytes: the host's own file, and
// what the host is told as they land.
struct ContentsDestination {
    // Open for writing; the provider duplicates it, so the host may close its
    // own once the call returns.
    int fd = -1;
    // Called, in order, from a provider's thread, each time more bytes are in
    // the file: bytes [location, location + length) are written there and
    // belong to the version asked for (length grows from call to call).
    std::function<void(ByteRange written)> written;
};

// The item of the answer, and the bytes of the file the fetch wrote (the
// last `written` range); or an error, after which the bytes `written`
// reported are still good. An item of another version than the one asked
// for comes with an empty range: nothing was written.
using FetchPartialContentsIntoCompletion = std::function<void(
    std::shared_ptr<const Item> item, ByteRange retrieved, std::optional<PlatformError> error)>;

// The optional interface through which a provider writes a piece of an
// item's contents straight into a file of the host's, each byte at its own
// offset, instead of handing over a file of its own: the host neither copies
// the piece nor waits for its end before using the bytes that are in. The
// host finds it with dynamic_cast.
class PartialContentWriting {
  public:
    virtual ~PartialContentWriting() = default;

    // As fetchPartialContents, but the bytes go into destination.fd at their
    // own offset (a provider that can only answer with the whole contents
    // writes them from offset 0), and only when they belong to
    // requestedVersion. A fetch that succeeds completes after its last
    // `written` call (a failed one may still report a write in flight).
    virtual std::shared_ptr<Progress> fetchPartialContentsInto(
        const ItemIdentifier& identifier, ItemVersion requestedVersion, const Request& request,
        ByteRange minimalRange, std::uint64_t alignment, ContentsDestination destination,
        FetchPartialContentsIntoCompletion completionHandler) = 0;
};

}  // namespace zk::fp
